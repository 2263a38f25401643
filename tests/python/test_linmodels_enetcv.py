"""deruzo_linmodels kind 9 (elastic-net cross-validation) against float64 references."""
import numpy as np
import pytest

import deruzo_linmodels as lm
from linmodels_ref import addr, fit, outputs_on_core_counts
from testutil import refusal


def enetcv_call(X, y, folds, l1s, n_alphas=5, eps=1e-2, tol=1e-7, max_iter=2000, intercept=1, alphas=None,
                positive=0):
    n, d = X.shape
    F = int(folds.max()) + 1 if len(folds) else 0
    ip = [max_iter, intercept, n_alphas, F, len(l1s), int(alphas is not None), positive]
    fp = [eps, tol] + list(l1s) + ([] if alphas is None else list(alphas))
    yy = np.concatenate([y, folds.astype(np.float32)]).astype(np.float32)
    n_out = d + 4 + len(l1s) * n_alphas * (F + 1)
    return fit(9, X, yy, ip, fp, n_out, d * d + 4 * d + 3 + n_alphas * (d + 2))[1], F


def cd64(G, q, l1p, l2p, w, iters=20000):
    w = w.copy()
    for _ in range(iters):
        old = w.copy()
        for j in range(len(w)):
            if G[j, j] == 0:
                continue
            tmp = q[j] - G[j] @ w + G[j, j] * w[j]
            w[j] = np.sign(tmp) * max(abs(tmp) - l1p, 0) / (G[j, j] + l2p)
        if np.max(np.abs(w - old)) < 1e-13:
            break
    return w


def data(n=240, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)).astype(np.float32)
    y = (X @ np.array([2.0, 0, -1.0, 0, 0.5][:d]) + 1.0 + 0.5 * rng.standard_normal(n)).astype(np.float32)
    folds = np.arange(n) % 4
    return X, y, folds


def test_grid_and_held_out_errors_vs_float64():
    X, y, folds = data()
    n, d = X.shape
    l1s = [0.5, 1.0]
    out, F = enetcv_call(X, y, folds, l1s)
    na = 5
    grid = out[d + 4:d + 4 + 2 * na].reshape(2, na)
    Xd, yd = X.astype(np.float64), y.astype(np.float64)
    xty = (Xd - Xd.mean(0)).T @ (yd - yd.mean())
    for i, l1 in enumerate(l1s):
        amax = np.float32(np.max(np.abs(xty)) / (l1 * n))
        np.testing.assert_allclose(grid[i, 0], amax, rtol=1e-5)
        np.testing.assert_allclose(grid[i], amax * np.logspace(0, -2, na), rtol=1e-5)
    errs = out[d + 4 + 2 * na:].reshape(2, na, F)
    for h in range(F):
        tr, ho = folds != h, folds == h
        xm, ym = Xd[tr].mean(0), yd[tr].mean()
        G = (Xd[tr] - xm).T @ (Xd[tr] - xm)
        q = (Xd[tr] - xm).T @ (yd[tr] - ym)
        for i, l1 in enumerate(l1s):
            w = np.zeros(d)
            for k in range(na):
                a = float(grid[i, k])
                w = cd64(G, q, a * l1 * tr.sum(), a * (1 - l1) * tr.sum(), w)
                pred = Xd[ho] @ w + (ym - xm @ w)
                mse = np.sum((yd[ho] - pred) ** 2) / ho.sum()
                np.testing.assert_allclose(errs[i, k, h], mse, rtol=2e-3)


