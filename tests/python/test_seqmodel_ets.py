"""deruzo_seqmodel's ets entry: refusals in order, the objective and forecasts against a
float64 pass at the reported parameters and states, the objective against a float64
Nelder-Mead from the same start, the kernel choice by model codes, the same bits for every
worker count."""
import math

import numpy as np
import pytest

import deruzo_seqmodel as m
from testutil import addr as A, refusal as raises, results_per_worker_count

SENT = np.float32(-7.25)



def ets(y, h, err=0, trend=0, damped=0, fixed=0, season=0, msl=12, floats=(0.0, 0.0, 0.0, 0.0), extra=()):
    y = np.ascontiguousarray(np.atleast_2d(y), np.float32)
    B, n = y.shape
    fc = np.full((B, h), SENT, np.float32)
    info = np.full((B, 10), SENT, np.float32)
    st = np.full((B, msl if season else 1), SENT, np.float32)
    ints = [B, n, h, err, trend, damped, fixed, season, msl] + list(extra[:1])
    assert m.ets([A(y), A(fc), A(info), A(st)], ints, list(floats) + list(extra[1:])) == B * h
    return fc, info, st


# ---- float64 reference ------------------------------------------------------------------------

def pass64(y, err, trend, sk, msl, alpha, beta, gamma, phi, l0, b0, xs):
    """Objective V and the final state (level, trend, ring, ring index) of one pass."""
    y = np.asarray(y, np.float64)
    r = list(xs) if sk else [0.0]
    mm = msl if sk else 1
    i, l, b = mm - 1, l0, (b0 if trend else 0.0)
    ratio = beta / alpha
    sse = lg = 0.0
    for yt in y:
        pb = b * phi
        q = l + pb if trend else l
        s = r[i]
        yh = q + s if sk == 1 else (q * s if sk == 2 else q)
        e = yt - yh
        if err != 0:
            e /= (yh + 1e-10 if abs(yh) < 1e-10 else yh)
        a = yt - s if sk == 1 else ((1e10 if abs(s) < 1e-10 else yt / s) if sk == 2 else yt)
        ln = q + alpha * (a - q)
        if trend:
            b = pb + ratio * ((ln - l) - pb)
        if sk:
            g = yt - q if sk == 1 else (1e10 if abs(q) < 1e-10 else yt / q)
            r[i] = s + gamma * (g - s)
        sse += e * e
        lg += math.log(abs(yh)) if yh != 0 else math.log(1e-8)
        l = ln
        i = (i - 1) % mm
    V = len(y) * math.log(sse if sse > 0 else sse + 1e-8)
    if err == 1:
        V += 2 * lg
    return V, l, b, r, i


def forecast64(state, trend, sk, msl, phi, h):
    _, l, b, r, i = state
    out, S = [], phi
    for j in range(h):
        base = l + S * b if trend else l
        if sk:
            s = r[(i - j) % msl]
            base = base + s if sk == 1 else base * s
        out.append(base)
        S += phi ** (j + 2)
    return np.array(out)


def states_of(info, st, trend, sk):
    alpha, beta, phi, l0, b0, gamma = (float(info[k]) for k in (0, 1, 2, 3, 4, 8))
    return alpha, beta, gamma, phi, l0, b0, [float(v) for v in st] if sk else []


def series(kind, rng, B, n, msl=12):
    t = np.arange(n)
    z = rng.normal(size=(B, n))
    if kind == "level":
        return (20 + np.cumsum(0.3 * z, axis=1) + 0.5 * z).astype(np.float32)
    if kind == "trend":
        return (10 + 0.4 * t + np.cumsum(0.2 * z, axis=1) + 0.5 * z).astype(np.float32)
    if kind == "add_season":
        return (30 + 0.1 * t + 4 * np.sin(2 * np.pi * t / msl) + 0.5 * z).astype(np.float32)
    # multiplicative: a trend times a seasonal factor times a relative error
    return ((40 + 0.3 * t) * (1 + 0.25 * np.sin(2 * np.pi * t / msl)) * (1 + 0.03 * z)).astype(np.float32)


