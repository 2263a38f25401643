"""deruzo_predictts: Holt-Winters forecast and prediction from a state, KPSS and select_d."""
import math

import numpy as np
import pytest

import deruzo_predictts as pt
from knn_reference import flush
from testutil import addr as A, refusal as raises, results_per_worker_count

F, U, I32 = np.float32, np.uint32, np.int32
NULL_F32 = "deruzo: null float32 buffer address"
NULL_I32 = "deruzo: null int32 buffer address"


def test_registered_names_and_probes():
    names = [k for k, v in vars(pt).items() if callable(v)]
    assert names == ["forecast_host_numeric_mode", "forecast_host_vendor", "forecast_host_column",
                     "forecast_host_sabotage", "arima_vendor", "arima_numeric_mode", "arima_predict", "arima_forecast",
                     "tsa_vendor",
                     "holtwinters_forecast", "holtwinters_predict", "kpss_test", "select_d"]
    assert pt.forecast_host_numeric_mode() == pt.arima_numeric_mode() == 1
    assert pt.forecast_host_vendor() == pt.forecast_host_column() == pt.arima_vendor() == pt.tsa_vendor() == "cpu"
    assert pt.forecast_host_sabotage() is False


# ---------------------------------------------------------------- Holt-Winters

def state(n, batch, freq, seed, multiplicative=False):
    rng = np.random.default_rng(seed)
    rows = n - freq
    level = (10 + rng.standard_normal((rows, batch))).astype(F)
    trend = (0.1 * rng.standard_normal((rows, batch))).astype(F)
    season = ((1 if multiplicative else 0) + 0.2 * rng.standard_normal((rows, batch))).astype(F)
    return np.concatenate([level.ravel(), trend.ravel(), season.ravel()]), level, trend, season


def ref_forecast(level, trend, season, n, freq, h, additive):
    last = n - freq - 1
    out = np.empty((h, level.shape[1]), np.float64)
    for j in range(h):
        base = trend[last].astype(np.float64) * (j + 1) + level[last]
        s = season[n - 2 * freq + j % freq].astype(np.float64)
        out[j] = s + base.astype(F) if additive else s * base.astype(F)
    return out


def ref_in_sample(level, trend, season, freq, start, end, additive):
    out = np.full((end - start, level.shape[1]), np.nan, F)
    for t in range(max(start, 2 * freq), end):
        x = flush(level[t - freq - 1] + trend[t - freq - 1])
        s = season[t - 2 * freq]
        out[t - start] = flush(x + s if additive else x * s)
    return out


@pytest.mark.parametrize("seasonal,additive", [("additive", True), ("add", True), ("multiplicative", False),
                                               ("mul", False)])
@pytest.mark.parametrize("n,batch,freq,h", [(8, 1, 4, 1), (30, 5, 7, 20), (40, 3000, 4, 12)])
def test_holtwinters_against_reference(seasonal, additive, n, batch, freq, h):
    st, level, trend, season = state(n, batch, freq, n + batch, not additive)
    out = np.full(batch * h + 3, -7, F)
    assert pt.holtwinters_forecast(A(st), A(out), [n, batch, freq, h], seasonal) == batch * h
    want = ref_forecast(level, trend, season, n, freq, h, additive).ravel()
    got = out[:batch * h].astype(np.float64)
    assert np.all(np.abs(got - want) <= np.spacing(np.abs(want).astype(F)).astype(np.float64) * 1.0001)
    assert (out[batch * h:] == -7).all()
    pred = np.full(n * batch, -7, F)
    assert pt.holtwinters_predict(A(st), A(pred), [n, batch, freq, 0, n], seasonal) == n * batch
    want_in = ref_in_sample(level, trend, season, freq, 0, n, additive).ravel()
    assert np.array_equal(np.isnan(pred), np.isnan(want_in))
    assert np.array_equal(pred[~np.isnan(pred)].view(U), want_in[~np.isnan(want_in)].view(U))
    assert (pred[:2 * freq * batch].view(U) == 0x7FC00000).all()
    last = np.zeros(batch, F)
    pt.holtwinters_predict(A(st), A(last), [n, batch, freq, n - 1, n], seasonal)
    assert np.array_equal(last.view(U), want_in[-batch:].view(U))


