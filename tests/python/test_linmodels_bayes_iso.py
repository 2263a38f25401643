"""deruzo_linmodels kinds 4 (Bayesian ridge), 5 (ARD), 11 (isotonic fit), 12 (isotonic
prediction) and the Spearman sign, against float64 references."""
import math
import os
import subprocess
import sys
import pathlib

import numpy as np
import pytest

import deruzo_linmodels as lm
from linmodels_ref import addr, fit, outputs_on_core_counts
from testutil import refusal

NAN = float("nan")


# ---- Bayesian ridge and ARD ------------------------------------------------------------

def bayes64(X, y, updates, a1, a2, l1, l2, alpha0=None, lambda0=None, intercept=True, w=None):
    X = X.astype(np.float64)
    y = y.astype(np.float64)
    n, d = X.shape
    wv = np.ones(n) if w is None else w.astype(np.float64)
    N = wv.sum()
    m = wv @ y / N
    xm = wv @ X / N if intercept else np.zeros(d)
    ym = m if intercept else 0.0
    Xc, yc = X - xm, y - ym
    G = Xc.T @ (wv[:, None] * Xc)
    xty = Xc.T @ (wv * yc)
    eig, V = np.linalg.eigh(G)
    eig = np.maximum(eig, 0)
    b = V.T @ xty
    cut = eig <= d * eig.max() * 2.0 ** -23
    eig[cut], b[cut] = 0, 0
    alpha = 1 / (np.sum(wv * (y - m) ** 2) / N + 2.0 ** -23) if alpha0 is None else alpha0
    lam = 1.0 if lambda0 is None else lambda0
    coef = lambda la, al: V @ (b / (la / al + eig))
    for _ in range(updates):
        c = coef(lam, alpha)
        r = yc - Xc @ c
        sse = np.sum(wv * r * r)
        gamma = np.sum(alpha * eig / (lam + alpha * eig))
        lam, alpha = (2 * l1 + gamma) / (2 * l2 + c @ c), (2 * a1 + N - gamma) / (sse + 2 * a2)
    c = coef(lam, alpha)
    return c, ym - xm @ c, alpha, lam


