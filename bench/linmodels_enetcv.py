"""Elastic-net cross-validation: deruzo_linmodels kind 9 against a numpy float64 Gram
coordinate descent over the same folds and grid.

n = 200,000 rows, d = 100, 5 folds, 3 l1 ratios, 100 alphas per ratio (generated, eps
1e-3), all cores. numpy: per held-out fold the centred training Gram matrix by BLAS, then
for each l1 ratio the warm-started cyclic coordinate descent along the same grid (same
sweep limit and duality-gap tolerance), the held-out errors, and the refit.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/linmodels_enetcv.py [n d]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_linmodels as lm


def addr(a):
    return a.ctypes.data


def gap64(G, q, Gw, w, yy, l1p, l2p):
    R2 = w @ Gw + yy - 2 * (w @ q)
    primal = l1p * np.abs(w).sum() + 0.5 * (R2 + l2p * (w @ w))
    xta = q - Gw - l2p * w
    dn = max(np.abs(xta).max(initial=0.0), 0.0)
    s = l1p / dn if dn > l1p else 1.0
    return primal - (s * (yy - w @ q) - 0.5 * s * s * (R2 + l2p * (w @ w)))


def cd64(G, q, yy, l1p, l2p, w, max_iter, tol):
    Gw = G @ w
    for _ in range(max_iter):
        wmax = dwmax = 0.0
        for j in range(len(w)):
            if G[j, j] == 0:
                continue
            tmp = q[j] - Gw[j] + G[j, j] * w[j]
            wn = np.sign(tmp) * max(abs(tmp) - l1p, 0.0) / (G[j, j] + l2p)
            dl = wn - w[j]
            if dl != 0:
                Gw += dl * G[j]
                w[j] = wn
            dwmax, wmax = max(dwmax, abs(dl)), max(wmax, abs(wn))
        if wmax == 0 or dwmax / wmax <= tol:
            if gap64(G, q, Gw, w, yy, l1p, l2p) <= yy * tol:
                break
    return w


def numpy_enetcv(X, y, folds, F, l1s, grid, max_iter, tol):
    errs = np.zeros((len(l1s), grid.shape[1], F))
    for h in range(F):
        tr, ho = folds != h, folds == h
        xm, ym = X[tr].mean(0), y[tr].mean()
        Xc = X[tr] - xm
        G, q, yy = Xc.T @ Xc, Xc.T @ (y[tr] - ym), np.sum((y[tr] - ym) ** 2)
        ntr = tr.sum()
        for i, l1 in enumerate(l1s):
            w = np.zeros(X.shape[1])
            for k, a in enumerate(grid[i]):
                w = cd64(G, q, yy, a * l1 * ntr, a * (1 - l1) * ntr, w, max_iter, tol)
                pred = X[ho] @ w + (ym - xm @ w)
                errs[i, k, h] = np.mean((y[ho] - pred) ** 2)
    return errs


def main():
    n, d = (int(v) for v in sys.argv[1:3]) if len(sys.argv) > 2 else (200_000, 100)
    F, l1s, na, max_iter, tol = 5, [0.1, 0.5, 0.9], 100, 1000, 1e-4
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, d)).astype(np.float32)
    beta = np.where(rng.uniform(size=d) < 0.2, rng.standard_normal(d), 0.0)
    y = (X @ beta + rng.standard_normal(n)).astype(np.float32)
    folds = np.arange(n) % F
    yy = np.concatenate([y, folds.astype(np.float32)])
    out = np.zeros(d + 4 + len(l1s) * na * (F + 1), np.float32)
    fw = d * d + 4 * d + 3 + na * (d + 2)
    t0 = time.perf_counter()
    lm.x_linear_fit(9, addr(X), addr(yy), [n, d, X.size, yy.size, len(out), fw, 0, 7, 2 + len(l1s)],
                    [max_iter, 1, na, F, len(l1s), 0, 0], [1e-3, tol] + l1s, addr(out))
    t_ours = time.perf_counter() - t0
    grid = out[d + 4:d + 4 + len(l1s) * na].reshape(len(l1s), na).astype(np.float64)
    errs = out[d + 4 + len(l1s) * na:].reshape(len(l1s), na, F)
    t0 = time.perf_counter()
    ref = numpy_enetcv(X.astype(np.float64), y.astype(np.float64), folds, F, l1s, grid, max_iter, tol)
    t_np = time.perf_counter() - t0
    print(f"elastic-net CV n={n} d={d} folds={F} l1 ratios={len(l1s)} alphas={na}")
    print(f"  deruzo_linmodels: {t_ours:.3f} s   numpy float64 Gram CD: {t_np:.3f} s   ratio (ours / numpy): "
          f"{t_ours / t_np:.3f}")
    print(f"  max relative held-out error difference {np.max(np.abs(errs - ref) / ref):.2e}; "
          f"chosen alpha {out[d + 1]:.4g}, l1 ratio {out[d + 2]:g}")


if __name__ == "__main__":
    main()
