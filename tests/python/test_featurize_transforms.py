"""deruzo_featurize transforms: quantile transform and inverse, standard-scaler parameters,
row normalisation, polynomial terms, the robust unit-variance factor and B-spline features,
against float64 references and by their edge cases."""
from statistics import NormalDist

import numpy as np
import pytest

import deruzo_featurize as fz
from featurize_ref import Program
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

NAN = float("nan")
INF = float("inf")
CLIP = np.float32(5.1993375)
EPS = np.float32(1e-7)
ND = NormalDist()


def F(*v):
    return np.array(v, np.float32)


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


# ----------------------------------------------------------------------- quantile transform

def qt_layout(X, Q, refs):
    """Arena: X (N × d) at 0, quantiles (d × m) at q0, references at r0, output at o0, inverse at v0."""
    N, d = X.shape
    m = Q.shape[1]
    q0 = X.size
    r0 = q0 + Q.size
    o0 = r0 + m
    v0 = o0 + X.size
    arena = np.zeros(v0 + X.size, np.float32)
    arena[:X.size] = X.ravel()
    arena[q0:r0] = Q.ravel()
    arena[r0:o0] = refs
    return arena, (q0, r0, o0, v0)


def run_qt(X, Q, refs, normal, inverse_of=None):
    N, d = X.shape
    m = Q.shape[1]
    arena, (q0, r0, o0, v0) = qt_layout(X, Q, refs)
    p = Program().op(43, X.size, 0, 0, d, q0, m, r0, 1 if normal else 0, o0)
    p.op(74, X.size, o0, 0, d, q0, m, r0, 1 if normal else 0, v0)
    p.run(arena)
    return arena[o0:o0 + X.size].reshape(N, d), arena[v0:v0 + X.size].reshape(N, d)


def qt_ref(x, q, refs, normal):
    """float64 reference of one element (x float32, q float32 quantiles)."""
    q = q.astype(np.float64)
    r = refs.astype(np.float64)
    xf = np.float32(x)
    if normal:
        if np.float32(xf - EPS) < q[0]:
            return -float(CLIP)
        if np.float32(xf + EPS) > q[-1]:
            return float(CLIP)
    else:
        if xf == q[0]:
            return 0.0
        if xf == q[-1]:
            return 1.0
    a = 0.5 * (np.interp(float(xf), q, r) - np.interp(-float(xf), -q[::-1], -r[::-1]))
    if not normal:
        return a
    if a <= 0:
        return -float(CLIP)
    if a >= 1:
        return float(CLIP)
    return float(np.clip(ND.inv_cdf(a), -CLIP, CLIP))


def fitted_quantiles(X, m):
    refs = np.linspace(0, 1, m).astype(np.float32)
    Q = np.quantile(X.astype(np.float64), refs.astype(np.float64), axis=0).T.astype(np.float32)
    Q = np.maximum.accumulate(Q, axis=1)
    return Q, refs


def ppf_tolerance(a):
    """What the float32 rational form reaches: both Horner polynomials of the central region
    cancel near its edges (q² about 0.23), so the error grows there to about 3e-4."""
    if a < 0.02425 or a > 0.97575:
        return 5e-6
    if 0.1 <= a <= 0.9:
        return 1e-5
    return 4e-4