def test_holtwinters_worker_counts(monkeypatch):
    n, batch, freq = 40, 3000, 4
    st, *_ = state(n, batch, freq, 3)

    def run():
        f = np.zeros(batch * 12, F)
        p = np.zeros(batch * n, F)
        pt.holtwinters_forecast(A(st), A(f), [n, batch, freq, 12], "add")
        pt.holtwinters_predict(A(st), A(p), [n, batch, freq, 0, n], "mul")
        return f.tobytes(), p.tobytes()

    r = results_per_worker_count(monkeypatch, run)
    assert r[0] == r[1] == r[2]


@pytest.mark.parametrize("fn,params,seasonal,msg", [
    ("forecast", [8, 1, 4], "add", "holtwinters_forecast: params must contain 4 values (n, batch_size, frequency, h), "
                                   "got 3"),
    ("predict", [8, 1, 4, 0], "add", "holtwinters_predict: params must contain 5 values (n, batch_size, frequency, "
                                     "start, end), got 4"),
    ("forecast", [8, True, 4, 1], "add", "holtwinters host: integers expected, not booleans"),
    ("forecast", [8, 1, 4, 1], "Additive", "seasonal='Additive': Seasonal must be either 'additive'/'add' or "
                                           "'multiplicative'/'mul' (holtwinters.pyx:197)"),
    ("forecast", [4, 0, 4, 1], "add", "holtwinters forecast: n (4) must exceed frequency (4); there would be no "
                                      "fitted components"),
    ("predict", [8, 0, 4, 0, 8], "add", "holtwinters predict: batch_size must be >= 1 (batch_size=0)"),
    ("forecast", [7, 1, 4, 1], "add", "holtwinters forecast: frequency (4) must be >= 1 and n (7) >= 2 * frequency; "
                                      "refused by name"),
    ("predict", [8, 1, 0, 0, 8], "add", "holtwinters predict: frequency (0) must be >= 1 and n (8) >= 2 * "
                                        "frequency; refused by name"),
    ("predict", [8, 1, -2, 0, 8], "add", "holtwinters predict: frequency (-2) must be >= 1 and n (8) >= 2 * "
                                         "frequency; refused by name"),
    ("forecast", [8, 1, 4, 0], "add", "h must be > 0. Currently: 0"),
    ("forecast", [2 ** 61, 3, 4, 6], "add", "holtwinters_forecast: size product overflows int64"),
    ("predict", [2 ** 61, 3, 4, 0, 8], "add", "holtwinters_predict: size product overflows int64"),
    ("predict", [8, 1, 4, 3, 3], "add", "holtwinters predict: need 0 <= start < end (start=3, end=3)"),
    ("predict", [8, 1, 4, -1, 3], "add", "holtwinters predict: need 0 <= start < end (start=-1, end=3)"),
    ("predict", [8, 1, 4, 0, 9], "add", "holtwinters predict: the in-sample prediction ends at n (end=9, n=8); "
                                        "later times are the forecast's"),
])
def test_holtwinters_refusals(fn, params, seasonal, msg):
    st, *_ = state(8, 1, 4, 0)
    out = np.full(16, -7, F)
    f = pt.holtwinters_forecast if fn == "forecast" else pt.holtwinters_predict
    assert raises(f, A(st), A(out), params, seasonal) == msg
    assert (out == -7).all()


@pytest.mark.parametrize("fn,good", [(pt.holtwinters_forecast, [8, 1, 4, 1]), (pt.holtwinters_predict, [8, 1, 4, 0, 8])])
def test_holtwinters_null_addresses_before_slots(fn, good):
    st, *_ = state(8, 1, 4, 0)
    out = np.full(8, -7, F)
    assert raises(fn, 0, A(out), [True] * len(good), "add") == NULL_F32
    assert raises(fn, A(st), 0, good, "add") == NULL_F32
    assert raises(fn, A(st), A(out), good, "add", 1) == \
        "TypeError: <dizu function>() takes 4 positional arguments but 5 were given"
    assert (out == -7).all()


# ---------------------------------------------------------------- KPSS