def test_refit_meets_the_elastic_net_conditions():
    X, y, folds = data(seed=2)
    n, d = X.shape
    out, F = enetcv_call(X, y, folds, [0.3, 0.9], tol=1e-9)
    alpha, l1 = float(out[d + 1]), float(out[d + 2])
    w = out[:d].astype(np.float64)
    Xd, yd = X.astype(np.float64), y.astype(np.float64)
    Xc, yc = Xd - Xd.mean(0), yd - yd.mean()
    g = Xc.T @ (yc - Xc @ w) - alpha * (1 - l1) * n * w
    lam = alpha * l1 * n
    act = w != 0
    np.testing.assert_allclose(g[act], lam * np.sign(w[act]), rtol=2e-3, atol=1e-3 * lam)
    assert np.all(np.abs(g[~act]) <= lam * (1 + 2e-3))
    np.testing.assert_allclose(out[d], yd.mean() - Xd.mean(0) @ w, rtol=1e-4, atol=1e-5)
    # The chosen pair has the least mean held-out error (first on ties).
    na = 5
    errs = out[d + 4 + 2 * na:].reshape(2 * na, F).sum(1, dtype=np.float32) / np.float32(F)
    best = int(np.argmin(errs))
    assert out[d + 1] == out[d + 4 + best] and out[d + 2] == np.float32([0.3, 0.9][best // na])


def test_grid_floor_given_list_and_no_folds():
    X, y, folds = data(n=40, seed=3)
    n, d = X.shape
    out, F = enetcv_call(X, np.full(n, 2.0, np.float32), folds, [0.5], n_alphas=3)
    np.testing.assert_array_equal(out[d + 4:d + 7], np.float32(1e-6))
    given = [0.7, 0.07, 0.007]
    out, F = enetcv_call(X, y, folds, [0.5, 1.0], n_alphas=3, alphas=given)
    np.testing.assert_array_equal(out[d + 4:d + 10], np.array(given * 2, np.float32))
    # No folds: every fold id is outside [0, 0); the first pair is chosen and the refit is empty.
    yy = np.concatenate([y, np.zeros(n, np.float32)])
    out = fit(9, X, yy, [100, 1, 2, 0, 1, 0, 0], [1e-2, 1e-6, 0.5], d + 4 + 2, d * d + 4 * d + 3 + 2 * (d + 2))[1]
    np.testing.assert_array_equal(out[:d + 1], 0.0)
    assert out[d + 1] == np.float32(1e-6) and out[d + 2] == 0.5


def test_enetcv_contract():
    X = np.zeros((10, 2), np.float32)
    y = np.zeros(20, np.float32)
    o = np.full(40, 7.0, np.float32)
    base = [10, 2, 20, 20, 40, 4 + 8 + 3 + 2 * 4, 0, 7, 3]
    assert refusal(lm.x_linear_fit, 9, addr(X), addr(y), base, [5, 1, 2, 2, 0, 0, 0], [0.1, 1e-4, 0.5],
                   addr(o)) == "x_linear: kind 9: ip[4] (l1 ratios) must be >= 1, got 0"
    assert refusal(lm.x_linear_fit, 9, addr(X), addr(y), base, [5, 1, 0, 2, 1, 0, 0], [0.1, 1e-4, 0.5],
                   addr(o)) == "x_linear: kind 9: ip[2] (alphas) must be >= 1, got 0"
    assert refusal(lm.x_linear_fit, 9, addr(X), addr(y), base, [5, 1, 2, -1, 1, 0, 0], [0.1, 1e-4, 0.5],
                   addr(o)) == "x_linear: kind 9: ip[3] (folds) must be >= 0, got -1"
    assert refusal(lm.x_linear_fit, 9, addr(X), addr(y), base[:3] + [19] + base[4:], [5, 1, 2, 2, 1, 0, 0],
                   [0.1, 1e-4, 0.5], addr(o)).startswith("x_linear: kind 9 needs ip >= 7, fp >= 3, y >= 20, out >= 12")
    assert refusal(lm.x_linear_fit, 9, addr(X), addr(y), base, [5, 1, 2, 2, 1, 1, 0], [0.1, 1e-4, 0.5],
                   addr(o)).startswith("x_linear: kind 9 needs ip >= 7, fp >= 5")
    np.testing.assert_array_equal(o, 7.0)


CHILD = r"""
import sys, numpy as np
from linmodels_ref import fit
rng = np.random.default_rng(4)
n, d = 5000, 6
X = rng.standard_normal((n, d)).astype(np.float32)
y = (X @ np.linspace(-1, 1, d) + rng.standard_normal(n)).astype(np.float32)
folds = (np.arange(n) % 3).astype(np.float32)
out = fit(9, X, np.concatenate([y, folds]), [200, 1, 4, 3, 2, 0, 0], [1e-2, 1e-6, 0.5, 1.0], d + 4 + 2 * 4 * 4,
          d * d + 4 * d + 3 + 4 * (d + 2))[1]
sys.stdout.write(out.view(np.uint32).tobytes().hex())
"""


def test_enetcv_same_bits_on_1_3_and_all_cores():
    one, three, every = outputs_on_core_counts(CHILD)
    assert one == three == every
