"""PCA fit: deruzo_models.pca_fit against numpy (float32 centred Gram X_c^T X_c, then eigh).

Above 128 columns the fit's time is the centred Gram product (tiles of 16 x 16, one leaf of
rows at a time), so this measures that kernel on the path this host runs; all cores.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/pca_fit.py [n d k]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_models as dm
from knn_predict import best_of
from linear_pca import report


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, d, k = (args + [200_000, 512, 16][len(args):])
    rng = np.random.default_rng(4)
    X = (rng.standard_normal((n, d), dtype=np.float32) * np.linspace(3, 0.1, d, dtype=np.float32) + 2).astype(np.float32)
    comp, mean = np.empty((k, d), np.float32), np.empty(d, np.float32)
    ev, ratio, sv = np.empty(k, np.float32), np.empty(k, np.float32), np.empty(k, np.float32)

    def ours():
        dm.pca_fit(X.ctypes.data, comp.ctypes.data, mean.ctypes.data, ev.ctypes.data, ratio.ctypes.data,
                   sv.ctypes.data, [n, d, k])

    def theirs():
        Xc = X - X.mean(axis=0)
        w, _ = np.linalg.eigh(Xc.T @ Xc / np.float32(n - 1))
        return w[::-1][:k]

    t = best_of(ours, 3)
    t_np = best_of(theirs, 3)
    flags = open("/proc/cpuinfo").read()
    wide = all(f in flags for f in ("avx512f", "avx512dq", "avx512bw", "avx512vl"))
    print(f"pca_fit {n} x {d} -> {k}; kernel path {'avx512' if wide else 'avx2'}")
    report(f"pca_fit {n} x {d}", t, t_np)
    print(f"  largest relative error of the explained variance against numpy float32: "
          f"{np.abs(ev - theirs()).max() / theirs().max():.1e}")


if __name__ == "__main__":
    main()