@pytest.mark.parametrize("normal,tol", [(True, 5e-6), (False, 1e-6)])
def test_quantile_transform_against_float64(normal, tol, worker_counts):
    rng = np.random.default_rng(7)
    N, d, m = 2000, 3, 101
    X = np.stack([rng.standard_normal(N), rng.exponential(2.0, N), np.round(rng.standard_normal(N) * 3)],
                 axis=1).astype(np.float32)
    Q, refs = fitted_quantiles(X, m)
    Xt = X.copy()
    Xt[::37, 0] = np.nan
    Xt[5, 1] = Q[1, 0]
    Xt[6, 1] = Q[1, -1] + 10
    Xt[7, 1] = Q[1, 0] - 10
    out, back = run_qt(Xt, Q, refs, normal)
    worst = 0.0
    for i in range(N):
        for j in range(d):
            x = Xt[i, j]
            if np.isnan(x):
                assert bits(out[i, j]) == bits(x)
                assert bits(back[i, j]) == bits(x)
                continue
            want = qt_ref(x, Q[j], refs, normal)
            limit = ppf_tolerance(ND.cdf(want)) if normal and abs(want) < CLIP else tol
            worst = max(worst, abs(float(out[i, j]) - want) / limit)
    assert worst <= 1.0
    # Forward then inverse lands within the local quantile spacing.
    fin = ~np.isnan(Xt)
    inside = fin & (Xt >= Q[:, 0]) & (Xt <= Q[:, -1])
    spacing = np.max(np.diff(Q, axis=1), axis=1)
    err = np.abs(back - Xt)
    assert (err[inside] <= np.broadcast_to(spacing, Xt.shape)[inside] + 1e-6).all()


def test_quantile_inverse_against_float64(worker_counts):
    rng = np.random.default_rng(8)
    m = 51
    refs = np.linspace(0, 1, m).astype(np.float32)
    q = np.sort(rng.standard_normal(m)).astype(np.float32)
    Z = np.concatenate([rng.standard_normal(500) * 2, F(0.0, -6.0, 6.0, 5.3, -5.3)]).astype(np.float32)
    U = np.concatenate([rng.random(500), F(0.0, 1.0, 0.5, 1e-9, 0.999)]).astype(np.float32)
    for normal, vals in ((True, Z), (False, U)):
        arena = np.zeros(2000, np.float32)
        arena[:vals.size] = vals
        arena[600:600 + m] = q
        arena[700:700 + m] = refs
        Program().op(74, vals.size, 0, 0, 1, 600, m, 700, 1 if normal else 0, 800).run(arena)
        got = arena[800:800 + vals.size]
        for v, g in zip(vals, got):
            u = ND.cdf(float(v)) if normal else float(v)
            if normal and u < 1e-7:
                want = q[0]
            elif normal and u > 1 - 1e-7:
                want = q[-1]
            else:
                want = np.interp(u, refs.astype(np.float64), q.astype(np.float64))
            # slope of the table times the error of u in float32
            assert abs(float(g) - float(want)) <= 2e-5 * (1 + np.max(np.diff(q)) * m), (v, g, want)


QT_CASES = [
    # (id, quantiles, references, normal, inputs, expected outputs)
    ("all quantiles 0.5", F(0.5, 0.5, 0.5), F(0, 0.5, 1), True, F(0.5, 0.6), F(-CLIP, CLIP)),
    ("all quantiles 3", F(3, 3, 3), F(0, 0.5, 1), True, F(3.0), F(0.0)),
    ("repeated quantile uniform", F(3, 3, 3), F(0, 0.5, 1), False, F(3.0), F(0.0)),
    ("tie run averaged", F(0, 1, 1, 1, 2), F(0, 0.25, 0.5, 0.75, 1), False, F(1.0, 0.0, 2.0, 0.5, -1.0, 3.0),
     F(0.5, 0.0, 1.0, 0.125, 0.0, 1.0)),
    ("bounds normal", F(0, 1, 2), F(0, 0.5, 1), True, F(-1.0, 3.0, 1.0), F(-CLIP, CLIP, 0.0)),
    ("large magnitudes lose the margin", F(1e8, 2e8), F(0, 1), True, F(1e8, 2e8), F(-CLIP, CLIP)),
]


@pytest.mark.parametrize("name,q,refs,normal,x,want", QT_CASES, ids=[c[0] for c in QT_CASES])
def test_quantile_transform_cases(name, q, refs, normal, x, want):
    out, _ = run_qt(x.reshape(-1, 1), q.reshape(1, -1), refs, normal)
    assert bits(out.ravel()).tolist() == bits(want).tolist()


