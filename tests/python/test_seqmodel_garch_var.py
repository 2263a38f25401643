"""deruzo_seqmodel's GARCH and VAR entries through the module."""
import numpy as np
import pytest

import deruzo_seqmodel as m
from garch_reference import Garch, nelder_mead, simulate

SENT = np.float32(-7.25)


def A(a):
    return a.ctypes.data


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


def garch(y, h, p, o, q, mean, extra=()):
    y = np.ascontiguousarray(np.atleast_2d(y), np.float32)
    B, n = y.shape
    params = np.full((B, p + o + q + 2), SENT, np.float32)
    info = np.full((B, 4), SENT, np.float32)
    sigma = np.full((B, n), SENT, np.float32)
    fc = np.full((B, h), SENT, np.float32)
    assert m.garch([A(y), A(params), A(info), A(sigma), A(fc)], [B, n, h, p, o, q, mean, *extra]) == B
    return params, info, sigma, fc


def vector(params, mean):
    return params[1:] if not mean else params


GARCH_CASES = [
    # (p, o, q), true (omega, alpha, gamma, beta), n, mean
    ((1, 0, 1), (0.05, [0.08], [], [0.9]), 1500, 1),
    ((1, 0, 1), (0.1, [0.15], [], [0.8]), 1000, 0),
    ((1, 1, 1), (0.05, [0.05], [0.1], [0.85]), 2500, 1),
    ((2, 0, 0), (0.4, [0.3, 0.2], [], []), 1200, 0),
]


@pytest.mark.parametrize("orders,truth,n,mean", GARCH_CASES)
def test_garch_matches_float64_at_its_estimate(orders, truth, n, mean):
    p, o, q = orders
    rng = np.random.default_rng(n + p)
    y = simulate(rng, n, *truth, mu=0.3 if mean else 0.0)
    h = 5
    params, info, sigma, fc = garch(y, h, p, o, q, mean)
    assert info[0, 2] == 0 and info[0, 3] == 0 and 2 <= info[0, 1] <= 4002
    ref = Garch(y, p, o, q, mean)
    x = vector(params[0].astype(np.float64), mean)
    if not mean:
        assert params[0, 0] == 0 and not np.signbit(params[0, 0])
    nll = ref.nll(x)
    assert abs(-info[0, 0] - nll) <= 1e-5 * abs(nll)
    s64, f64 = ref.forecast(x, h)
    np.testing.assert_allclose(sigma[0], s64, rtol=1e-5)
    np.testing.assert_allclose(fc[0], f64, rtol=1e-5)
    # The fitted parameters are near the truth.
    assert abs(params[0, 1] - truth[0]) < 0.5 * truth[0] + 0.05


@pytest.mark.parametrize("orders,truth,n,mean", [GARCH_CASES[1], GARCH_CASES[3]])
def test_garch_likelihood_reaches_a_float64_optimum(orders, truth, n, mean):
    p, o, q = orders
    y = simulate(np.random.default_rng(n + p), n, *truth)
    params, info, _, _ = garch(y, 1, p, o, q, mean)
    ref = Garch(y, p, o, q, mean)
    lo, up = ref.box()
    x_opt, f_opt = nelder_mead(ref.objective, ref.grid_start(), lo, up, limit=3000)
    assert abs(-info[0, 0] - f_opt) <= 1e-4 * abs(f_opt)


def test_garch_extra_integers_change_nothing_and_rows_are_independent():
    rng = np.random.default_rng(4)
    ys = np.stack([simulate(rng, 300, 0.1, [0.1], [], [0.8]) for _ in range(3)])
    base = garch(ys, 4, 1, 0, 1, 1)
    with_extra = garch(ys, 4, 1, 0, 1, 1, extra=(7, -123456))
    one = garch(ys[1:2], 4, 1, 0, 1, 1)
    for a, b, c in zip(base, with_extra, one):
        assert np.array_equal(a.view(np.uint32), b.view(np.uint32))
        assert np.array_equal(a[1].view(np.uint32), c[0].view(np.uint32))