def ref_kpss(x, lags):
    x = x.astype(np.float64)
    n = len(x)
    e = x - x.mean()
    s = np.cumsum(e)
    lrv = (e @ e) / n
    for m in range(1, lags + 1):
        lrv += 2.0 / n * (1 - m / (lags + 1)) * (e[m:] @ e[:-m])
    return (s @ s) / (n * n) / lrv


def ref_lags(n):
    return math.ceil(12 * (n / 100) ** 0.25)


@pytest.mark.parametrize("d,D,s", [(0, 0, 1), (1, 0, 1), (2, 0, 1), (0, 1, 4), (1, 1, 4), (0, 2, 3)])
def test_kpss_statistic_against_float64(d, D, s):
    rng = np.random.default_rng(d * 10 + D)
    batch, n_obs = 4, 300
    walk = np.cumsum(rng.standard_normal((batch, n_obs)), axis=1)
    y = np.stack([rng.standard_normal(n_obs), walk[1], walk[2] * 0.1 + rng.standard_normal(n_obs),
                  np.sin(np.arange(n_obs) * 0.3) + 0.1 * rng.standard_normal(n_obs)]).astype(F)
    flags, stats = np.full(batch, -7, I32), np.full(batch, -7, F)
    assert pt.kpss_test(A(y), A(flags), A(stats), [batch, n_obs, d, D, s, 0.05]) == batch
    for b in range(batch):
        x = y[b].astype(np.float64)
        for _ in range(d):
            x = x[1:] - x[:-1]
        for _ in range(D):
            x = x[s:] - x[:-s]
        want = ref_kpss(x, ref_lags(len(x)))
        assert stats[b] == pytest.approx(want, rel=1e-4)
        crit, pv = [0.347, 0.463, 0.574, 0.739], [0.1, 0.05, 0.025, 0.01]
        p = 0.1 if want < crit[0] else 0.01 if want >= crit[3] else float(np.interp(want, crit, pv))
        if abs(p - 0.05) > 1e-3:
            assert flags[b] == (1 if p > 0.05 else 0)


@pytest.mark.parametrize("n_diff,lags", [(100, 12), (1600, 25), (25600, 49), (1, 4)])
def test_kpss_lag_counts(n_diff, lags):
    # A series whose residual products at lag L + 1 and beyond would change the statistic:
    # the statistic must match the float64 KPSS with exactly `lags` lags.
    rng = np.random.default_rng(n_diff)
    y = np.cumsum(rng.standard_normal(n_diff)).astype(F) * F(0.05) + rng.standard_normal(n_diff).astype(F)
    flags, stats = np.zeros(1, I32), np.zeros(1, F)
    pt.kpss_test(A(y), A(flags), A(stats), [1, n_diff, 0, 0, 1, 0.05])
    if n_diff == 1:
        assert stats[0] == 0 and flags[0] == 1
        return
    assert stats[0] == pytest.approx(ref_kpss(y, lags), rel=2e-4)
    assert stats[0] != pytest.approx(ref_kpss(y, lags + 1), rel=2e-5)


def test_kpss_edges():
    flags, stats = np.full(2, -7, I32), np.full(2, -7, F)
    pt.kpss_test(A(np.zeros((2, 50), F)), A(flags), A(stats), [2, 50, 0, 0, 1, 0.05])
    assert list(flags) == [1, 1] and list(stats) == [0, 0] and not np.signbit(stats).any()
    pt.kpss_test(A(np.zeros((2, 50), F)), A(flags), A(stats), [2, 50, 0, 0, 1, 0.1])
    assert list(flags) == [0, 0]