def horner32(coef, x):
    acc = np.float32(coef[0])
    for c in coef[1:]:
        acc = np.float32(np.float32(acc * x) + np.float32(c))
    return acc


def norm_ppf_central32(p):
    """The central rational form step by step in float32 (no value here is subnormal)."""
    a = (-39.6968307, 220.946106, -275.928497, 138.357758, -30.6647987, 2.50662827)
    b = (-54.4760971, 161.585831, -155.698975, 66.8013153, -13.2806816, 1.0)
    q = np.float32(np.float32(p) - np.float32(0.5))
    r = np.float32(q * q)
    return np.float32(np.float32(q * horner32(a, r)) / horner32(b, r))


def test_central_normal_quantiles_bit_for_bit():
    # op 43 on the two-entry table (0, 1) -> (0, 1): the averaged level, then norm_ppf.
    ps = np.concatenate([np.linspace(0.02425, 0.97575, 997), F(0.5, 0.02425, 0.97575)]).astype(np.float32)
    ps = ps[(ps >= np.float32(0.02425)) & (ps <= np.float32(0.97575))]
    out, _ = run_qt(ps.reshape(-1, 1), F(0.0, 1.0).reshape(1, -1), F(0.0, 1.0), True)
    one = np.float32(1.0)

    def averaged(x):  # forward gives x; the reversed table (-1, -0) gives -1 + (-x + 1)
        g = np.float32(-one + np.float32(np.float32(np.float32(0.0) - x) + one))
        return np.float32(np.float32(0.5) * np.float32(x - g))

    want = np.array([norm_ppf_central32(averaged(p)) for p in ps], np.float32)
    assert bits(out.ravel()).tolist() == bits(want).tolist()
    assert out.ravel()[ps == np.float32(0.5)].tolist() == [0.0] * int((ps == np.float32(0.5)).sum())


def test_norm_ppf_through_the_robust_factor():
    # op 73 divides by norm_ppf(hi) - norm_ppf(lo); with lo = 0.5 the divisor is norm_ppf(hi).
    levels = [0.02425, 0.97575, 1e-6, 0.999, 0.3, 0.75, 0.9]
    for hi in levels:
        arena = np.zeros(16, np.float32)
        arena[0] = 1.0
        arena[4:7] = (0.5, 0.0, hi)
        Program().op(73, 1, 0, 4).run(arena)
        assert abs(1.0 / float(arena[0]) - ND.inv_cdf(float(np.float32(hi)))) < ppf_tolerance(hi) * 1.01


# ------------------------------------------------------------------- ops 46, 47, 48, 73

def test_std_params_cases():
    var = F(0.0, 1e-40, 1e-12, 1e-11, -1.0, NAN, 4.0)
    mean = F(1e-40, -1e-40, 1.0, 2.0, 3.0, 4.0, 5.0)
    d = var.size
    arena = np.zeros(5 * d + 2 * d, np.float32)
    arena[d:2 * d] = mean
    arena[2 * d:3 * d] = var
    Program().op(46, d, 0, d, 5 * d, 6 * d).run(arena)
    assert bits(arena[5 * d:6 * d]).tolist() == bits(F(0.0, -0.0, 1, 2, 3, 4, 5)).tolist()
    s = arena[6 * d:]
    assert s[:3].tolist() == [1.0, 1.0, 1.0]
    assert abs(s[3] - 3.1622776e-6) < 1e-12
    assert np.isnan(s[4]) and np.isnan(s[5]) and s[6] == 2.0


def test_std_params_against_numpy(worker_counts):
    rng = np.random.default_rng(4)
    d = 300
    var = (rng.random(d) * 10).astype(np.float32)
    arena = np.zeros(7 * d, np.float32)
    arena[2 * d:3 * d] = var
    Program().op(46, d, 0, d, 5 * d, 6 * d).run(arena)
    np.testing.assert_allclose(arena[6 * d:], np.sqrt(var.astype(np.float64)), rtol=1e-7)