def test_garch_constant_series_and_one_asymmetric_term():
    params, info, sigma, fc = garch(np.full(12, 2.5, np.float32), 3, 0, 1, 0, 1)
    assert np.all(np.isfinite(fc)) and info[0, 3] == 0
    y = simulate(np.random.default_rng(1), 400, 0.2, [], [0.3], [])
    params, info, sigma, fc = garch(y, 2, 0, 1, 0, 0)
    g = Garch(y, 0, 1, 0, 0)
    _, f64 = g.forecast(params[0, 1:].astype(np.float64), 2)
    np.testing.assert_allclose(fc[0], f64, rtol=1e-5)


GARCH_REFUSALS = [
    ([1, 9, 1, 1, 0, 1, 1], "garch: B >= 1, n >= 10, h >= 1, p + o + q >= 1 and at most 8 parameters"),
    ([0, 20, 1, 1, 0, 1, 1], "garch: B >= 1, n >= 10, h >= 1, p + o + q >= 1 and at most 8 parameters"),
    ([1, 20, 0, 1, 0, 1, 1], "garch: B >= 1, n >= 10, h >= 1, p + o + q >= 1 and at most 8 parameters"),
    ([1, 20, 1, 0, 0, 0, 1], "garch: B >= 1, n >= 10, h >= 1, p + o + q >= 1 and at most 8 parameters"),
    ([1, 20, 1, -1, 1, 1, 1], "garch: B >= 1, n >= 10, h >= 1, p + o + q >= 1 and at most 8 parameters"),
    ([1, 20, 1, 3, 2, 2, 1], "garch: B >= 1, n >= 10, h >= 1, p + o + q >= 1 and at most 8 parameters"),
    ([1, 20, 2 ** 62, 1, 0, 1, 1], "garch: size product overflows int64"),
    ([2 ** 40, 2 ** 40, 1, 1, 0, 1, 1], "garch: size product overflows int64"),
    ([1, 20, 1, 1, 0, 1], "garch: requires 5 addresses and 7 (or 9) integer parameters"),
    ([1, 20, 1, 1, 0, 1, 1, 1], "garch: requires 5 addresses and 7 (or 9) integer parameters"),
]


@pytest.mark.parametrize("ints,text", GARCH_REFUSALS)
def test_garch_refusals(ints, text):
    y = np.ones(20, np.float32)
    outs = [np.full(40, SENT, np.float32) for _ in range(4)]
    assert raises(m.garch, [A(y)] + [A(o) for o in outs], ints) == text
    assert all(np.all(o == SENT) for o in outs)


def test_garch_parameter_limit_and_null_outputs():
    y = simulate(np.random.default_rng(2), 30, 0.1, [0.1], [], [0.8])
    outs = [np.full(40, SENT, np.float32) for _ in range(4)]
    addrs = [A(y)] + [A(o) for o in outs]
    # Seven terms: refused with a mean (nine parameters), accepted without (eight).
    assert raises(m.garch, addrs, [1, 30, 1, 3, 2, 2, 1]).startswith("garch: B >= 1")
    assert m.garch(addrs, [1, 30, 1, 3, 2, 2, 0]) == 1
    for k, name in enumerate(("params", "info", "sigma", "forecast")):
        outs = [np.full(40, SENT, np.float32) for _ in range(4)]
        a = [A(y)] + [A(o) for o in outs]
        a[1 + k] = 0
        assert raises(m.garch, a, [1, 30, 1, 1, 0, 1, 1]) == "sequence: null float32 buffer for " + name
        assert all(np.all(o == SENT) for o in outs)
    assert raises(m.garch, [0] + addrs[1:], [1, 30, 1, 1, 0, 1, 1]) == "sequence: null float32 buffer for y"


# ------------------------------------------------------------------------------ VAR