MODELS = [  # name, (err, trend, damped, season, m), series kind
    ("ANN", (0, 0, 0, 0, 12), "level"),
    ("AAN", (0, 1, 0, 0, 12), "trend"),
    ("AAdN", (0, 1, 1, 0, 12), "trend"),
    ("MNN", (1, 0, 0, 0, 12), "level"),
    ("ANA", (0, 0, 0, 1, 4), "add_season"),
    ("MAM", (1, 1, 0, 2, 12), "mult_season"),
    ("MAdM", (1, 1, 1, 2, 12), "mult_season"),
    ("relative ANN", (2, 0, 0, 0, 12), "level"),
    ("AAA short", (0, 1, 0, 1, 12), "add_season"),  # n < 3m: the regression start
]


@pytest.mark.parametrize("name,codes,kind", MODELS, ids=[x[0] for x in MODELS])
def test_objective_and_forecasts_against_float64_pass(name, codes, kind):
    err, trend, damped, sk, msl = codes
    rng = np.random.default_rng(sum(map(ord, name)))
    n = 30 if name == "AAA short" else 96
    y = series(kind, rng, 6, n, msl)
    h = 17
    fc, info, st = ets(y, h, err, trend, damped, 0, sk, msl)
    for i in range(len(y)):
        al, be, ga, ph, l0, b0, xs = states_of(info[i], st[i], trend, sk)
        state = pass64(y[i], err, trend, sk, msl, al, be, ga, ph, l0, b0, xs)
        V = state[0]
        assert abs(info[i, 5] - V) <= 1e-4 * max(abs(V), n), (i, info[i, 5], V)
        want = forecast64(state, trend, sk, msl, ph, h)
        assert np.all(np.abs(fc[i] - want) <= 1e-4 * np.maximum(np.abs(want), 1.0)), (i, fc[i], want)
        free = 1 + (1 if trend else 0) + (1 if sk else 0) + (1 if damped and trend else 0)
        assert info[i, 7] == free + 1 + trend + (msl - 1 if sk else 0)
        assert 1e-4 <= info[i, 0] <= np.float32(0.9999)
        if damped and trend:
            assert np.float32(0.8) <= info[i, 2] <= np.float32(0.98)
        else:
            assert info[i, 2] == 1.0
        if not trend:
            assert info[i, 1] == 0 and info[i, 4] == 0
        if sk:
            total = float(np.sum(st[i], dtype=np.float64))
            assert abs(total - (msl if sk == 2 else 0.0)) <= 1e-3 * msl
        else:
            assert info[i, 8] == 0 and np.all(st[i] == SENT)
        assert info[i, 9] == 0


# ---- float64 Nelder-Mead from the same start ---------------------------------------------------

def nm64(f, x0, lo, hi, limit=1000, eps=1e-4):
    n = len(x0)
    g, rho, sig = 1 + 2 / n, 0.75 - 1 / (2 * n), 1 - 1 / n
    clamp = lambda v: np.minimum(np.maximum(v, lo), hi)
    S = np.tile(clamp(np.array(x0, np.float64)), (n + 1, 1))
    for k in range(n):
        S[k, k] = clamp(np.where(np.arange(n) == k, 1e-4 if S[k, k] == 0 else S[k, k] * 1.05, S[k]))[k]
    V = np.array([f(s) for s in S])
    for it in range(1, limit + 1):
        order = np.argsort(V, kind="stable")
        b, sw, w = order[0], order[-2], order[-1]
        if np.std(V) < eps:
            return S[b], V[b]
        c = (S.sum(axis=0) - S[w]) / n
        xr = clamp(2 * c - S[w])
        fr = f(xr)
        if fr < V[b]:
            xe = clamp(c + g * (xr - c))
            fe = f(xe)
            S[w], V[w] = (xe, fe) if fe < fr else (xr, fr)
        elif fr < V[sw]:
            S[w], V[w] = xr, fr
        else:
            xc = clamp(c + rho * (xr - c)) if fr < V[w] else clamp(c - rho * (xr - c))
            fc = f(xc)
            if (fc <= fr) if fr < V[w] else (fc < V[w]):
                S[w], V[w] = xc, fc
            else:
                for j in range(n + 1):
                    if j != b:
                        S[j] = clamp(S[b] + sig * (S[j] - S[b]))
                        V[j] = f(S[j])
    order = np.argsort(V, kind="stable")
    return S[order[0]], V[order[0]]