@pytest.mark.parametrize("code,row,want", [
    (0, F(1, -3, 4), F(0.125, -0.375, 0.5)),
    (1, F(3, -4, 0), F(0.6, -0.8, 0.0)),
    (2, F(NAN, 2, -4), F(NAN, 0.5, -1)),
    (7, F(NAN, 2, -4), F(NAN, 0.5, -1)),
    (1, F(NAN, 2, -4), F(NAN, NAN, NAN)),
    (0, F(0, -0.0, 1e-40), F(0, -0.0, 0.0)),
    (2, F(0, 0, 0), F(0, 0, 0)),
])
def test_normalize_cases(code, row, want):
    arena = np.zeros(8, np.float32)
    arena[:3] = row
    Program().op(47, 1, 0, 0, 3, code, 0).run(arena)  # in place
    np.testing.assert_array_equal(arena[:3], want)
    assert np.array_equal(np.signbit(arena[:3]), np.signbit(want))


@pytest.mark.parametrize("code", [0, 1, 2])
def test_normalize_against_numpy(code, worker_counts):
    rng = np.random.default_rng(code)
    N, d = 500, 9
    X = rng.standard_normal((N, d)).astype(np.float32)
    X[3] = 0
    arena = np.zeros(2 * N * d, np.float32)
    arena[:N * d] = X.ravel()
    Program().op(47, N, 0, 0, d, code, N * d).run(arena)
    X64 = X.astype(np.float64)
    norm = [np.abs(X64).sum(1), np.sqrt((X64 ** 2).sum(1)), np.abs(X64).max(1)][code]
    norm[norm == 0] = 1
    np.testing.assert_allclose(arena[N * d:].reshape(N, d), X64 / norm[:, None], rtol=2e-6, atol=1e-7)


def poly_terms(d, degree):
    from itertools import combinations_with_replacement
    terms = [()]
    for deg in range(1, degree + 1):
        terms += list(combinations_with_replacement(range(d), deg))
    return terms


def test_poly_degree_three_against_numpy(worker_counts):
    rng = np.random.default_rng(2)
    N, d = 200, 4
    X = rng.standard_normal((N, d)).astype(np.float32)
    terms = poly_terms(d, 3)
    offs = np.cumsum([0] + [len(t) for t in terms]).astype(np.float32)
    feats = np.array([f for t in terms for f in t], np.float32)
    m = len(terms)
    stride = d + 1
    arena = np.zeros(N * stride + len(offs) + len(feats) + N * m, np.float32)
    arena[:N * stride].reshape(N, stride)[:, :d] = X
    o_off = N * stride
    f_off = o_off + len(offs)
    out = f_off + len(feats)
    arena[o_off:f_off] = offs
    arena[f_off:out] = feats
    Program().op(48, N * m, 0, 0, stride, f_off, o_off, m, out).run(arena)
    got = arena[out:].reshape(N, m)
    X64 = X.astype(np.float64)
    want = np.stack([np.prod(X64[:, list(t)], axis=1) if t else np.ones(N) for t in terms], axis=1)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)
    # Left-to-right float32 products from 1.0, bit for bit.
    for j, t in enumerate(terms):
        acc = np.ones(N, np.float32)
        for f in t:
            acc = (acc * X[:, f]).astype(np.float32)
        assert bits(got[:, j]).tolist() == bits(acc).tolist()


def test_poly_cases():
    arena = np.zeros(32, np.float32)
    arena[0:2] = (3, 5)
    arena[4:9] = (0, 0, 1, 2, 4)
    arena[10:14] = (0, 1, 0, 1)
    Program().op(48, 4, 0, 0, 2, 10, 4, 4, 20).run(arena)
    assert arena[20:24].tolist() == [1, 3, 5, 15]
    arena[4:6] = (2.0, 2.9)
    Program().op(48, 1, 0, 0, 2, 10, 4, 1, 25).run(arena)
    assert arena[25] == 1.0