@pytest.mark.parametrize("params,y_nan,msg", [
    ([2, 10, 0, 0, 1], None, None),
    ([0, 10, 0, 0, 1], None, "kpss_test: batch_size must be >= 1 (batch_size=0)"),
    ([2, 0, 0, 0, 1], None, "kpss_test: n_obs must be >= 1 (n_obs=0)"),
    ([2, 4, 0, 1, 4], None, "stationarity: n_obs (4) must be greater than d + s*D (4)"),
    ([2, 10, -1, 0, 1], None, "kpss_test: d and D must be >= 0 (d=-1, D=0), refused by name"),
    ([2, 10, 1, -1, 3], None, "kpss_test: d and D must be >= 0 (d=1, D=-1), refused by name"),
    ([2, 10, 0, 0, 1], 10, "kpss_test: y contains a non-finite value at index 10; missing or infinite observations "
                           "are refused by name"),
    ([2, 10, 2, 1, 1], None, "prepare_data: d + D must be <= 2 (d=2, D=1), refused by name (arima.pyx:313)"),
    ([2, 10, 1, 1, 1], None, "prepare_data: seasonal differencing needs s >= 2 (s=1), refused by name "
                             "(arima.pyx:310)"),
])
def test_kpss_refusals(params, y_nan, msg):
    y = np.arange(20, dtype=F).reshape(2, 10)
    if y_nan is not None:
        y.flat[y_nan] = np.nan
    flags, stats = np.full(2, -7, I32), np.full(2, -7, F)
    if msg is None:
        assert raises(pt.kpss_test, A(y), A(flags), A(stats), params) == \
            "kpss_test: params must contain 6 values (batch_size, n_obs, d, D, s, pval_threshold), got 5"
        assert raises(pt.kpss_test, A(y), 0, A(stats), params + [0.05]) == NULL_I32
        assert raises(pt.kpss_test, A(y), A(flags), 0, params + [0.05]) == NULL_F32
        assert raises(pt.kpss_test, 0, A(flags), A(stats), params + [0.05]) == NULL_F32
        assert raises(pt.kpss_test, A(y), A(flags), A(stats), [True] + params[1:] + [0.05]) == \
            "kpss host: integers expected, not booleans"
    else:
        assert raises(pt.kpss_test, A(y), A(flags), A(stats), params + [0.05]) == msg
    assert (flags == -7).all() and (stats == -7).all()


def test_select_d():
    rng = np.random.default_rng(5)
    n = 400
    stationary = rng.standard_normal(n)
    walk = np.cumsum(rng.standard_normal(n))
    twice = np.cumsum(np.cumsum(rng.standard_normal(n)))
    y = np.stack([stationary, walk, twice]).astype(F)
    orders = np.full(3, -7, I32)
    assert pt.select_d(A(y), A(orders), [3, n, 0, 1, 2, 0.05]) == 3
    want = []
    for b in range(3):
        flags, stats = np.zeros(1, I32), np.zeros(1, F)
        order = 2
        for d in (1, 0):
            pt.kpss_test(A(y[b]), A(flags), A(stats), [1, n, d, 0, 1, 0.05])
            order = d if flags[0] else order
        want.append(order)
    assert list(orders) == want and want[0] == 0 and want[2] == 2
    assert pt.select_d(0, A(orders), [3, n, 0, 1, 0, 0.05]) == 3 and list(orders) == [0, 0, 0]
    orders[:] = -7
    assert pt.select_d(A(y), A(orders), [0, n, 0, 1, 1, 0.05]) == 0 and (orders == -7).all()
    assert raises(pt.select_d, A(y), A(orders), [3, n, 1, 4, 2, 0.05]) == \
        "select_d: d_max must satisfy 0 <= d_max <= 2 - D (d_max=2, D=1), refused by name"
    assert raises(pt.select_d, A(y), A(orders), [3, n, 0, 1, -1, 0.05]) == \
        "select_d: d_max must satisfy 0 <= d_max <= 2 - D (d_max=-1, D=0), refused by name"
    assert raises(pt.select_d, A(y), 0, [3, n, 0, 1, 1, 0.05]) == NULL_I32
    assert raises(pt.select_d, A(y), A(orders), [3, n, 0, 1, 1]) == \
        "select_d: params must contain 6 values (batch_size, n_obs, D, s, d_max, pval_threshold), got 5"
    y[2, 7] = np.nan
    orders[:] = -7
    assert raises(pt.select_d, A(y), A(orders), [3, n, 0, 1, 2, 0.05]) == \
        "kpss_test: y contains a non-finite value at index " + str(2 * n + 7) + \
        "; missing or infinite observations are refused by name"
    assert list(orders) == [2, 2, 2]  # d_max written before the first test
    assert raises(pt.select_d, A(y), A(orders), [-1, n, 0, 1, 1, 0.05]) == \
        "kpss_test: batch_size must be >= 1 (batch_size=-1)"
