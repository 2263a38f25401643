"""Gram-matrix linear fit: deruzo_models.linear_gram_fit against numpy float64.

linear_gram_fit on 1,000,000 x 128 (alpha 0 and 1e-3) and a float-float case (two nearly
collinear columns, small alpha) on 200,000 x 512, all cores; numpy: float64 Xc.T @ Xc and
solve. Prints times and the process's peak resident memory after the float-float case.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/linear_gram.py [n d n_ff d_ff]
"""
import resource
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_models as dm
from linear_pca import report


def fit(X, y, alpha):
    n, d = X.shape
    coef, xm, ym = np.empty(d, np.float32), np.empty(d, np.float32), np.empty(1)
    t0 = time.perf_counter()
    status = dm.linear_gram_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, xm.ctypes.data, ym.ctypes.data,
                                [n, d, alpha, 1])
    return time.perf_counter() - t0, status, coef


def numpy_fit(X, y, alpha):
    t0 = time.perf_counter()
    Xc = X.astype(np.float64)
    Xc -= Xc.mean(axis=0)
    yc = y.astype(np.float64) - y.mean()
    w = np.linalg.solve(Xc.T @ Xc + alpha * np.eye(X.shape[1]), Xc.T @ yc)
    return time.perf_counter() - t0, w


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, d, n_ff, d_ff = (args + [1_000_000, 128, 200_000, 512][len(args):])
    rng = np.random.default_rng(9)
    X = rng.standard_normal((n, d), dtype=np.float32)
    y = (X @ rng.standard_normal(d).astype(np.float32)).astype(np.float32)
    for alpha in (0.0, 1e-3):
        t, status, coef = fit(X, y, alpha)
        t_np, w = numpy_fit(X, y, alpha)
        report(f"linear_gram_fit {n} x {d} alpha {alpha:g}", t, t_np)
        print(f"  status {status}, max |coef - float64| {np.abs(coef - w).max():.1e}")
    del X, y
    X = rng.standard_normal((n_ff, d_ff), dtype=np.float32)
    X[:, 1] = X[:, 0] + np.float32(1e-3) * rng.standard_normal(n_ff, dtype=np.float32)
    y = (X @ rng.standard_normal(d_ff).astype(np.float32)).astype(np.float32)
    t, status, coef = fit(X, y, 1e-4)
    t_np, w = numpy_fit(X, y, 1e-4)
    report(f"float-float path {n_ff} x {d_ff}", t, t_np)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"  status {status}, max |coef - float64| {np.abs(coef - w).max():.1e}, peak RSS {peak:.0f} MiB "
          f"(X itself {X.nbytes / 2 ** 20:.0f} MiB)")


if __name__ == "__main__":
    main()