@pytest.mark.parametrize("lo,hi,scale,want", [
    (0.25, 0.75, 1.349, None),
    (0.5, 0.5, 2.0, INF),
    (0.5, 0.5, 0.0, NAN),
])
def test_robust_uv_cases(lo, hi, scale, want):
    arena = np.zeros(8, np.float32)
    arena[0] = scale
    arena[4], arena[5], arena[6] = lo, NAN, hi  # the middle level is never read
    Program().op(73, 1, 0, 4).run(arena)
    if want is None:
        assert abs(arena[0] - 1.349 / (ND.inv_cdf(hi) - ND.inv_cdf(lo))) < 1e-6
    else:
        np.testing.assert_array_equal(arena[0], np.float32(want))


# ---------------------------------------------------------------------------- splines

def knots_program(base, c, d, k, uniform, periodic, stats):
    """Arena: base knots (d × c) at 0, stats (5 × d) at s0, extended knots at t0."""
    s0 = base.size
    t0 = s0 + 5 * d
    arena = np.zeros(t0 + d * (c + 2 * k), np.float32)
    arena[:base.size] = base.ravel()
    arena[s0:t0] = stats.ravel()
    Program().op(49, d, 0, c, d, k, t0, int(uniform), s0, int(periodic)).run(arena)
    return arena[:base.size].reshape(d, c), arena[t0:].reshape(d, c + 2 * k)


def test_knot_rows():
    stats = np.zeros((5, 1), np.float32)
    stats[3, 0], stats[4, 0] = 0.0, 1.0
    base, T = knots_program(np.zeros(5, np.float32), 5, 1, 3, True, False, stats)
    assert base[0].tolist() == [0, 0.25, 0.5, 0.75, 1]
    assert T[0].tolist() == [-0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75]
    _, Tp = knots_program(np.zeros(5, np.float32), 5, 1, 3, True, True, stats)
    assert Tp[0].tolist() == T[0].tolist()
    b = F(0, 0.1, 0.5, 1)
    _, Tp = knots_program(b, 4, 1, 2, False, True, stats)
    np.testing.assert_allclose(Tp[0], [-0.9, -0.5, 0, 0.1, 0.5, 1, 1.1, 1.5], atol=1e-7)
    _, Tn = knots_program(b, 4, 1, 2, False, False, stats)
    np.testing.assert_allclose(Tn[0], [-0.2, -0.1, 0, 0.1, 0.5, 1, 1.5, 2], atol=1e-7)


def bsplvb64(t, left, k, x):
    b = [1.0] + [0.0] * k
    R = [0.0] * (k + 1)
    L = [0.0] * (k + 1)
    for j in range(1, k + 1):
        R[j] = t[left + j] - x
        L[j] = x - t[left + 1 - j]
        saved = 0.0
        for r in range(j):
            den = R[r + 1] + L[j - r]
            term = 0.0 if den == 0 else b[r] / den
            b[r] = saved + term * R[r + 1]
            saved = term * L[j - r]
        b[j] = saved
    return b


def basis64(t, c, k, x):
    """All n = c + k - 1 spline values at x by the Cox–de Boor recursion (last interval closed)."""
    n = len(t) - k - 1
    hi = t[k + c - 1]

    def N(j, deg, x):
        if deg == 0:
            if x == hi:  # the base interval's right end belongs to the last interval
                return 1.0 if t[j] < x <= t[j + 1] else 0.0
            return 1.0 if t[j] <= x < t[j + 1] else 0.0
        v = 0.0
        if t[j + deg] != t[j]:
            v += (x - t[j]) / (t[j + deg] - t[j]) * N(j, deg - 1, x)
        if t[j + deg + 1] != t[j + 1]:
            v += (t[j + deg + 1] - x) / (t[j + deg + 1] - t[j + 1]) * N(j + 1, deg - 1, x)
        return v

    return np.array([N(j, k, x) for j in range(n)])


