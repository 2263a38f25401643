"""Ridge with leave-one-out penalty choice: deruzo_linmodels kind 8 against numpy float64.

n = 200,000 rows, d = 128 features, 10 candidate penalties, one target, intercept, all
cores. numpy: float64 centred Gram by BLAS, then per penalty a Cholesky solve, the hat
diagonal from Xc (G + alpha I)^-1 (a BLAS product) and the leave-one-out MSE.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/linmodels_ridge.py [n d m]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_linmodels as lm


def addr(a):
    return a.ctypes.data


def numpy_loo_ridge(X, y, alphas):
    X = X.astype(np.float64)
    y = y.astype(np.float64)
    n, d = X.shape
    xm, ym = X.mean(0), y.mean()
    Xc, yc = X - xm, y - ym
    G, b = Xc.T @ Xc, Xc.T @ yc
    scores = []
    for a in alphas:
        Ainv = np.linalg.inv(G + a * np.eye(d))
        coef = Ainv @ b
        hat = np.einsum("ij,ij->i", Xc @ Ainv, Xc) + 1.0 / n
        q = (yc - Xc @ coef) / (1 - hat)
        scores.append(np.mean(q * q))
    best = int(np.argmin(scores))
    coef = np.linalg.solve(G + alphas[best] * np.eye(d), b)
    return np.array(scores), coef, ym - xm @ coef


def main():
    n, d, m = (int(v) for v in sys.argv[1:4]) if len(sys.argv) > 3 else (200_000, 128, 10)
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, d)).astype(np.float32)
    y = (X @ rng.standard_normal(d) + 0.5 * rng.standard_normal(n)).astype(np.float32)
    alphas = list(np.logspace(-2, 4, m))
    out = np.zeros(d + 1 + 3 + m, np.float32)
    fwork = 2 * d * d + 3 * d + 1 + d + 2 * n
    t0 = time.perf_counter()
    lm.x_linear_fit(8, addr(X), addr(y), [n, d, n * d, n, len(out), fwork, 0, 4, m], [1, 1, m, 0], alphas, addr(out))
    t_ours = time.perf_counter() - t0
    t0 = time.perf_counter()
    scores, coef, icpt = numpy_loo_ridge(X, y, alphas)
    t_np = time.perf_counter() - t0
    rel = np.max(np.abs(out[d + 3:d + 3 + m] - scores) / scores)
    print(f"ridge leave-one-out n={n} d={d} penalties={m}")
    print(f"  deruzo_linmodels: {t_ours:.3f} s   numpy float64: {t_np:.3f} s   ratio (ours / numpy): {t_ours / t_np:.2f}")
    print(f"  max relative MSE difference {rel:.2e}; max |coef diff| {np.max(np.abs(out[:d] - coef)):.2e}")

    # Decision values of the fitted model for every row, three outputs.
    k = 3
    W = np.tile(np.concatenate([out[:d], out[d:d + 1]]), (k, 1)).astype(np.float32)
    dec = np.zeros((n, k), np.float32)
    t0 = time.perf_counter()
    lm.x_linear_decision(addr(X), addr(W), [n, d, k, 0], addr(dec))
    t_ours = time.perf_counter() - t0
    t0 = time.perf_counter()
    ref = X.astype(np.float64) @ W[:, :d].T.astype(np.float64) + W[:, d]
    t_np = time.perf_counter() - t0
    print(f"decisions n={n} d={d} outputs={k}")
    print(f"  deruzo_linmodels: {t_ours:.3f} s   numpy float64: {t_np:.3f} s   ratio (ours / numpy): {t_ours / t_np:.2f}")
    print(f"  max |difference| {np.max(np.abs(dec - ref)):.2e}")


if __name__ == "__main__":
    main()