def bayes_data(n=400, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = (rng.standard_normal((n, d)) * np.linspace(1, 3, d)).astype(np.float32)
    y = (X @ np.r_[1.0, -0.5, np.zeros(d - 3), 2.0] + 1.0 + 0.5 * rng.standard_normal(n)).astype(np.float32)
    return X, y


@pytest.mark.parametrize("updates, intercept, weighted", [(0, True, False), (5, True, False), (5, False, False),
                                                          (5, True, True), (40, True, False)])
def test_bayes_ridge_vs_float64(updates, intercept, weighted):
    X, y = bayes_data()
    n, d = X.shape
    w = np.random.default_rng(3).uniform(0.5, 2, n).astype(np.float32) if weighted else None
    yy = y if w is None else np.concatenate([y, w])
    pri = [1e-6, 2e-6, 3e-6, 4e-6]
    out = fit(4, X, yy, [updates, int(intercept), int(weighted)], [0.0] + pri + [-1, -1], d + 4,
              3 * d * d + 5 * d + n)[1]
    c, b, alpha, lam = bayes64(X, y, updates, *pri, intercept=intercept, w=w)
    np.testing.assert_allclose(out[:d], c, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(out[d], b if intercept else 0.0, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(out[d + 1:d + 3], [alpha, lam], rtol=1e-4)
    assert out[d + 3] == updates


def test_bayes_ridge_initial_precisions_and_convergence_stop():
    X, y = bayes_data(seed=2)
    n, d = X.shape
    out = fit(4, X, y, [0, 1, 0], [0, 1e-6, 1e-6, 1e-6, 1e-6, 2.5, 0.75], d + 4, 3 * d * d + 5 * d + n)[1]
    assert out[d + 1] == np.float32(2.5) and out[d + 2] == np.float32(0.75) and out[d + 3] == 0
    c, _, _, _ = bayes64(X, y, 0, 1e-6, 1e-6, 1e-6, 1e-6, alpha0=2.5, lambda0=0.75)
    np.testing.assert_allclose(out[:d], c, rtol=1e-4, atol=1e-5)
    # Constant y: variance 0, alpha starts at 2^23.
    out = fit(4, X, np.ones(n, np.float32), [0, 1, 0], [0, 1e-6, 1e-6, 1e-6, 1e-6, -1, -1], d + 4,
              3 * d * d + 5 * d + n)[1]
    assert out[d + 1] == 2.0 ** 23
    # A loose tolerance stops at the first test, after 2 updates; a negative limit acts as 0.
    out = fit(4, X, y, [50, 1, 0], [1e9, 1e-6, 1e-6, 1e-6, 1e-6, -1, -1], d + 4, 3 * d * d + 5 * d + n)[1]
    assert out[d + 3] == 2
    neg = fit(4, X, y, [-3, 1, 0], [0, 1e-6, 1e-6, 1e-6, 1e-6, -1, -1], d + 4, 3 * d * d + 5 * d + n)[1]
    zero = fit(4, X, y, [0, 1, 0], [0, 1e-6, 1e-6, 1e-6, 1e-6, -1, -1], d + 4, 3 * d * d + 5 * d + n)[1]
    np.testing.assert_array_equal(neg, zero)
    assert np.any(zero[:d] != 0)


def ard64(X, y, passes, a1, a2, l1, l2, thr, intercept=True):
    X = X.astype(np.float64)
    y = y.astype(np.float64)
    n, d = X.shape
    xm = X.mean(0) if intercept else np.zeros(d)
    ym = y.mean() if intercept else 0.0
    Xc, yc = X - xm, y - ym
    G, xty = Xc.T @ Xc, Xc.T @ yc
    alpha = 1 / (np.var(y) + 2.0 ** -23)
    lam = np.ones(d)
    keep = np.ones(d, bool)
    coef = np.zeros(d)

    def solve():
        k = np.flatnonzero(keep)
        S = np.linalg.inv(alpha * G[np.ix_(k, k)] + np.diag(lam[k]))
        c = np.zeros(d)
        c[k] = alpha * S @ xty[k]
        return k, S, c

    for _ in range(passes):
        k, S, coef = solve()
        sse = np.sum((yc - Xc @ coef) ** 2)
        g = 1 - lam[k] * np.diag(S)
        lam[k] = (2 * l1 + g) / (2 * l2 + coef[k] ** 2)
        keep &= thr > lam
        alpha = (2 * a1 + n - g.sum()) / (sse + 2 * a2)
        if not keep.any():
            return np.zeros(d), ym, alpha, lam
    _, _, coef = solve()
    return coef, ym - xm @ coef, alpha, lam


@pytest.mark.parametrize("passes, thr", [(0, 1e9), (4, 1e9), (6, 1e3)])
def test_ard_vs_float64(passes, thr):
    X, y = bayes_data(seed=5)
    n, d = X.shape
    pri = [1e-6, 2e-6, 3e-6, 4e-6]
    out = fit(5, X, y, [passes, 1], [0.0] + pri + [thr], 2 * d + 3, 3 * d * d + 4 * d + n, 2 * d)[1]
    c, b, alpha, lam = ard64(X, y, passes, *pri, thr)
    np.testing.assert_allclose(out[:d], c, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(out[d], b, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(out[d + 1], alpha, rtol=1e-4)
    np.testing.assert_allclose(out[d + 2:2 * d + 2], lam, rtol=1e-3)
    assert out[2 * d + 2] == passes
    if thr == 1e3:
        assert np.sum(out[:d] == 0) == d - 3  # the zero-weight features are pruned exactly


def test_ard_prunes_everything_in_the_first_pass():
    X, y = bayes_data(seed=6)
    n, d = X.shape
    out = fit(5, X, y, [10, 1], [0.0, 1e-6, 1e-6, 1e-6, 1e-6, 1e-3], 2 * d + 3, 3 * d * d + 4 * d + n, 2 * d)[1]
    np.testing.assert_array_equal(out[:d], 0.0)
    np.testing.assert_allclose(out[d], np.mean(y.astype(np.float64)), rtol=1e-6)
    assert out[2 * d + 2] == 1


# ---- isotonic --------------------------------------------------------------------------

def pava64(x, y, w, increasing=True, lo=None, hi=None):
    """Sorted tie groups (x within 1e-6 of the group's first x), weighted PAVA, clipping;
    returns the group x values and fitted values."""
    order = np.lexsort((np.arange(len(x)), y, x))
    x, y, w = x[order].astype(np.float64), y[order].astype(np.float64), w[order].astype(np.float64)
    gx, gm, gw = [], [], []
    first = None
    for xi, yi, wi in zip(x, y, w):
        if first is None or xi - first >= 1e-6:
            first = xi
            gx.append(xi)
            gm.append(0.0)
            gw.append(0.0)
        gm[-1] += wi * yi
        gw[-1] += wi
    vals = [m / ww for m, ww in zip(gm, gw)]
    if not increasing:
        vals, gw = vals[::-1], gw[::-1]
    blocks = []
    for v, ww in zip(vals, gw):
        blocks.append([v, ww, 1])
        while len(blocks) > 1 and blocks[-2][0] >= blocks[-1][0]:
            v2, w2, c2 = blocks.pop()
            blocks[-1] = [(blocks[-1][0] * blocks[-1][1] + v2 * w2) / (blocks[-1][1] + w2), blocks[-1][1] + w2,
                          blocks[-1][2] + c2]
    fitted = np.concatenate([[b[0]] * b[2] for b in blocks])
    if not increasing:
        fitted = fitted[::-1]
    if lo is not None:
        fitted = np.maximum(fitted, lo)
    if hi is not None:
        fitted = np.minimum(fitted, hi)
    return np.array(gx), fitted


def iso_call(x, y, increasing=1, lo=None, hi=None, w=None):
    n = len(x)
    yy = y if w is None else np.concatenate([y, w])
    out = fit(11, x.astype(np.float32), yy.astype(np.float32),
              [increasing, int(lo is not None), int(hi is not None), int(w is not None)],
              [lo or 0.0, hi or 0.0], 2 * n + 3, 6 * n, 3 * n, d=1)[1]
    K = int(out[0])
    return out, out[3:3 + K], out[3 + n:3 + n + K]


def knots_of(gx, vals):
    keep = [g for g in range(len(vals)) if g in (0, len(vals) - 1) or vals[g] != vals[g - 1] or vals[g] != vals[g + 1]]
    return gx[keep], vals[keep]


@pytest.mark.parametrize("n, increasing, clip, weighted, ties", [
    (50, 1, False, False, False), (300, 0, False, False, False), (700, 1, True, False, True),
    (1000, 1, False, True, True), (5000, 1, False, False, False), (2000, 0, True, True, False)])
def test_isotonic_vs_float64_pava(n, increasing, clip, weighted, ties):
    rng = np.random.default_rng(n)
    x = rng.uniform(0, 100, n).astype(np.float32)
    if ties:
        x[: n // 4] = np.round(x[: n // 4])
        x[n // 4: n // 3] = x[: n // 3 - n // 4] + 3e-7  # within 1e-6 of a group start
    sgn = 1 if increasing else -1
    y = (sgn * 0.1 * x + 3 * rng.standard_normal(n)).astype(np.float32)
    w = rng.uniform(0.5, 2.0, n).astype(np.float32) if weighted else None
    lo, hi = (1.0, 6.0) if clip else (None, None)
    out, kx, kv = iso_call(x, y, increasing, lo, hi, w)
    gx, fitted = pava64(x, y, np.ones(n) if w is None else w, bool(increasing), lo, hi)
    want_x, want_v = knots_of(gx, fitted.astype(np.float32).astype(np.float64))
    assert out[1] == gx[0] and out[2] == gx[-1]
    # Equal float32 values decide the knots; allow a knot set within float32 rounding.
    np.testing.assert_allclose(kv[[0, -1]], want_v[[0, -1]], rtol=1e-5, atol=1e-5)
    full = np.interp(gx, kx.astype(np.float64), kv.astype(np.float64))
    np.testing.assert_allclose(full, fitted, rtol=1e-4, atol=1e-4)
    if increasing:
        assert np.all(np.diff(kv) >= 0)
    else:
        assert np.all(np.diff(kv) <= 0)


def test_isotonic_edges():
    x = np.array([3.0, 1.0, 2.0], np.float32)
    out, kx, kv = iso_call(x, np.array([1, 2, 3], np.float32), w=np.array([0, -1, -0.0], np.float32))
    np.testing.assert_array_equal(out[:3], 0.0)
    out, kx, kv = iso_call(x, np.array([1, 2, 3], np.float32), w=np.array([0, 2, -1], np.float32))
    assert out[:3].tolist() == [1, 1, 1] and kv.tolist() == [2.0]
    out, kx, kv = iso_call(x, np.full(3, 4.0, np.float32))
    assert kx.tolist() == [1, 3] and kv.tolist() == [4, 4]
    out, kx, kv = iso_call(x, np.array([1, 5, 9], np.float32), lo=3.0, hi=2.0)
    assert set(kv.tolist()) == {2.0}
    # Ties in x and y keep the row order; strictly increasing y keeps every group.
    out, kx, kv = iso_call(np.arange(5, dtype=np.float32), np.arange(5, dtype=np.float32) * 2)
    assert kv.tolist() == [0, 2, 4, 6, 8]


CHILD_ISO = r"""
import sys, numpy as np
sys.path.insert(0, sys.argv[1])
from linmodels_ref import fit
rng = np.random.default_rng(7)
n = 20000
x = rng.uniform(0, 50, n).astype(np.float32)
y = (0.2 * x + rng.standard_normal(n)).astype(np.float32)
out = fit(11, x.reshape(-1, 1), y, [1, 0, 0, 0], [0, 0], 2 * n + 3, 6 * n, 3 * n)[1]
sys.stdout.write(out.view(np.uint32).tobytes().hex())
"""


def test_isotonic_same_bits_for_any_requested_workers():
    here = str(pathlib.Path(__file__).resolve().parent)
    outs = []
    for threads in ("1", "3", None):
        env = dict(os.environ)
        env.pop("DERUZO_CPU_THREADS", None)
        if threads:
            env["DERUZO_CPU_THREADS"] = threads
        r = subprocess.run([sys.executable, "-c", CHILD_ISO, here], capture_output=True, text=True, env=env, timeout=600)
        assert r.returncode == 0, r.stderr
        outs.append(r.stdout)
    assert outs[0] == outs[1] == outs[2]


@pytest.mark.parametrize("mode, queries, want, flag", [
    (0, [4, 0, 10, -1], [2, 0, 5, NAN], 0), (1, [4, 0, 10, -1, NAN], [2, 0, 5, 0, 0], 0),
    (2, [4, -1], [2, NAN], 1), (2, [4, 10], [2, 5], 0)])
def test_isotonic_prediction(mode, queries, want, flag):
    q = np.array(queries, np.float32)
    n = len(q)
    out = predict(q, np.array([0, 10, 0, 5], np.float32), [2, mode], [0, 10], n + 1)
    np.testing.assert_array_equal(out[:n], np.array(want, np.float32))
    assert out[n] == flag


def predict(q, tv, ip, fp, n_out):
    """Kind 12 with no finiteness scan of the queries (n_X = 0), so NaN queries get through."""
    out = np.full(n_out, 0.0, np.float32)
    lm.x_linear_fit(12, addr(q), addr(tv), [len(q), 1, 0, len(tv), n_out, 0, 0, len(ip), len(fp)], ip, fp, addr(out))
    return out


def test_isotonic_prediction_tables():
    t_v = np.array([0, 1, 2, 0, 1, 4], np.float32)
    out = predict(np.array([1.0, 1.5], np.float32), t_v, [3, 0], [0, 0], 2)
    assert out.tolist() == [1.0, 2.5]
    out = predict(np.array([NAN, -50.0, 7.0], np.float32), np.array([3.0, 9.0], np.float32), [1, 2], [0, 10], 4)
    assert out.tolist() == [9.0, 9.0, 9.0, 1.0]
    out = predict(np.array([NAN], np.float32), np.array([0, 10, 0, 5], np.float32), [2, 0], [], 1)
    assert np.isnan(out[0])  # a NaN query passes the range test and interpolates to NaN
    out = predict(np.array([0.0], np.float32), np.array([0, 0, 1, 2], np.float32), [2, 0], [], 1)
    assert np.isnan(out[0])  # t0 == t1: dt = 0


def test_isotonic_contracts():
    x = np.zeros(100, np.float32)
    y = np.zeros(200, np.float32)
    out = np.full(203, 7.0, np.float32)
    sizes = [100, 1, 100, 100, 203, 600, 300, 4, 2]
    assert refusal(lm.x_linear_fit, 11, addr(x), addr(y), sizes, [1, 0, 0, 1], [0, 0], addr(out)) == \
        "x_linear isotonic: weights need y >= 2n; got y 100 at n = 100"
    assert refusal(lm.x_linear_fit, 11, addr(x), addr(y), sizes[:8] + [1], [1, 1, 0, 0], [0], addr(out)).startswith(
        "x_linear: kind 11 needs ip >= 4, fp >= 2")
    assert refusal(lm.x_linear_fit, 12, addr(x), addr(y), [100, 1, 100, 4, 100, 0, 0, 2, 0], [0, 0], [],
                   addr(out)) == "x_linear: kind 12: ip[0] (thresholds) must be >= 1, got 0"
    assert refusal(lm.x_linear_fit, 12, addr(x), addr(y), [100, 1, 100, 4, 100, 0, 0, 2, 2], [2, 2], [0, 1],
                   addr(out)).startswith("x_linear: kind 12 needs ip >= 2, fp >= 2, y >= 4, out >= 101")
    assert refusal(lm.x_linear_fit, 12, addr(x), addr(y), [100, 1, 100, 3, 100, 0, 0, 2, 2], [2, 0], [0, 1],
                   addr(out)).startswith("x_linear: kind 12 needs ip >= 2, fp >= 0, y >= 4")
    np.testing.assert_array_equal(out, 7.0)


# ---- Spearman --------------------------------------------------------------------------

def avg_ranks(v):
    v = np.where(v == 0, 0.0, v.astype(np.float64))  # -0 ties +0
    order = np.argsort(v, kind="stable")
    ranks = np.empty(len(v))
    i = 0
    while i < len(v):
        j = i
        while j + 1 < len(v) and v[order[j + 1]] == v[order[i]]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2
        i = j + 1
    return ranks


@pytest.mark.parametrize("a, b, want", [
    ([1, 2, 3], [10, 20, 30], 1), ([1, 2, 3], [30, 20, 10], -1), ([1, 2, 3], [5, 5, 5], 0), ([1, 2, 3, 4], [1, 3, 2, 4], 1),
    ([7.0], [1.0], 0), ([-0.0, 0.0, 1.0], [3.0, 1.0, 2.0], 0), ([1.0, -0.0, 0.0], [1.0, 2.0, 3.0], -1)])
def test_spearman_tables(a, b, want):
    a = np.array(a, np.float32)
    b = np.array(b, np.float32)
    assert lm.x_linear_spearman_sign(addr(a), addr(b), len(a)) == want


def test_spearman_vs_numpy_and_nan_order():
    rng = np.random.default_rng(9)
    for n in (10, 100, 5000, 9000):
        a = rng.integers(0, 20, n).astype(np.float32)
        b = (a * rng.choice([-1, 1]) + rng.integers(0, 30, n)).astype(np.float32)
        ra, rb = avg_ranks(a), avg_ranks(b)
        want = int(np.sign(np.sum((ra - ra.mean()) * (rb - rb.mean())).round(6)))
        assert lm.x_linear_spearman_sign(addr(a), addr(b), n) == want
    # Positive NaNs rank above +inf, negative NaNs below -inf.
    nan_pos = np.array([np.inf, NAN, 1.0], np.float32)
    neg_nan = np.frombuffer(np.array([0xFFC00000], np.uint32).tobytes(), np.float32)[0]
    assert lm.x_linear_spearman_sign(addr(nan_pos), addr(np.array([2, 3, 1], np.float32)), 3) == 1
    low = np.array([neg_nan, -np.inf, 1.0], np.float32)
    assert lm.x_linear_spearman_sign(addr(low), addr(np.array([1, 2, 3], np.float32)), 3) == 1


def test_spearman_refusals():
    a = np.zeros(3, np.float32)
    msg = "x_linear spearman: n > 0 and two buffers required"
    assert refusal(lm.x_linear_spearman_sign, addr(a), addr(a), 0) == msg
    assert refusal(lm.x_linear_spearman_sign, 0, addr(a), 3) == msg
    assert refusal(lm.x_linear_spearman_sign, addr(a), 0, 3) == msg


# ---- the same bits on any core count ---------------------------------------------------

CHILD = r"""
import sys, numpy as np
from linmodels_ref import fit
rng = np.random.default_rng(3)
n, d = 9000, 6
X = rng.standard_normal((n, d)).astype(np.float32)
y = (X @ np.linspace(-1, 1, d) + rng.standard_normal(n)).astype(np.float32)
w = rng.uniform(0.5, 2, n).astype(np.float32)
outs = [fit(4, X, np.concatenate([y, w]), [20, 1, 1], [1e-4, 1e-6, 1e-6, 1e-6, 1e-6, -1, -1], d + 4,
            3 * d * d + 5 * d + n)[1],
        fit(5, X, y, [20, 1], [1e-4, 1e-6, 1e-6, 1e-6, 1e-6, 1e4], 2 * d + 3, 3 * d * d + 4 * d + n, 2 * d)[1]]
sys.stdout.write(np.concatenate(outs).view(np.uint32).tobytes().hex())
"""


def test_bayes_and_ard_same_bits_on_1_3_and_all_cores():
    one, three, every = outputs_on_core_counts(CHILD)
    assert one == three == every
