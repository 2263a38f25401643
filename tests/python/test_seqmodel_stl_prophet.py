"""deruzo_seqmodel's STL decomposition and Prophet-style entries through the module."""
import math

import numpy as np
import pytest

import deruzo_seqmodel as m
from stl_prophet_reference import prophet_objective, prophet_optimum_smooth, stl as stl_ref, trend_rows

SENT = np.float32(-7.25)


def A(a):
    return a.ctypes.data


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


# ---------------------------------------------------------------- STL


def seasonal_series(rng, n, period, outliers=False):
    t = np.arange(n)
    y = 0.02 * t + 3 * np.sin(2 * np.pi * t / period) + np.cos(4 * np.pi * t / period) + 0.3 * rng.standard_normal(n)
    if outliers:
        y[rng.choice(n, 5, replace=False)] += 25
    return y.astype(np.float32)


def run_stl(y, period, sw, tw, lw, deg=0, jumps=(1, 1, 1), inner=2, outer=0):
    y = np.ascontiguousarray(y, np.float32)
    S, N = y.shape
    outs = [np.full((S, N), SENT, np.float32) for _ in range(4)]
    got = m.stl([A(y)] + [A(o) for o in outs], [S, N, period, sw, tw, lw, deg, *jumps, inner, outer])
    assert got == S * N
    return outs


STL_CASES = [
    # period, n, sw, tw, lw, degree bits, jumps, inner, outer, outliers
    (7, 140, 7, 11, 9, 0, (1, 1, 1), 2, 0, False),
    (12, 144, 13, 21, 13, 7, (1, 1, 1), 2, 2, True),
    (24, 240, 9, 37, 25, 5, (2, 4, 3), 1, 3, True),
    (12, 100, 7, 15, 13, 2, (3, 200, 1), 2, 1, False),  # trend jump past n - 1
    (7, 7, 3, 9, 9, 7, (1, 1, 1), 1, 1, False),          # N = period, windows past n
]


@pytest.mark.parametrize("period,n,sw,tw,lw,deg,jumps,inner,outer,outliers", STL_CASES)
def test_stl_matches_float64(period, n, sw, tw, lw, deg, jumps, inner, outer, outliers):
    rng = np.random.default_rng(period * n)
    y = np.stack([seasonal_series(rng, n, period, outliers) for _ in range(2)])
    seas, trend, w, rem = run_stl(y, period, sw, tw, lw, deg, jumps, inner, outer)
    for s in range(2):
        ref = stl_ref(y[s].astype(np.float64), period, sw, tw, lw, deg, jumps, inner, outer)
        scale = np.abs(y[s]).max()
        for got, want in zip((seas[s], trend[s], rem[s]), (ref[0], ref[1], ref[3])):
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-4 * scale)
        np.testing.assert_allclose(w[s], ref[2], rtol=0, atol=2e-4)
        # The remainder is what the two components leave, in float32.
        assert np.array_equal(rem[s], (y[s] - seas[s]) - trend[s])
    if outer == 0:
        assert np.all(w == 1)


def test_stl_exact_fit_keeps_unit_weights():
    # A pure period-4 pattern is fitted exactly: every |r| is 0, so weights stay 1.
    y = np.tile(np.array([1, -1, 2, -2], np.float32), 10)[None, :]
    seas, trend, w, rem = run_stl(y, 4, 5, 7, 5, 0, (1, 1, 1), 1, 2)
    assert np.all(w == 1)


