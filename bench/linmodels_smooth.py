"""Smooth-objective fits of deruzo_linmodels against numpy float64 Newton fits.

Kind 10 (logistic regression CV): n = 50,000, d = 32, K = 3 classes, F = 5 folds, G = 5
grid values, 50 L-BFGS iterations per fit. numpy: a float64 Newton fit (at most 50 steps)
per fold and grid value on the same stratified folds, then the refit.
Kind 2 (Poisson GLM, log link): n = 1,000,000, d = 64, 10 Newton iterations. numpy: 10
float64 Newton steps with the same penalty (BLAS products).
All cores. Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/linmodels_smooth.py
"""
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_linmodels as lm


def addr(a):
    return a.ctypes.data


def fit(kind, X, y, ip, fp, n_out, n_fwork, n_iwork=0):
    n, d = X.shape
    out = np.zeros(n_out, np.float32)
    lm.x_linear_fit(kind, addr(X), addr(y), [n, d, X.size, y.size, n_out, n_fwork, n_iwork, len(ip), len(fp)], ip, fp,
                    addr(out))
    return out


def softmax_newton(A, Y, C, steps=50):
    n, p = A.shape
    K = Y.shape[1]
    W = np.zeros((K, p))
    reg = np.r_[np.ones(p - 1), 0.0] / (C * n)
    for _ in range(steps):
        S = A @ W.T
        P = np.exp(S - S.max(1, keepdims=True))
        P /= P.sum(1, keepdims=True)
        g = ((A.T @ (P - Y)) / n).T + reg * W
        if np.max(np.abs(g)) < 1e-8:
            break
        H = np.zeros((K * p, K * p))
        for a in range(K):
            for b in range(K):
                c = P[:, a] * ((a == b) - P[:, b])
                H[a * p:(a + 1) * p, b * p:(b + 1) * p] = A.T @ (A * c[:, None]) / n
        H += np.diag(np.tile(reg, K) + 1e-9)
        W -= np.linalg.solve(H, g.ravel()).reshape(K, p)
    return W


def stratified_folds(codes, F):
    n = len(codes)
    folds = np.zeros(n, np.int64)
    order = sorted(range(codes.max() + 1), key=lambda c: np.argmax(codes == c))
    u = 0
    for c in order:
        rows = np.flatnonzero(codes == c)
        folds[rows] = np.sort((u + np.arange(len(rows))) % F)
        u += len(rows)
    return folds


def main():
    rng = np.random.default_rng(0)
    # Kind 10.
    n, d, K, F, G = 50_000, 32, 3, 5, 5
    codes = rng.integers(0, K, n)
    X = (rng.standard_normal((K, d))[codes] + 2.0 * rng.standard_normal((n, d))).astype(np.float32)
    grid = list(np.logspace(-2, 2, G).astype(np.float32))
    P = (d + 1) * K
    y = np.concatenate([codes, np.zeros(n)]).astype(np.float32)
    t0 = time.perf_counter()
    out = fit(10, X, y, [50, 1, K, G, F, 0], [0.0] + grid, K * d + K + 2 + F * G, 25 * P + (K + 1) * n + 11, 4)
    t_ours = time.perf_counter() - t0
    A = np.hstack([X.astype(np.float64), np.ones((n, 1))])
    Y = (codes[:, None] == np.arange(K)).astype(np.float64)
    folds = stratified_folds(codes, F)
    t0 = time.perf_counter()
    for f in range(F):
        tr = folds != f
        for C in grid:
            softmax_newton(A[tr], Y[tr], float(C))
    W = softmax_newton(A, Y, float(out[K * d + K]))
    t_np = time.perf_counter() - t0
    print(f"logistic CV n={n} d={d} K={K} folds={F} grid={G} (50 iterations per fit)")
    print(f"  deruzo_linmodels: {t_ours:.3f} s   numpy float64 Newton: {t_np:.3f} s   ratio (ours / numpy): "
          f"{t_ours / t_np:.2f}")
    print(f"  max |coef - numpy| at the chosen C: {np.max(np.abs(out[:K * d].reshape(K, d) - W[:, :d])):.2e}")

    # Kind 2.
    n, d = 1_000_000, 64
    X = (0.1 * rng.standard_normal((n, d))).astype(np.float32)
    beta = rng.standard_normal(d) * 0.5
    y = rng.poisson(np.exp(X @ beta + 0.5)).astype(np.float32)
    p = d + 1
    t0 = time.perf_counter()
    out = fit(2, X, y, [10, 1, 1, 0], [1.0, 1e-3, 0.0], d + 3, 3 * n + 3 * p + p * p)
    t_ours = time.perf_counter() - t0
    A = np.hstack([X.astype(np.float64), np.ones((n, 1))])
    yd = y.astype(np.float64)
    c = np.zeros(p)
    c[d] = np.log(yd.mean())
    reg = np.r_[np.full(d, 1e-3), 0.0]
    t0 = time.perf_counter()
    for _ in range(10):
        mu = np.exp(A @ c)
        g = A.T @ (mu - yd) / n + reg * c
        H = A.T @ (A * mu[:, None]) / n + np.diag(reg)
        c -= np.linalg.solve(H, g)
    t_np = time.perf_counter() - t0
    print(f"Poisson GLM n={n} d={d} (10 Newton iterations)")
    print(f"  deruzo_linmodels: {t_ours:.3f} s   numpy float64: {t_np:.3f} s   ratio (ours / numpy): {t_ours / t_np:.2f}")
    print(f"  max |coef - numpy|: {np.max(np.abs(out[:d + 1] - c)):.2e}; iterations {out[d + 1]:.0f}")


if __name__ == "__main__":
    main()