def var_fit(y, p, kt):
    y = np.ascontiguousarray(y, np.float32)
    n, K = y.shape
    D = kt + K * p
    coef = np.full((D, K), SENT, np.float32)
    su = np.full((K, K), SENT, np.float32)
    res = np.full((n - p, K), SENT, np.float32)
    st = m.var_fit([A(y), A(coef), A(su), A(res)], [n, K, p, kt])
    return st, coef, su, res


def var_design(y, p, kt):
    n, K = y.shape
    rows = [([1.0] if kt else []) + [y[t - l, j] for l in range(1, p + 1) for j in range(K)] for t in range(p, n)]
    return np.array(rows, np.float64), y[p:].astype(np.float64)


def simulate_var(rng, n, K, p):
    coefs = [0.4 / (l + 1) * (np.eye(K) + 0.1 * rng.standard_normal((K, K))) for l in range(p)]
    y = np.zeros((n + 50, K))
    for t in range(p, n + 50):
        y[t] = 0.5 + sum(c @ y[t - l - 1] for l, c in enumerate(coefs)) + rng.standard_normal(K)
    return y[50:].astype(np.float32)


@pytest.mark.parametrize("kt", [0, 1])
@pytest.mark.parametrize("col_scale", [1.0, 0.75, 1e6])
def test_var_fit_matches_lstsq(kt, col_scale):
    rng = np.random.default_rng(kt)
    y = simulate_var(rng, 500, 3, 2)
    y[:, 1] *= np.float32(col_scale / np.abs(y[:, 1]).max())
    st, coef, su, res = var_fit(y, 2, kt)
    assert st == 0
    X, Y = var_design(y, 2, kt)
    B, *_ = np.linalg.lstsq(X, Y, rcond=None)
    R = Y - X @ B
    df = len(Y) - X.shape[1]
    # Each coefficient against the largest of its regressor's row (rows differ in scale by
    # the column magnitudes).
    assert np.all(np.abs(coef - B) <= 1e-4 * np.abs(B).max(axis=1, keepdims=True))
    np.testing.assert_allclose(su, R.T @ R / df, rtol=1e-4, atol=1e-6 * np.abs(R.T @ R / df).max())
    np.testing.assert_allclose(res, R, rtol=0, atol=1e-4 * np.abs(R).max())


def test_var_fit_singular_design_returns_the_pivot():
    rng = np.random.default_rng(5)
    y = simulate_var(rng, 60, 3, 1)
    y[:, 2] = 0
    st, coef, su, res = var_fit(y, 1, 1)
    assert st == 4  # constant, then variables 0, 1, 2: the zero column is regressor 4
    assert np.all(coef == SENT) and np.all(su == SENT) and np.all(res == SENT)


def test_var_forecast_matches_the_recursion():
    rng = np.random.default_rng(8)
    for K, p, kt, h in ((3, 2, 1, 7), (1, 1, 1, 4), (2, 3, 0, 1)):
        D = kt + K * p
        B = (0.3 * rng.standard_normal((D, K))).astype(np.float32)
        hist = rng.standard_normal((p, K)).astype(np.float32)
        out = np.full((h, K), SENT, np.float32)
        assert m.var_forecast([A(hist), A(B), A(out)], [K, p, kt, h]) == h * K
        seq = [row.astype(np.float64) for row in hist]
        for _ in range(h):
            z = B[0].astype(np.float64) if kt else np.zeros(K)
            for l in range(1, p + 1):
                z = z + seq[-l] @ B[kt + K * (l - 1):kt + K * l].astype(np.float64)
            seq.append(z)
        np.testing.assert_allclose(out, np.array(seq[p:]), rtol=1e-6, atol=1e-6)


