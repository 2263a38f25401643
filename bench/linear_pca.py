"""Least squares, ridge and the PCA transform: deruzo_models against numpy.

ols_fit and ridge_fit on 500,000 x 512 (numpy: float64 X.T @ X and solve), pca_transform of
2,000,000 x 256 rows to 32 components (numpy: float32 (X - mean) @ C.T), all cores.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/linear_pca.py [n_fit d_fit n_tr d_tr k]
"""
import sys

from peer_report import pick_blas_kernels
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_models as dm
from knn_predict import best_of


def report(name, ours, theirs):
    print(f"{name:<34} deruzo {ours:8.3f} s   numpy {theirs:8.3f} s   ratio {ours / theirs:6.2f}")


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, d, n_tr, d_tr, k = (args + [500_000, 512, 2_000_000, 256, 32][len(args):])
    rng = np.random.default_rng(1)
    X = rng.standard_normal((n, d), dtype=np.float32)
    y = (X @ rng.standard_normal(d).astype(np.float32)).astype(np.float32)
    coef = np.empty(d, np.float32)

    def numpy_fit(alpha):
        X6 = X.astype(np.float64)
        return np.linalg.solve(X6.T @ X6 + alpha * np.eye(d), X6.T @ y.astype(np.float64))

    t_ols = best_of(lambda: dm.ols_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, [n, d]), reps=1)
    t_np = best_of(lambda: numpy_fit(0.0), reps=1)
    report(f"ols_fit {n} x {d}", t_ols, t_np)
    err = np.abs(coef - numpy_fit(0.0)).max()
    t_ridge = best_of(lambda: dm.ridge_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, [n, d, 10.0]), reps=1)
    report(f"ridge_fit {n} x {d}", t_ridge, t_np)
    print(f"  max |coef - float64| (ols) {err:.2e}")
    del X

    Xt = rng.standard_normal((n_tr, d_tr), dtype=np.float32)
    mean = Xt[:1000].mean(axis=0).astype(np.float32)
    C = rng.standard_normal((k, d_tr), dtype=np.float32)
    out = np.empty((n_tr, k), np.float32)
    t_tr = best_of(lambda: dm.pca_transform(Xt.ctypes.data, mean.ctypes.data, C.ctypes.data, out.ctypes.data,
                                            [n_tr, d_tr, k]))
    t_np = best_of(lambda: (Xt - mean) @ C.T)
    report(f"pca_transform {n_tr} x {d_tr} -> {k}", t_tr, t_np)


if __name__ == "__main__":
    main()
