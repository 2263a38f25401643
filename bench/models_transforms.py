"""Kernel-method transforms: deruzo_models against numpy float32.

kernel_ridge_predict (rbf, 5,000 training rows, 50,000 queries, d = 64, one target) and
nystroem_transform (500,000 x 64 rows, 256 rbf components), all cores. numpy: float32
matrix-product distances, exp and the products.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/models_transforms.py [n_fit n_query n_rows q d]
"""
import sys

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_models as dm
from knn_predict import best_of
from linear_pca import report

RBF = 2


def numpy_rbf(A, B, gamma):
    d2 = (A * A).sum(1)[:, None] + (B * B).sum(1)[None, :] - np.float32(2) * (A @ B.T)
    return np.exp(np.float32(-gamma) * d2)


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, nq, m, q, d = (args + [5_000, 50_000, 500_000, 256, 64][len(args):])
    rng = np.random.default_rng(4)
    gamma = 1.0 / d
    xf = rng.standard_normal((n, d), dtype=np.float32)
    dual = rng.standard_normal((n, 1), dtype=np.float32)
    xn = rng.standard_normal((nq, d), dtype=np.float32)
    out = np.empty((nq, 1), np.float32)
    krr = lambda: dm.kernel_ridge_predict([xf.ctypes.data, dual.ctypes.data, xn.ctypes.data, out.ctypes.data],
                                          [n, d, 1, RBF, 3, gamma, 0.0, 0, 0, nq])
    t_ours = best_of(krr)
    t_np = best_of(lambda: numpy_rbf(xn, xf, gamma) @ dual)
    err = np.abs(out - numpy_rbf(xn, xf, gamma) @ dual).max()
    report(f"kernel_ridge_predict {nq} x {n}", t_ours, t_np)
    print(f"  max |deruzo - numpy float32| {err:.1e}")

    comp = xf[:q].copy()
    norm = rng.standard_normal((q, q), dtype=np.float32)
    x = rng.standard_normal((m, d), dtype=np.float32)
    out = np.empty((m, q), np.float32)
    nys = lambda: dm.nystroem_transform([comp.ctypes.data, 0, norm.ctypes.data, 0, 0, x.ctypes.data, out.ctypes.data],
                                        [q, d, RBF, 3, gamma, 0.0, 0, 0, m])
    t_ours = best_of(nys, reps=2)
    t_np = best_of(lambda: numpy_rbf(x, comp, gamma) @ norm.T, reps=2)
    report(f"nystroem_transform {m} x {d} -> {q}", t_ours, t_np)


if __name__ == "__main__":
    main()
