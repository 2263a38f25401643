"""deruzo_seqmodel's theta entry: refusals in order, the seasonal test, the error measure and
forecasts against a float64 pass at the reported parameters, model choice and fixed values,
the same bits for every worker count."""

import numpy as np
import pytest

import deruzo_seqmodel as m
from testutil import addr as A, refusal as raises, results_per_worker_count

SENT = np.float32(-7.25)



def theta(y, h, season=1, model=-1, decomposition=0, fixed=0, floats=(0.0, 0.0, 0.0)):
    y = np.ascontiguousarray(np.atleast_2d(y), np.float32)
    B, n = y.shape
    fc = np.full((B, h), SENT, np.float32)
    info = np.full((B, 8), SENT, np.float32)
    assert m.theta([A(y), A(fc), A(info)], [B, n, h, season, model, decomposition, fixed], list(floats)) == B * h
    return fc, info


# ---- float64 reference of the seasonal step, the evaluation and the forecast ------------------

def adjust64(y, msl, decomposition):
    y = np.asarray(y, np.float64)
    n = len(y)
    if msl < 4 or n < 2 * msl:
        return y.copy(), None, False
    d = y - y.mean()
    S = d @ d
    if S == 0:
        return y.copy(), None, False
    r = np.array([d[k:] @ d[:n - k] for k in range(1, msl + 1)]) / S
    stat = np.sqrt((1 + 2 * (r[:-1] @ r[:-1])) / n)
    if not abs(r[-1]) / stat > 1.6448536:
        return y.copy(), None, False
    mult = decomposition == 0 and bool(np.all(y > 0))
    w = msl + 1 if msl % 2 == 0 else msl
    half = w // 2
    c = np.ones(w)
    if msl % 2 == 0:
        c[0] = c[-1] = 0.5
    trend = np.zeros(n)
    for t in range(half, n - half):
        trend[t] = (c @ y[t - half:t - half + w]) / msl

    def indices(mu):
        avg = np.zeros(msl)
        for p in range(msl):
            ts = [t for t in range(p, n, msl) if half <= t < n - half]
            if ts:
                avg[p] = np.mean([y[t] / trend[t] if mu else y[t] - trend[t] for t in ts])
        return avg / avg.mean() if mu else avg - avg.mean()

    s = indices(mult)
    if mult and np.any(s < 0.01):
        mult, s = False, indices(False)
    si = s[np.arange(n) % msl]
    return (y / si if mult else y - si), (s, mult), True


def run64(x, l0, alpha, th, dynamic, h=0):
    n = len(x)
    q, w = 1 - alpha, 1 - 1 / th
    if dynamic:
        a, b = x[0], 0.0
    else:
        t = np.arange(1, n + 1)
        m1, m2 = x.mean(), (t * x).mean()
        b = (2 * m2 - m1 * (n + 1)) * 6 / (n * n - 1)
        a = m1 - b * (n + 1) / 2
    L, M, P, sse = alpha * x[0] + q * l0, x[0], q, 0.0

    def step(t, v, L, M, a, b, P):
        L2 = v * alpha + q * L
        Mn = (t * M + v) / (t + 1)
        if dynamic:
            b = (b * (t - 1) + 6 * (v - M) / (t + 1)) / (t + 2)
            a = Mn - b * (t + 2) / 2
        return L2, Mn, a, b, q * P

    for t in range(1, n):
        mu = (a * P + b * (1 - q * P) / alpha) * w + L
        if t >= 3:
            sse += (x[t] - mu) ** 2
        L, M, a, b, P = step(t, x[t], L, M, a, b, P)
    v = sse / max(np.abs(x).mean(), 1e-10)
    P = q ** n
    F = []
    for j in range(h):
        f = (a * P + b * (1 - q * P) / alpha) * w + L
        F.append(f)
        L, M, a, b, P = step(n + j, f, L, M, a, b, P)
    return v, np.array(F)


def seasonal_series(rng, B, n, msl=12, level=50.0, amp=8.0, noise=0.5):
    t = np.arange(n)
    return (level + 0.05 * t + amp * np.sin(2 * np.pi * t / msl) + rng.normal(0, noise, (B, n))).astype(np.float32)