STL_REFUSALS = [
    ([0, 5, 2, 3, 5, 5, 0, 1, 1, 1, 1, 0], "stl: at least one series of at least one observation"),
    ([1, 0, 2, 3, 5, 5, 0, 1, 1, 1, 1, 0], "stl: at least one series of at least one observation"),
    ([1, 5, 1, 3, 5, 5, 0, 1, 1, 1, 1, 0], "stl: period must be a positive integer >= 2"),
    ([1, 3, 4, 3, 5, 5, 0, 1, 1, 1, 1, 0], "stl: N must be at least the period"),
    ([1, 9, 2, 4, 5, 5, 0, 1, 1, 1, 1, 0], "stl: seasonal, trend and low_pass must be odd integers >= 3"),
    ([1, 9, 2, 3, 5, 1, 0, 1, 1, 1, 1, 0], "stl: seasonal, trend and low_pass must be odd integers >= 3"),
    ([1, 9, 5, 3, 5, 7, 0, 1, 1, 1, 1, 0], "stl: trend and low_pass must exceed the period"),
    ([1, 9, 5, 3, 7, 5, 0, 1, 1, 1, 1, 0], "stl: trend and low_pass must exceed the period"),
    ([1, 9, 2, 3, 5, 5, 8, 1, 1, 1, 1, 0], "stl: every degree must be 0 or 1"),
    ([1, 9, 2, 3, 5, 5, -1, 1, 1, 1, 1, 0], "stl: every degree must be 0 or 1"),
    ([1, 9, 2, 3, 5, 5, 0, 1, 0, 1, 1, 0], "stl: every jump must be a positive integer"),
    ([1, 9, 2, 3, 5, 5, 0, 1, 1, 1, 0, 0], "stl: inner_iter must be >= 1 and outer_iter >= 0"),
    ([1, 9, 2, 3, 5, 5, 0, 1, 1, 1, 1, -1], "stl: inner_iter must be >= 1 and outer_iter >= 0"),
    ([2 ** 40, 2 ** 40, 2, 3, 5, 5, 0, 1, 1, 1, 1, 0], "stl: size product overflows int64"),
    ([1, 9, 2, 3, 5, 5, 0, 1, 1, 1, 1], "stl: requires 5 addresses and 12 integer parameters"),
]


@pytest.mark.parametrize("ints,text", STL_REFUSALS)
def test_stl_refusals_write_nothing(ints, text):
    y = np.ones(9, np.float32)
    outs = [np.full(9, SENT, np.float32) for _ in range(4)]
    assert raises(m.stl, [A(y)] + [A(o) for o in outs], ints) == text
    assert all(np.all(o == SENT) for o in outs)


# Series shorter than the period leave phases without an observation, so nothing defines
# their outputs: refused (a kept mend), before any output is written.
@pytest.mark.parametrize("S,N,period", [(1, 1, 2), (2, 6, 7), (1, 11, 12)])
def test_stl_series_shorter_than_the_period(S, N, period):
    y = np.ones(S * N, np.float32)
    outs = [np.full(S * N, SENT, np.float32) for _ in range(4)]
    ints = [S, N, period, 3, period + 1 + period % 2, period + 1 + period % 2, 0, 1, 1, 1, 1, 0]
    assert raises(m.stl, [A(y)] + [A(o) for o in outs], ints) == "stl: N must be at least the period"
    assert all(np.all(o == SENT) for o in outs)


def test_stl_null_addresses():
    y = np.ones(9, np.float32)
    outs = [np.full(9, SENT, np.float32) for _ in range(4)]
    ints = [1, 9, 2, 3, 5, 5, 0, 1, 1, 1, 1, 0]
    assert raises(m.stl, [0] + [A(o) for o in outs], ints) == "sequence: null float32 buffer for y"
    # A null last output is refused before any output is written.
    assert raises(m.stl, [A(y)] + [A(o) for o in outs[:3]] + [0], ints) == "sequence: null float32 buffer for output"
    assert all(np.all(o == SENT) for o in outs)
    assert raises(m.stl, [A(y)], ints, 1).startswith("TypeError: <dizu function>() takes 2 positional")


# ---------------------------------------------------------------- days and changepoints


def days_call(src, kind, n=None):
    n = len(src) if n is None else n
    days = np.full(max(n, 1), -1.0)
    info = np.full(3, -1.0)
    st = m.prophet_days([A(src), A(days), A(info)], [n, kind])
    return st, days, info


DAY_CASES = [
    ([5.0], 0, 0, 0.0),
    ([1.0, 2.0, 2.0, 4.0], 0, 0, 0.0),
    ([1.0, 3.0, 6.0, 7.5], 0, 0, 1.5),
    ([2.0, 1.0, 3.0], 2, None, 0.0),
    ([1.0, 3.0, 4.0, 2.0, 9.0], 2, None, 1.0),
    ([1.0, 0.0, np.nan], 1, None, 0.0),
]