def start64(y, trend, damped):
    """Start point and box of a non-seasonal model (every smoothing parameter free)."""
    K = min(10, len(y))
    d = np.asarray(y[:K], np.float64)
    mean = d.mean()
    a0 = 0.20006
    x0, lo, hi = [a0], [1e-4], [0.9999]
    if trend:
        x0 += [(min(0.9999, a0) - 1e-4) * 0.1 + 1e-4]
        lo, hi = lo + [1e-4], hi + [min(0.9999, a0)]
    if damped:
        x0, lo, hi = x0 + [0.9782], lo + [0.8], hi + [0.98]
    if trend:
        tb = (K + 1) / 2
        u = np.arange(1, K + 1) - tb
        slope = (u @ (d - mean)) / (u @ u)
        x0 += [mean - tb * slope, slope]
        lo, hi = lo + [-3e38, -3e38], hi + [3e38, 3e38]
    else:
        x0, lo, hi = x0 + [mean], lo + [-3e38], hi + [3e38]
    return np.array(x0), np.array(lo), np.array(hi)


@pytest.mark.parametrize("err,trend,damped", [(0, 0, 0), (0, 1, 0), (0, 1, 1), (1, 0, 0), (1, 1, 0)])
def test_objective_against_float64_search_on_model_series(err, trend, damped):
    # Series drawn from the model itself (alpha 0.3, beta 0.05, phi 0.9), where the optimum is
    # clear, so both searches end at the same minimum.
    rng = np.random.default_rng(40 + 4 * err + 2 * trend + damped)
    B, n = 3, 80
    y = np.zeros((B, n))
    for i in range(B):
        l, b, ph = 50.0, (0.5 if trend else 0.0), (0.9 if damped else 1.0)
        for t in range(n):
            yh = l + ph * b
            e = rng.normal(0, 1.0) * (0.02 * yh if err else 1.0)
            y[i, t] = yh + e
            l, b = yh + 0.3 * e, ph * b + 0.05 * e
    y = y.astype(np.float32)
    _, info, _ = ets(y, 1, err, trend, damped)
    for i in range(B):
        x0, lo, hi = start64(y[i], trend, damped)

        def f(x):
            j = 0
            al = x[j]; j += 1
            be = x[j] if trend else 0.0; j += 1 if trend else 0
            ph = x[j] if damped else 1.0; j += 1 if damped else 0
            V = pass64(y[i], err, trend, 0, 1, al, be, 0.0, ph, x[j], x[j + 1] if trend else 0.0, [])[0]
            return max(V, -1e10) if not math.isnan(V) else -1e10

        _, v64 = nm64(f, x0, lo, hi)
        assert abs(info[i, 5] - v64) <= 1e-4 * abs(v64), (i, info[i, 5], v64)


def test_seasonal_objective_against_float64_search():
    # ANA (m = 4) drawn from the model: the start from a float64 classical decomposition.
    rng = np.random.default_rng(5)
    B, n, msl = 4, 60, 4
    y = np.zeros((B, n))
    for i in range(B):
        lv, s = 30.0, [2.0, -1.0, -3.0, 2.0]
        for t in range(n):
            j = (msl - 1 - t) % msl
            yh, e = lv + s[j], rng.normal(0, 0.5)
            y[i, t] = yh + e
            lv, s[j] = lv + 0.3 * e, s[j] + 0.1 * e
    y = y.astype(np.float32)
    _, info, _ = ets(y, 1, 0, 0, 0, 0, 1, msl)
    for i in range(B):
        yy = y[i].astype(np.float64)
        S, c = np.zeros(msl), np.zeros(msl)
        for t in range(2, n - 2):
            S[t % msl] += yy[t] - (0.5 * yy[t - 2] + yy[t - 1] + yy[t] + yy[t + 1] + 0.5 * yy[t + 2]) / 4
            c[t % msl] += 1
        S = S / c - (S / c).mean()
        R = S[np.arange(n) % msl]
        K = min(max(2 * msl, 10), n)
        a0 = 0.19996 / msl + 1e-4
        x0 = np.array([a0, (min(0.9999, 1 - a0) - 1e-4) * 0.05 + 1e-4, (yy[:K] - R[:K]).mean()] +
                      [R[msl - 1 - q] for q in range(msl - 1)])
        lo = np.array([1e-4, 1e-4] + [-3e38] * msl)
        hi = np.array([0.9999, min(0.9999, 1 - a0)] + [3e38] * msl)

        def f(x):
            xs = list(x[3:]) + [-sum(x[3:])]
            V = pass64(yy, 0, 0, 1, msl, x[0], 0.0, x[1], 1.0, x[2], 0.0, xs)[0]
            return -1e10 if math.isnan(V) else max(V, -1e10)

        _, v64 = nm64(f, x0, lo, hi)
        assert abs(info[i, 5] - v64) <= 1e-4 * abs(v64), (i, info[i, 5], v64)