# ---- tests --------------------------------------------------------------------------------------

@pytest.mark.parametrize("model,msl,decomp", [(-1, 12, 0), (0, 12, 0), (1, 1, 0), (2, 12, 1), (3, 4, 0), (-1, 7, 1)])
def test_v_and_forecasts_against_float64_pass(model, msl, decomp):
    rng = np.random.default_rng(11 + msl + model)
    y = seasonal_series(rng, 10, 96, msl=msl)
    h = 15
    fc, info = theta(y, h, msl, model, decomp)
    for i in range(len(y)):
        x, season, seasonal = adjust64(y[i], msl, decomp)
        assert info[i, 5] == float(seasonal)
        assert info[i, 6] == float(seasonal and season[1])
        code = int(info[i, 4])
        assert code == model or model == -1
        v, F = run64(x, float(info[i, 0]), float(info[i, 1]), float(info[i, 2]), bool(code & 2), h)
        assert abs(info[i, 3] - v) <= 1e-5 * abs(v), i
        if seasonal:
            s, mult = season
            sj = s[(96 + np.arange(h)) % msl]
            F = F * sj if mult else F + sj
        assert np.all(np.abs(fc[i] - F) <= 1e-4 * np.maximum(1.0, np.abs(F))), i
        assert 0.1 <= info[i, 1] <= np.float32(0.99)
        assert info[i, 2] >= 1.0


@pytest.mark.parametrize("kind,want", [("pattern", (1, 1)), ("pattern_neg", (1, 0)), ("noise", (0, 0)),
                                       ("constant", (0, 0)), ("nan", (0, 0)), ("short", (0, 0))])
def test_seasonal_flags(kind, want):
    rng = np.random.default_rng(5)
    n = 120
    if kind == "pattern":
        y = seasonal_series(rng, 1, n)[0]
    elif kind == "pattern_neg":  # a negative value: the adjustment is additive
        y = seasonal_series(rng, 1, n, level=0.0)[0]
    elif kind == "noise":
        y = rng.normal(10, 1, n).astype(np.float32)
    elif kind == "constant":
        y = np.full(n, 3.0, np.float32)
    elif kind == "nan":
        y = seasonal_series(rng, 1, n)[0]
        y[40] = np.nan
    else:  # fewer than two seasons: no test
        y = seasonal_series(rng, 1, 23)[0]
    _, info = theta(y, 3, 12)
    assert (info[0, 5], info[0, 6]) == want


def test_nan_series_keeps_the_start_record():
    y = np.linspace(1, 20, 40).astype(np.float32)
    y[7] = np.nan
    fc, info = theta(y, 4, 12)
    assert np.array_equal(info[0], np.array([0, 0, 0, np.float32(3e38), 0, 0, 0, 0], np.float32))
    assert np.all(np.isnan(fc))


def test_all_models_keeps_least_v_ties_lower_code():
    rng = np.random.default_rng(2)
    y = seasonal_series(rng, 12, 80, msl=1) + np.cumsum(rng.normal(0, 1, (12, 80)), axis=1).astype(np.float32)
    y = y.astype(np.float32)
    _, best = theta(y, 2)
    each = np.stack([theta(y, 2, model=c)[1] for c in range(4)], axis=1)  # B × 4 × 8
    for i in range(len(y)):
        v = each[i, :, 3]
        k = int(np.argmin(v))  # first of the least
        assert best[i, 4] == k and np.array_equal(best[i], each[i, k])
    # Everything fixed with theta 2: model 1 is model 0 and 3 is 2, so the lower codes win.
    _, tie = theta(y, 2, fixed=7, floats=(5.0, 0.3, 2.0))
    assert set(tie[:, 4].tolist()) <= {0.0, 2.0}