@pytest.mark.parametrize("vals,status,_,spacing", [(v, s, None, sp) for v, s, _, sp in DAY_CASES])
def test_prophet_days_status_and_spacing(vals, status, _, spacing):
    src = np.array(vals)
    st, days, info = days_call(src, 0)
    assert st == status
    assert np.array_equal(days.view(np.uint64), src.view(np.uint64))
    assert info[0] == status and info[2] == spacing
    assert info[1] == src[-1] - src[0] or (np.isnan(info[1]) and np.isnan(src[-1] - src[0]))


def test_prophet_days_from_nanoseconds():
    ts = np.array([0, 86_400_000_000_000, 3 * 86_400_000_000_000 + 43_200_000_000_000, -86_400_000_000_000 // 2],
                  np.int64)
    st, days, info = days_call(ts, 1)
    assert list(days) == [0.0, 1.0, 3.5, -0.5] and st == 2


def test_prophet_days_refusals():
    src = np.zeros(2)
    d = np.zeros(2)
    i = np.zeros(3)
    assert raises(m.prophet_days, [A(src), A(d)], [2, 0]) == "prophet_days: requires 3 addresses and 2 integer parameters"
    assert raises(m.prophet_days, [A(src), A(d), A(i)], [0, 0]) == "prophet_days: N >= 1"
    assert raises(m.prophet_days, [A(src), 0, A(i)], [2, 0]) == "prophet_prep: null buffer for days"
    assert raises(m.prophet_days, [A(src), A(d), 0], [2, 0]) == "prophet_prep: null buffer for info"
    assert raises(m.prophet_days, [A(src), A(d), A(i)], [2, 2]) == "prophet_days: kind must be 0 or 1"
    for kind in (0, 1):
        assert raises(m.prophet_days, [0, A(d), A(i)], [2, kind]) == "prophet_prep: null buffer for t"
    assert raises(m.prophet_days, [A(src), A(d), A(i)], [2 ** 61, 0]) == "prophet_days: size product overflows int64"


def changepoints(days, K, hist, S, start=0.0, scale=1.0, user=None, n=None):
    days = np.asarray(days, np.float64)
    user = np.zeros(1) if user is None else np.asarray(user, np.float64)
    out = np.full(max(S, K, 1) + 1, SENT, np.float32)
    got = m.prophet_changepoints([A(days), A(user), A(out)], [len(days) if n is None else n, K, hist, S], [start, scale])
    return got, out


def test_prophet_changepoints_placement():
    days = np.arange(100.0, 111.0)  # 11 days
    got, out = changepoints(days, -1, 11, 4, start=100.0, scale=10.0)
    assert got == 4
    assert list(out[:4]) == [np.float32(i / 10.0) for i in (2, 5, 8, 10)] and out[4] == SENT
    got, out = changepoints(days, -1, 1, 3, start=100.0, scale=10.0)
    assert got == 3 and np.all(out[:3] == 0)
    for K, S in ((0, 5), (-1, 0), (-1, -3)):
        got, out = changepoints(days, K, 99, S)
        assert got == 1 and out[0] == 0 and out[1] == SENT
    got, out = changepoints(days, 3, 0, 0, start=100.0, scale=4.0, user=[110.0, 100.0, 104.5])
    assert got == 3 and list(out[:3]) == [0.0, np.float32(4.5 / 4), np.float32(10 / 4)]
    for user in ([99.9], [np.nan, 105.0], [110.5]):
        got, out = changepoints(days, len(user), 0, 0, user=user)
        assert got == -1 and np.all(out == SENT)


def test_prophet_changepoints_refusals():
    days = np.arange(5.0)
    out = np.full(2, SENT, np.float32)
    u = np.zeros(1)
    f = m.prophet_changepoints
    assert raises(f, [A(days), A(u)], [5, 1, 1, 1], [0.0, 1.0]).startswith("prophet_changepoints: requires 3 addresses")
    assert raises(f, [0, A(u), A(out)], [5, 1, 1, 1], [0.0, 1.0]) == "prophet_prep: null buffer for days"
    assert raises(f, [A(days), A(u), 0], [5, 1, 1, 1], [0.0, 1.0]) == "prophet_prep: null buffer for changepoints"
    assert raises(f, [A(days), 0, A(out)], [5, 1, 1, 1], [0.0, 1.0]) == "prophet_prep: null buffer for user changepoints"
    assert raises(f, [A(days), A(u), A(out)], [0, 1, 1, 1], [0.0, 1.0]) == "prophet_changepoints: N >= 1"
    for hist in (0, 6):
        assert raises(f, [A(days), A(u), A(out)], [5, -1, hist, 2], [0.0, 1.0]) == "prophet_changepoints: hist must be in [1, N]"
    assert raises(f, [A(days), A(u), A(out)], [5, 2 ** 61, 1, 1], [0.0, 1.0]) == "prophet_changepoints: size product overflows int64"
    assert np.all(out == SENT)


# ---------------------------------------------------------------- features


def features(days, periods, start, scale):
    days = np.asarray(days, np.float64)
    periods = np.asarray(periods, np.float64)
    n, ns = len(days), len(periods)
    t = np.full(n, SENT, np.float32)
    frac = np.full(n * max(ns, 1), SENT, np.float32)
    assert m.prophet_features([A(days), A(periods) if ns else 0, A(t), A(frac)], [n, ns], [start, scale]) == 0
    return t, frac.reshape(n, max(ns, 1))


def frac_ref(days, period):
    r = np.fmod(days, period)
    q = r / period
    neg = np.signbit(q) & (q != 0)
    q = np.where(neg, 1.0 - np.abs(q), q)
    return q.astype(np.float32)


def test_prophet_features_bits():
    rng = np.random.default_rng(3)
    days = np.concatenate((rng.uniform(-2000, 20000, 200), [-14.0, -7.0, 0.0, -1e-9, 365.25 * 3, 1e15, -3e-320]))
    periods = np.array([7.0, 365.25, 30.4375])
    start, scale = 17000.5, 1234.75
    t, frac = features(days, periods, start, scale)
    assert np.array_equal(t.view(np.uint32), ((days - start) / scale).astype(np.float32).view(np.uint32))
    for s, p in enumerate(periods):
        assert np.array_equal(frac[:, s].view(np.uint32), frac_ref(days, p).view(np.uint32))
    # A negative exact multiple of the period keeps -0; a tiny negative phase rounds to 1.
    assert np.signbit(frac[200, 0]) and frac[200, 0] == 0
    assert frac[203, 0] == 1.0
    t, frac = features([np.nan, np.inf, 2.0], [7.0], 0.0, 1.0)
    assert t.view(np.uint32)[0] == 0x7FC00000 and frac.view(np.uint32)[0, 0] == 0x7FC00000
    assert frac.view(np.uint32)[1, 0] == 0x7FC00000
    t, frac = features([1.0, 2.0], [], 0.0, 1.0)
    assert np.all(frac == 0) and not np.any(np.signbit(frac))


def test_prophet_features_refusals():
    d = np.zeros(3)
    p = np.array([7.0, 0.0])
    t = np.full(3, SENT, np.float32)
    fr = np.full(6, SENT, np.float32)
    f = m.prophet_features
    assert raises(f, [A(d), A(p), A(t)], [3, 2], [0.0, 1.0]).startswith("prophet_features: requires 4 addresses")
    assert raises(f, [A(d), A(p), A(t), A(fr)], [0, 2], [0.0, 1.0]) == "prophet_features: N >= 1, ns >= 0"
    assert raises(f, [A(d), A(p), A(t), A(fr)], [3, -1], [0.0, 1.0]) == "prophet_features: N >= 1, ns >= 0"
    assert raises(f, [0, A(p), A(t), A(fr)], [3, 2], [0.0, 1.0]) == "prophet_prep: null buffer for days"
    assert raises(f, [A(d), A(p), A(t), 0], [3, 2], [0.0, 1.0]) == "prophet_prep: null buffer for frac"
    assert raises(f, [A(d), 0, A(t), A(fr)], [3, 2], [0.0, 1.0]) == "prophet_prep: null buffer for periods"
    assert raises(f, [A(d), A(p), A(t), A(fr)], [3, 2], [0.0, 1.0]) == "prophet_features: periods must be positive"
    p[1] = np.nan
    assert raises(f, [A(d), A(p), A(t), A(fr)], [3, 2], [0.0, 1.0]) == "prophet_features: periods must be positive"
    assert raises(f, [A(d), A(p), A(t), A(fr)], [2 ** 61, 2], [0.0, 1.0]) == "prophet_features: size product overflows int64"
    # The largest seasonality count: the item count is formed without wrapping.
    assert raises(f, [A(d), A(p), A(t), A(fr)], [3, 2 ** 63 - 1], [0.0, 1.0]) == "prophet_features: size product overflows int64"
    assert np.all(t == SENT) and np.all(fr == SENT)


# ---------------------------------------------------------------- design matrix, fit and prediction


def design_columns(frac, orders, hol, C):
    """The design matrix through prophet_predict: with only beta_c = 1, yhat is column c."""
    M = frac.shape[0]
    ns = len(orders)
    H = hol.shape[1] if hol is not None else 0
    cols = []
    for c in range(C):
        params = np.zeros(C + 3, np.float32)
        params[3 + c] = 1
        info = np.array([1, 0, 0, 0], np.float32)
        t = np.zeros(M, np.float32)
        yhat = np.full(M, SENT, np.float32)
        trend = np.full(M, SENT, np.float32)
        hol_a = A(hol) if H else 0
        m.prophet_predict([A(params), A(info), A(t), A(frac) if ns else 0, A(orders) if ns else 0, hol_a, 0,
                           A(yhat), A(trend)], [1, M, ns, H, C, 0, 0])
        cols.append(yhat)
    return np.stack(cols, axis=1)


def test_design_matrix_columns():
    rng = np.random.default_rng(5)
    M = 50
    frac = np.ascontiguousarray(np.stack([rng.uniform(0, 1, M), rng.uniform(0, 1, M)], axis=1), np.float32)
    frac[0, 0] = -0.0
    orders = np.array([2.9, 0.0, 1.0], np.float32)  # the middle seasonality gives no columns
    frac3 = np.ascontiguousarray(np.column_stack([frac[:, 0], rng.uniform(0, 1, M), frac[:, 1]]), np.float32)
    hol = np.ascontiguousarray(rng.integers(0, 2, (M, 2)), np.float32)
    C = 2 * 3 + 2 + 1  # one extra column stays 0
    X = design_columns(frac3, orders, hol, C)
    two_pi = np.float32(6.28318548)
    want = []
    for s, K in ((0, 2), (2, 1)):
        for k in range(1, K + 1):
            ang = (frac3[:, s] * (np.float32(k) * two_pi)).astype(np.float32).astype(np.float64)
            want += [np.sin(ang), np.cos(ang)]
    want = np.stack(want + [hol[:, 0], hol[:, 1], np.zeros(M)], axis=1)
    np.testing.assert_allclose(X, want, rtol=0, atol=2e-7)
    assert X[0, 0] == 0 and X[0, 1] == 1.0
    assert np.array_equal(X[:, 6:8], hol) and np.all(X[:, 8] == 0)


def make_problem(rng, B, N, S, mult=False):
    t = np.linspace(0, 1, N).astype(np.float32)
    days = np.arange(N, dtype=np.float64)
    _, frac = features(days, [7.0, 30.0], 0.0, float(N - 1))
    orders = np.array([2, 1], np.float32)
    H = 1
    hol = np.ascontiguousarray((rng.random((N, H)) < 0.05).astype(np.float32))
    C = 2 * 3 + H
    cps = np.linspace(0.1, 0.8, S).astype(np.float32) if S else np.zeros(0, np.float32)
    prior = np.full(C, 10.0, np.float32)
    wk = np.sin(2 * np.pi * days / 7)
    ys = []
    for b in range(B):
        base = 5 + b + (2 + b) * t
        if S:
            base = base + 1.5 * np.maximum(t - cps[S // 2], 0)
        season = (1 + 0.3 * wk) if mult else 0.8 * wk
        y = base * season if mult else base + season
        ys.append((y + 0.1 * rng.standard_normal(N)) * (10 + 3 * b))
    y = np.ascontiguousarray(np.stack(ys), np.float32)
    return dict(y=y, t=t, frac=np.ascontiguousarray(frac), orders=orders, hol=hol, C=C, H=H, cps=cps, prior=prior)


def fit(pr, S, mult=0, limit=200, tau=0.05):
    B, N = pr["y"].shape
    C = pr["C"]
    P = S + C + 3
    params = np.full((B, P), SENT, np.float32)
    info = np.full((B, 4), SENT, np.float32)
    cps = pr["cps"] if S else np.zeros(1, np.float32)
    got = m.prophet_fit([A(pr["y"]), A(pr["t"]), A(pr["frac"]), A(pr["orders"]), A(pr["hol"]), A(cps),
                         A(pr["prior"]), A(params), A(info)], [B, N, 2, pr["H"], C, S, mult, limit], [tau])
    assert got == B
    return params, info


def predict(pr, params, info, S, mult=0):
    B = params.shape[0]
    N = len(pr["t"])
    yhat = np.full((B, N), SENT, np.float32)
    trend = np.full((B, N), SENT, np.float32)
    cps = pr["cps"] if S else np.zeros(1, np.float32)
    got = m.prophet_predict([A(params), A(info), A(pr["t"]), A(pr["frac"]), A(pr["orders"]), A(pr["hol"]), A(cps),
                             A(yhat), A(trend)], [B, N, 2, pr["H"], pr["C"], S, mult])
    assert got == B * N
    return yhat, trend


def design64(pr):
    return design_columns(pr["frac"], pr["orders"], pr["hol"], pr["C"]).astype(np.float64)


@pytest.mark.parametrize("S,mult", [(0, 0), (4, 0), (3, 1)])
def test_prophet_fit_objective_and_prediction(S, mult):
    rng = np.random.default_rng(11 + S + mult)
    pr = make_problem(rng, 3, 120, S, bool(mult))
    params, info = fit(pr, S, mult)
    X = design64(pr)
    t64 = pr["t"].astype(np.float64)
    for b in range(3):
        scale = np.abs(pr["y"][b]).max()
        assert info[b, 0] == scale and info[b, 3] == 0 and 1 <= info[b, 2] <= 200
        ys = pr["y"][b].astype(np.float64) / scale
        want = prophet_objective(params[b].astype(np.float64), ys, t64, X, pr["cps"].astype(np.float64),
                                 pr["prior"], 0.05, mult)
        assert abs(info[b, 1] - want) <= 1e-5 * max(1.0, abs(want))
    yhat, trend = predict(pr, params, info, S, mult)
    for b in range(3):
        p = params[b].astype(np.float64)
        tr = trend_rows(p, t64, pr["cps"].astype(np.float64), S)
        xb = X @ p[S + 3:]
        yh = tr * (1 + xb) if mult else tr + xb
        sc = float(info[b, 0])
        np.testing.assert_allclose(trend[b], tr * sc, rtol=1e-6, atol=1e-6 * np.abs(tr * sc).max())
        np.testing.assert_allclose(yhat[b], yh * sc, rtol=1e-6, atol=1e-6 * np.abs(yh * sc).max())


def test_prophet_fit_reaches_the_smooth_optimum():
    rng = np.random.default_rng(21)
    pr = make_problem(rng, 2, 200, 0)
    params, info = fit(pr, 0, 0, limit=500)
    X = design64(pr)
    for b in range(2):
        ys = pr["y"][b].astype(np.float64) / info[b, 0]
        opt = prophet_optimum_smooth(ys, pr["t"].astype(np.float64), X, pr["prior"])
        np.testing.assert_allclose(params[b], opt, rtol=1e-3, atol=1e-3 * np.abs(opt).max())


def test_prophet_fit_start_point_and_edge_series():
    rng = np.random.default_rng(2)
    pr = make_problem(rng, 3, 60, 2)
    pr["y"][1] = 0
    pr["y"][2, 7] = np.nan
    params, info = fit(pr, 2, 0, limit=-4)  # a negative limit counts as 0
    y = pr["y"]
    for b in (0, 1):
        scale = np.float32(np.abs(y[b]).max()) or np.float32(1)
        ys = (y[b] / scale).astype(np.float32)
        k = (ys[-1] - ys[0]) / (pr["t"][-1] - pr["t"][0])
        assert info[b, 0] == scale and info[b, 2] == 0
        assert params[b, 0] == np.float32(k) and np.all(params[b, 2:] == 0)
    assert info[1, 0] == 1.0
    # A NaN observation: no trial is ever accepted, the start point comes back after one iteration.
    params, info = fit(pr, 2, 0, limit=50)
    assert info[2, 2] == 1 and np.all(params[2, 2:] == 0) and np.isnan(info[2, 1])


def fit_args(pr, S, ints_over=None, addr_over=None):
    B, N = pr["y"].shape
    params = np.full((B, S + pr["C"] + 3), SENT, np.float32)
    info = np.full((B, 4), SENT, np.float32)
    addrs = [A(pr["y"]), A(pr["t"]), A(pr["frac"]), A(pr["orders"]), A(pr["hol"]), A(pr["cps"]) if S else 0,
             A(pr["prior"]), A(params), A(info)]
    ints = [B, N, 2, pr["H"], pr["C"], S, 0, 5]
    for i, v in (ints_over or {}).items():
        ints[i] = v
    for i, v in (addr_over or {}).items():
        addrs[i] = v
    return addrs, ints, params, info


FIT_REFUSALS = [
    ({0: 0}, {}, "prophet_fit: B >= 1, N >= 2 and nonnegative counts"),
    ({1: 1}, {}, "prophet_fit: B >= 1, N >= 2 and nonnegative counts"),
    ({5: -1}, {}, "prophet_fit: B >= 1, N >= 2 and nonnegative counts"),
    ({4: 6}, {}, "prophet_fit: C must be at least 2 * sum(orders) + H = 7, got 6"),
    ({3: 3}, {}, "prophet_fit: C must be at least 2 * sum(orders) + H = 9, got 7"),
    ({4: 2 ** 61}, {}, "prophet_fit: size product overflows int64"),
    ({5: 2 ** 62}, {}, "prophet_fit: size product overflows int64"),
    ({}, {2: 0}, "sequence: null float32 buffer for frac"),
    ({}, {3: 0}, "sequence: null float32 buffer for orders"),
    ({}, {4: 0}, "sequence: null float32 buffer for holidays"),
    ({}, {0: 0}, "sequence: null float32 buffer for y"),
    ({}, {1: 0}, "sequence: null float32 buffer for t"),
    ({}, {5: 0}, "sequence: null float32 buffer for changepoints"),
    ({}, {6: 0}, "sequence: null float32 buffer for prior scales"),
    ({}, {8: 0}, "sequence: null float32 buffer for info"),
]


@pytest.mark.parametrize("ints_over,addr_over,text", FIT_REFUSALS)
def test_prophet_fit_refusals(ints_over, addr_over, text):
    pr = make_problem(np.random.default_rng(0), 2, 40, 2)
    addrs, ints, params, info = fit_args(pr, 2, ints_over, addr_over)
    assert raises(m.prophet_fit, addrs, ints, [0.05]) == text
    assert np.all(params == SENT) and np.all(info == SENT)


def test_prophet_fit_wrong_lengths_and_order_text():
    pr = make_problem(np.random.default_rng(0), 1, 40, 0)
    addrs, ints, _, _ = fit_args(pr, 0)
    assert raises(m.prophet_fit, addrs, ints, []) == "prophet_fit: requires 9 addresses, 8 integer and 1 float parameters"
    # Orders read as floats: 2.9 counts 2, NaN and negatives none; 2·(2 + 10) + 2 = 26.
    pr["orders"] = np.array([2.9, 10.0], np.float32)
    addrs, ints, _, _ = fit_args(pr, 0, {3: 2, 4: 20})
    assert raises(m.prophet_fit, addrs, ints, [0.05]) == "prophet_fit: C must be at least 2 * sum(orders) + H = 26, got 20"
    pr["orders"] = np.array([np.nan, -3.0], np.float32)
    addrs, ints, _, _ = fit_args(pr, 0, {3: 1, 4: 1})
    hol = np.zeros((40, 1), np.float32)
    addrs[4] = A(hol)
    prior = np.ones(1, np.float32)
    addrs[6] = A(prior)
    m.prophet_fit(addrs, ints, [0.05])


def test_prophet_predict_refusals():
    pr = make_problem(np.random.default_rng(0), 1, 20, 0)
    params = np.zeros(pr["C"] + 4, np.float32)  # room for the one-changepoint case
    info = np.ones(4, np.float32)
    yhat = np.full(20, SENT, np.float32)
    trend = np.full(20, SENT, np.float32)
    addrs = [A(params), A(info), A(pr["t"]), A(pr["frac"]), A(pr["orders"]), A(pr["hol"]), 0, A(yhat), A(trend)]
    f = m.prophet_predict
    cases = [
        ([0, 20, 2, 1, pr["C"], 0, 0], {}, "prophet_predict: B, M >= 1"),
        ([1, 0, 2, 1, pr["C"], 0, 0], {}, "prophet_predict: B, M >= 1"),
        ([1, 20, -1, 1, pr["C"], 0, 0], {}, "prophet_predict: ns, H, C and S must be >= 0"),
        ([1, 20, 2, 1, pr["C"], -2, 0], {}, "prophet_predict: ns, H, C and S must be >= 0"),
        ([1, 20, 2, 1, 3, 0, 0], {}, "prophet_predict: C must be at least 2 * sum(orders) + H = 7, got 3"),
        ([1, 20, 2, 1, pr["C"], 2 ** 62, 0], {}, "prophet_predict: size product overflows int64"),
        ([1, 20, 2, 1, pr["C"], 1, 0], {}, "sequence: null float32 buffer for changepoints"),
        ([1, 20, 2, 1, pr["C"], 0, 0], {0: 0}, "sequence: null float32 buffer for params"),
        ([1, 20, 2, 1, pr["C"], 0, 0], {8: 0}, "sequence: null float32 buffer for trend"),
        ([1, 20, 2, 1, pr["C"], 0], {}, "prophet_predict: requires 9 addresses and 7 integer parameters"),
    ]
    for ints, over, text in cases:
        a = list(addrs)
        for i, v in over.items():
            a[i] = v
        assert raises(f, a, ints) == text
        assert np.all(yhat == SENT) and np.all(trend == SENT)


def test_prophet_predict_trend_pieces():
    # k = 2, m = 1, one changepoint at 0.5 with delta -4; a time equal to it adds 0.
    params = np.array([2, 1, -4, 0], np.float32)
    info = np.array([3, 0, 0, 0], np.float32)
    t = np.array([0.0, 0.5, 0.75, 1.0], np.float32)
    cps = np.array([0.5], np.float32)
    yhat = np.full(4, SENT, np.float32)
    trend = np.full(4, SENT, np.float32)
    for mult in (0, 5):
        m.prophet_predict([A(params), A(info), A(t), 0, 0, 0, A(cps), A(yhat), A(trend)], [1, 4, 0, 0, 0, 1, mult])
        assert list(trend) == [3.0, 6.0, 4.5, 3.0] and np.array_equal(yhat, trend)


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_bits_do_not_depend_on_worker_count(monkeypatch, threads):
    rng = np.random.default_rng(9)
    pr = make_problem(rng, 9, 80, 3)
    y = np.stack([seasonal_series(rng, 96, 12, True) for _ in range(9)])
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    got = list(run_stl(y, 12, 7, 15, 13, 7, (1, 2, 1), 2, 2))
    params, info = fit(pr, 3, 0, limit=60)
    got += [params, info, *predict(pr, params, info, 3)]
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    want = list(run_stl(y, 12, 7, 15, 13, 7, (1, 2, 1), 2, 2))
    p1, i1 = fit(pr, 3, 0, limit=60)
    want += [p1, i1, *predict(pr, p1, i1, 3)]
    # Each series alone gives the batch's bits.
    p_one, i_one = fit({**pr, "y": np.ascontiguousarray(pr["y"][4:5])}, 3, 0, limit=60)
    assert np.array_equal(p_one[0].view(np.uint32), p1[4].view(np.uint32))
    for g, w in zip(got, want):
        assert np.array_equal(g.view(np.uint32), w.view(np.uint32))