VAR_REFUSALS = [
    (m.var_fit, [100, 0, 1, 0], "var_fit: K >= 1, p >= 1 and k_trend 0 or 1"),
    (m.var_fit, [100, 2, 0, 0], "var_fit: K >= 1, p >= 1 and k_trend 0 or 1"),
    (m.var_fit, [100, 2, 1, -1], "var_fit: K >= 1, p >= 1 and k_trend 0 or 1"),
    (m.var_fit, [100, 2, 1, 2], "var_fit: K >= 1, p >= 1 and k_trend 0 or 1"),
    (m.var_fit, [4, 2, 1, 1], "var_fit: too few observations for the lag order (need n - p > k_trend + K p)"),
    (m.var_fit, [2 ** 62, 2 ** 40, 1, 1], "var_fit: size product overflows int64"),
    (m.var_fit, [2 ** 62, 2 ** 61, 2 ** 61, 1], "var_fit: too few observations for the lag order (need n - p > k_trend + K p)"),
    (m.var_fit, [100, 2, 1], "var_fit: requires 4 addresses and 4 integer parameters"),
    (m.var_forecast, [2, 1, 2, 3], "var_forecast: K, p, h >= 1 and k_trend 0 or 1"),
    (m.var_forecast, [2, 1, 0, 0], "var_forecast: K, p, h >= 1 and k_trend 0 or 1"),
    (m.var_forecast, [2 ** 40, 2 ** 40, 0, 1], "var_forecast: size product overflows int64"),
    (m.var_forecast, [2, 1, 0], "var_forecast: requires 3 addresses and 4 integer parameters"),
]


@pytest.mark.parametrize("fn,ints,text", VAR_REFUSALS)
def test_var_refusals(fn, ints, text):
    bufs = [np.full(64, SENT, np.float32) for _ in range(4)]
    addrs = [A(b) for b in bufs][: 4 if fn is m.var_fit else 3]
    assert raises(fn, addrs, ints) == text
    assert all(np.all(b == SENT) for b in bufs)


def test_var_df_edge_and_nulls():
    y = simulate_var(np.random.default_rng(3), 8, 2, 1)
    # n - p = 7, k_trend + K p = 3: df 4; n = 5 gives df 1 (accepted).
    st, *_ = var_fit(y[:5], 1, 1)
    assert st in (0, 1, 2, 3)
    bufs = [np.full(64, SENT, np.float32) for _ in range(4)]
    addrs = [A(y)] + [A(b) for b in bufs[:3]]
    assert raises(m.var_fit, addrs, [4, 2, 1, 1]).startswith("var_fit: too few")
    for k, name in ((1, "params"), (2, "sigma_u"), (3, "resid")):
        a = list(addrs)
        a[k] = 0
        assert raises(m.var_fit, a, [8, 2, 1, 1]) == "sequence: null float32 buffer for " + name
        assert all(np.all(b == SENT) for b in bufs)
    assert raises(m.var_fit, [0] + addrs[1:], [8, 2, 1, 1]) == "sequence: null float32 buffer for y"
    assert raises(m.var_forecast, [A(y), A(bufs[0]), 0], [2, 1, 1, 2]) == "sequence: null float32 buffer for out"


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_bits_do_not_depend_on_worker_count(monkeypatch, threads):
    rng = np.random.default_rng(12)
    ys = np.stack([simulate(rng, 200, 0.1, [0.1], [0.05], [0.8]) for _ in range(8)])
    yv = simulate_var(rng, 400, 64, 1)
    # 1299 design rows of 64 columns: three row blocks of the design build.
    yb = simulate_var(rng, 1300, 64, 1)
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    got = list(garch(ys, 3, 1, 1, 1, 1)) + list(var_fit(yv, 1, 1)[1:]) + list(var_fit(yb, 1, 0)[1:])
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    want = list(garch(ys, 3, 1, 1, 1, 1)) + list(var_fit(yv, 1, 1)[1:]) + list(var_fit(yb, 1, 0)[1:])
    for g, w in zip(got, want):
        assert np.array_equal(g.view(np.uint32), w.view(np.uint32))