def deriv64(t, c, k, x):
    n = len(t) - k - 1
    if k == 0:
        return np.zeros(n)
    lower = basis64(t, c + 1, k - 1, x)  # degree k-1 on the same row: one more spline
    out = np.zeros(n)
    for j in range(n):
        a = lower[j] / (t[j + k] - t[j]) if t[j + k] != t[j] else 0.0
        b = lower[j + 1] / (t[j + k + 1] - t[j + 1]) if t[j + k + 1] != t[j + 1] else 0.0
        out[j] = k * (a - b)
    return out


def spline_ref(T, c, k, x, mode, bias):
    t = T.astype(np.float64)
    lo, hi = t[k], t[k + c - 1]
    if mode == 3:
        ns = c - 1
        P = hi - lo
        w = lo + np.fmod(x - lo, P)
        if w < lo:
            w += P
        full = basis64(t, c, k, w)
        vals = np.zeros(ns)
        for j, v in enumerate(full):
            vals[j % ns] += v
    else:
        ns = c + k - 1
        if lo <= x <= hi:
            vals = basis64(t, c, k, x)
        elif mode == 1:
            # the end interval's polynomial continued
            left = k if x < lo else c + k - 2
            b = bsplvb64(t, left, k, x)
            vals = np.zeros(ns)
            vals[left - k:left + 1] = b
        else:
            xb = lo if x < lo else hi
            f = basis64(t, c, k, xb)
            if mode == 0:
                keep = np.arange(ns) < k if x < lo else np.arange(ns) >= ns - k
                vals = np.where(keep, f, 0.0)
            else:
                KK = k if k >= 2 else k + 1
                keep = np.arange(ns) < KK if x < lo else np.arange(ns) >= ns - KK
                vals = np.where(keep, f + (x - xb) * deriv64(t, c, k, xb), 0.0)
    return vals if bias else vals[:-1]