# ---- the kernel choice and the entry ---------------------------------------------------------------

@pytest.mark.parametrize("err,trend,damped,floored", [(0, 1, 0, True), (0, 1, 1, True), (1, 1, 0, False),
                                                      (0, 0, 0, False), (2, 1, 1, False)])
def test_nan_series_shows_the_kernel(err, trend, damped, floored):
    # The replay kernel reports the floored objective (-1e10) for a NaN SSE, the general one NaN.
    y = np.linspace(5, 30, 40).astype(np.float32)
    y[25] = np.nan
    fc, info, _ = ets(y, 3, err, trend, damped)
    assert info[0, 6] == 1  # every value -1e10: the spread test stops in iteration 1
    if floored:
        assert info[0, 5] == np.float32(-1e10)
    else:
        assert np.isnan(info[0, 5])
    assert np.all(np.isnan(fc))


def test_fixed_parameters_and_damped_forecast():
    rng = np.random.default_rng(9)
    y = series("trend", rng, 1, 60)
    fc, info, _ = ets(y, 6, 1, 1, 1, fixed=15, floats=(0.3, 0.05, 0.9, 0.2))
    assert info[0, 0] == np.float32(0.3) and info[0, 1] == np.float32(0.05) and info[0, 2] == np.float32(0.9)
    assert info[0, 7] == 2 and info[0, 8] == 0
    al, be, ga, ph, l0, b0, _ = states_of(info[0], None, 1, 0)
    state = pass64(y[0], 1, 1, 0, 1, al, be, ga, ph, l0, b0, [])
    assert np.allclose(fc[0], forecast64(state, 1, 0, 1, ph, 6), rtol=1e-5)
    # trend kind 2 is no trend, and damping without the trend changes nothing
    a = ets(y, 4, 0, 2, 1)
    b = ets(y, 4, 0, 0, 0)
    assert all(np.array_equal(p.view(np.uint32), q.view(np.uint32)) for p, q in zip(a, b))


def test_extra_items_change_nothing_and_season_zero_ignores_slot_three():
    rng = np.random.default_rng(3)
    y = series("add_season", rng, 3, 48, 4)
    base = ets(y, 5, 0, 1, 0, 0, 1, 4)
    more = ets(y, 5, 0, 1, 0, 0, 1, 4, extra=(77, 0.5))
    assert all(np.array_equal(p.view(np.uint32), q.view(np.uint32)) for p, q in zip(base, more))
    fc = np.full((3, 2), SENT, np.float32)
    info = np.full((3, 10), SENT, np.float32)
    assert m.ets([A(y), A(fc), A(info), 0], [3, 48, 2, 0, 0, 0, 0, 0, "not read"], [0.0] * 4) == 6
    assert np.all(fc != SENT)


def test_smallest_calls_and_season_limits():
    y = np.array([[1, 2, 3, 5]], np.float32)
    assert np.all(np.isfinite(ets(y, 1)[0]))
    y = (10 + np.sin(np.arange(59))).astype(np.float32)[None]
    fc, info, st = ets(y, 3, 0, 0, 0, 0, 1, 58)
    assert np.all(np.isfinite(fc)) and info[0, 7] == 1 + 1 + 1 + 57


def refusal_buffers():
    """A valid 2 × 20 series and sentinel-filled outputs (forecast, info, states) for h = 3, m = 4."""
    return (np.ones((2, 20), np.float32), np.full((2, 3), SENT, np.float32), np.full((2, 10), SENT, np.float32),
            np.full((2, 4), SENT, np.float32))