@pytest.mark.parametrize("model,theta_want", [(1, 3.5), (3, 3.5), (0, 2.0), (2, 2.0)])
def test_fixed_seven_searches_nothing(model, theta_want):
    y = np.linspace(1, 30, 50).astype(np.float32) + np.float32(0.5) * np.sin(np.arange(50)).astype(np.float32)
    fc, info = theta(y, 5, model=model, fixed=7, floats=(4.0, 0.4, 3.5))
    assert info[0, 0] == 4.0 and info[0, 1] == np.float32(0.4) and info[0, 2] == theta_want
    assert info[0, 7] == 0 and info[0, 4] == model
    v, F = run64(y.astype(np.float64), 4.0, float(np.float32(0.4)), theta_want, bool(model & 2), 5)
    assert abs(info[0, 3] - v) <= 1e-5 * v
    assert np.allclose(fc[0], F, rtol=1e-4)


def test_n_four_counts_one_error():
    y = np.array([1.0, 2.0, 4.0, 3.0], np.float32)
    _, info = theta(y, 1, model=0, fixed=3, floats=(1.0, 0.5, 0.0))
    v, _ = run64(y.astype(np.float64), 1.0, 0.5, 2.0, False)
    assert info[0, 7] == 0 and abs(info[0, 3] - v) <= 1e-6 * v


def test_theta_refusals_in_order_leave_outputs():
    y = np.ones((2, 10), np.float32)
    fc = np.full((2, 3), SENT, np.float32)
    info = np.full((2, 8), SENT, np.float32)
    ok = [A(y), A(fc), A(info)]
    msg = "theta: B >= 1, n > 3 (the reference refuses tiny series), h >= 1, season_length >= 1"
    req = "theta: requires 3 addresses, 7 integer and 3 float parameters"
    fl = [0.0, 0.0, 0.0]
    cases = [
        ((ok, [2, 10, 3, 1, 0, 0, 0]), "TypeError: <dizu function>() missing 1 required positional argument"),
        ((ok[:2], [2, 10, 3, 1, 0, 0, 0], fl), req),
        ((ok, [2, 10, 3, 1, 0, 0], fl), req),
        ((ok, [2, 10, 3, 1, 0, 0, 0, 0], fl), req),
        ((ok, [2, 10, 3, 1, 0, 0, 0], fl[:2]), req),
        ((ok, [0, 10, 3, 1, 0, 0, 0], fl), msg),
        ((ok, [2, 3, 3, 1, 0, 0, 0], fl), msg),
        ((ok, [2, 10, 0, 1, 0, 0, 0], fl), msg),
        ((ok, [2, 10, 3, 0, 0, 0, 0], fl), msg),
        ((ok, [2, 10, 3, 1, 4, 0, 0], fl), msg),
        ((ok, [2, 10, 3, 1, -2, 0, 0], fl), msg),
        ((ok, [2**40, 2**40, 3, 1, 0, 0, 0], fl), "theta: size product overflows int64"),
        ((ok, [2, 10, 2**61, 1, 0, 0, 0], fl), "theta: size product overflows int64"),
        ((ok, [2, 10, 3, 2**62, 0, 0, 0], fl), "theta: size product overflows int64"),
        ((ok, [2**33, 2**26, 3, 1, 0, 0, 0], fl), "theta: size product overflows int64"),  # B·K only
        (([0, A(fc), A(info)], [2, 10, 3, 1, 0, 0, 0], fl), "sequence: null float32 buffer for y"),
        (([A(y), 0, A(info)], [2, 10, 3, 1, 0, 0, 0], fl), "sequence: null float32 buffer for forecast"),
        (([A(y), A(fc), 0], [2, 10, 3, 1, 0, 0, 0], fl), "sequence: null float32 buffer for info"),
    ]
    for args, want in cases:
        assert raises(m.theta, *args) == want, want
        assert np.all(fc == SENT) and np.all(info == SENT)


def test_n_four_accepted_and_extras_any_integer():
    y = np.array([[1, 2, 3, 5]], np.float32)
    fc, info = theta(y, 2, decomposition=-9, fixed=2**40 + 8)
    assert np.all(np.isfinite(fc)) and np.all(info != SENT)


def test_theta_bits_for_every_worker_count(monkeypatch):
    rng = np.random.default_rng(4)
    y = seasonal_series(rng, 24, 72, noise=1.0)

    def run():
        fc, info = theta(y, 9, 12)
        return np.concatenate([fc.ravel(), info.ravel()]).tobytes()

    a, b, c = results_per_worker_count(monkeypatch, run)
    assert a == b == c