@pytest.mark.parametrize("k", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("mode", [0, 1, 2, 3])
@pytest.mark.parametrize("bias", [1, 0])
def test_splines_against_float64(k, mode, bias, worker_counts):
    rng = np.random.default_rng(k * 10 + mode)
    c, d, N = 7, 2, 60
    periodic = mode == 3
    stats = np.zeros((5, d), np.float32)
    stats[3] = (-1.0, 0.0)
    stats[4] = (2.0, 5.0)
    base = np.zeros((d, c), np.float32)
    base[1] = np.sort(rng.random(c)).astype(np.float32) * 5
    base[1, 0], base[1, -1] = 0.0, 5.0
    # column 0 uniform from the statistics, column 1 given (uniform flag applies to all, so two runs)
    _, T0 = knots_program(base[:1], c, 1, k, True, periodic, stats[:, :1])
    _, T1 = knots_program(base[1:], c, 1, k, False, periodic, stats[:, 1:])
    T = np.concatenate([T0, T1])
    X = np.stack([rng.uniform(-2.5, 3.5, N), rng.uniform(-2, 7, N)], axis=1).astype(np.float32)
    X[0] = (-1.0, 0.0)
    X[1] = (2.0, 5.0)
    X[2, 0] = np.nan
    ns = c - 1 if periodic else c + k - 1
    h = ns if bias else ns - 1
    stride = d * h + 1
    t0 = X.size
    out = t0 + T.size
    arena = np.zeros(out + N * stride, np.float32)
    arena[:X.size] = X.ravel()
    arena[t0:out] = T.ravel()
    arena[out + 2 * stride:out + 2 * stride + h] = 7.0  # the NaN's cells keep what they held
    Program().op(50, X.size, 0, 0, d, t0, c, k, mode, stride, bias, out).run(arena)
    got = arena[out:].reshape(N, stride)
    for r in range(N):
        for col in range(d):
            cells = got[r, col * h:(col + 1) * h]
            if np.isnan(X[r, col]):
                assert cells.tolist() == [7.0] * h
                continue
            want = spline_ref(T[col], c, k, float(X[r, col]), mode, bias)
            scale = max(1.0, np.abs(want).max())
            assert np.abs(cells - want).max() <= 1e-5 * scale, (r, col, cells, want)
        assert got[r, -1] == 0


def test_spline_cases():
    # degree 0 and 1 on knots 0, 1, 2, 3 (c = 4)
    T0 = F(0, 1, 2, 3)
    T1 = F(-1, 0, 1, 2, 3, 4)

    def run(T, k, mode, x, bias=1, h=None):
        c = 4
        ns = c - 1 if mode == 3 else c + k - 1
        h = ns if bias else ns - 1
        arena = np.zeros(64, np.float32)
        arena[0] = x
        arena[8:8 + T.size] = T
        Program().op(50, 1, 0, 0, 1, 8, c, k, mode, h, bias, 32).run(arena)
        return arena[32:32 + h].tolist()

    assert run(T0, 0, 2, 3.0) == [0, 0, 1]          # xmax falls in the last interval
    assert run(T0, 0, 0, -1.0) == [0, 0, 0]         # constant writes nothing outside for degree 0
    assert run(T0, 0, 2, -1.0) == [1, 0, 0]         # linear: the first spline, slope 0
    assert run(T0, 0, 2, 9.0) == [0, 0, 1]
    assert run(T0, 0, 2, 9.0, bias=0) == [0, 0]
    assert run(T1, 1, 2, -0.5) == pytest.approx([1.5, -0.5, 0, 0], abs=1e-7)
    assert run(T1, 1, 3, 0.5 + 2 * 3) == pytest.approx([0.5, 0.5, 0], abs=1e-7)
    v = run(T1, 1, 3, INF)
    assert np.isnan(v[0]) and np.isnan(v[1])


@pytest.mark.parametrize("k", [8, 9, -1])
def test_spline_degree_outside_range_is_refused_before_anything_runs(k):
    arena = np.arange(64, dtype=np.float32)
    before = arena.copy()
    p = Program().op(10, 4, 0, 10).op(50, 4, 0, 0, 1, 8, 4, k, 0, 3, 1, 32)
    with pytest.raises(Exception) as e:
        p.run(arena)
    assert str(e.value) == f"x_prep: op 50 needs a spline degree in [0, 7], got {k}"
    assert bits(arena).tolist() == bits(before).tolist()


def test_transform_bits_do_not_depend_on_workers(monkeypatch):
    rng = np.random.default_rng(9)
    N, d, m = 3000, 4, 33
    X = rng.standard_normal((N, d)).astype(np.float32)
    Q, refs = fitted_quantiles(X, m)
    arena0, (q0, r0, o0, v0) = qt_layout(X, Q, refs)
    T = np.tile(np.linspace(-1.5, 1.5, 7 + 6).astype(np.float32), (d, 1))
    t0 = arena0.size
    s0 = t0 + T.size
    arena0 = np.concatenate([arena0, T.ravel(), np.zeros(N * d * 9 + N * d, np.float32)])

    def run():
        arena = arena0.copy()
        Program().op(43, N * d, 0, 0, d, q0, m, r0, 1, o0).op(74, N * d, o0, 0, d, q0, m, r0, 1, v0) \
            .op(50, N * d, 0, 0, d, t0, 7, 3, 2, d * 9, 1, s0).op(47, N, 0, 0, d, 1, s0 + N * d * 9).run(arena)
        return arena.view(np.uint32).copy()

    results = results_per_worker_count(monkeypatch, run)
    assert all((r == results[0]).all() for r in results[1:])


def test_module_is_importable():
    assert fz.x_prep_run