def test_ets_refusals_in_order_leave_outputs():
    y, fc, info, st = refusal_buffers()
    ok = [A(y), A(fc), A(info), A(st)]
    req = "ets: requires 4 addresses, 9 (or 10) integer and 4 (or 5) float parameters"
    bnh = "ets: B >= 1, n >= 4 and h >= 1"
    sea = "ets: a season needs 2 <= m <= 58 and n > m"
    big = "ets: size product overflows int64"
    fl = [0.0] * 4
    I = lambda B=2, n=20, h=3, sk=1, msl=4: [B, n, h, 0, 1, 0, 0, sk, msl]
    cases = [
        ((ok, I()), "TypeError: <dizu function>() missing 1 required positional argument"),
        ((ok[:3], I(), fl), req),
        ((ok, I()[:8], fl), req),
        ((ok, I() + [0, 0], fl), req),
        ((ok, I(), fl[:3]), req),
        ((ok, I(), fl + [0.0, 0.0]), req),
        ((ok, I(B=0), fl), bnh),
        ((ok, I(n=3), fl), bnh),
        ((ok, I(h=0), fl), bnh),
        ((ok, I(n=3, sk=5), fl), bnh),  # the counts come before the season
        ((ok, I(sk=3), fl), sea),
        ((ok, I(sk=-1), fl), sea),
        ((ok, I(msl=1), fl), sea),
        ((ok, I(msl=59, n=80), fl), sea),
        ((ok, I(msl=20, n=20), fl), sea),
        ((ok, I(B=2**40, n=2**40), fl), big),
        ((ok, I(n=2**61), fl), big),
        ((ok, I(h=2**62), fl), big),
        ((ok, I(B=2**55, n=30), fl), big),  # B·W only
        (([0] + ok[1:], I(), fl), "sequence: null float32 buffer for y"),
        (([A(y), 0, A(info), A(st)], I(), fl), "sequence: null float32 buffer for forecast"),
        (([A(y), A(fc), 0, A(st)], I(), fl), "sequence: null float32 buffer for info"),
        (([A(y), A(fc), A(info), 0], I(), fl), "sequence: null float32 buffer for seasonal states"),
    ]
    for args, want in cases:
        assert raises(m.ets, *args) == want, want
        assert np.all(fc == SENT) and np.all(info == SENT) and np.all(st == SENT)


def test_ets_parameter_items_refused_in_read_order():
    y, fc, info, st = refusal_buffers()
    ok = [A(y), A(fc), A(info), A(st)]
    as_int = "invalid literal for int() with base 10: '{}'".format
    as_float = "must be real number, not str"

    def call(bad_ints, bad_floats, n_ints=9, n_floats=4):
        ints = [2, 20, 3, 0, 1, 0, 0, 1, 4, 0][:n_ints]
        floats = [0.0] * n_floats
        for k, v in bad_ints.items():
            ints[k] = v
        for k, v in bad_floats.items():
            floats[k] = v
        return raises(m.ets, ok, ints, floats)

    # ints[3..6], then floats[0..3], then the optional ints[9], then the optional floats[4]
    cases = [
        (({3: "a", 4: "b"}, {}), as_int("a")),
        (({5: "a", 6: "b"}, {}), as_int("a")),
        (({6: "a"}, {0: "c"}), as_int("a")),
        (({9: "b"}, {3: "c"}, 10), as_float),
        (({9: "b"}, {4: "d"}, 10, 5), as_int("b")),
        (({}, {4: "d"}, 9, 5), as_float),
    ]
    for args, want in cases:
        assert call(*args) == want, (args, want)
        assert np.all(fc == SENT) and np.all(info == SENT) and np.all(st == SENT)


@pytest.mark.parametrize("codes", [(1, 1, 0, 2, 12), (0, 1, 1, 0, 12), (0, 0, 0, 1, 12)])
def test_ets_bits_for_every_worker_count(monkeypatch, codes):
    err, trend, damped, sk, msl = codes
    y = series("mult_season", np.random.default_rng(8), 16, 60)

    def run():
        return b"".join(v.tobytes() for v in ets(y, 7, err, trend, damped, 0, sk, msl))

    a, b, c = results_per_worker_count(monkeypatch, run)
    assert a == b == c
