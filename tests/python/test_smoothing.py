"""deruzo_smoothing: the Holt-Winters fit (heuristic and estimated start values), and the
forecast, prediction and KPSS entries it shares with deruzo_predictts."""
import itertools

import numpy as np
import pytest

import deruzo_predictts as pt
import deruzo_smoothing as sm
from testutil import addr as A, refusal, results_per_worker_count

F, I32 = np.float32, np.int32


class Fit:
    def __init__(self, y, freq, sp=2, eps=2.0 ** -12, init=None, seasonal="add"):
        self.y = np.ascontiguousarray(y, F)
        self.batch, self.n = self.y.shape
        self.freq, self.sp, self.eps, self.init, self.seasonal = freq, sp, eps, init, seasonal
        L = (self.n - freq) * self.batch
        self.comp = np.full(3 * L + 1, 7, F)
        self.stats = np.full(4 * self.batch + 1, 7, F)
        self.counts = np.full(2 * self.batch + 1, 7, I32)

    def params(self, **kw):
        p = dict(n=self.n, batch=self.batch, freq=self.freq, sp=self.sp, eps=self.eps, init=self.init)
        p.update(kw)
        out = [p["n"], p["batch"], p["freq"], p["sp"], p["eps"]]
        return out if p["init"] is None else out + [p["init"]]

    def call(self, endog=None, seasonal=None, **kw):
        return sm.holtwinters_fit(A(self.y) if endog is None else endog, A(self.comp), A(self.stats), A(self.counts),
                                  self.params(**kw), self.seasonal if seasonal is None else seasonal)

    def parts(self):
        L = (self.n - self.freq) * self.batch
        rows = (self.n - self.freq, self.batch)
        c = self.comp[:3 * L].reshape(3, *rows)
        s = self.stats[:4 * self.batch].reshape(4, self.batch)
        k = self.counts[:2 * self.batch].reshape(2, self.batch)
        return c[0], c[1], c[2], s, k


def series(batch, n, freq, seed, multiplicative=False, noise=0.3):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    level = 10 + 0.05 * t + rng.standard_normal((batch, 1))
    season = np.sin(2 * np.pi * (t % freq) / freq + rng.uniform(0, 6, (batch, 1)))
    y = level * (1 + 0.2 * season) if multiplicative else level + 2 * season
    return (y + noise * rng.standard_normal((batch, n))).astype(F)


# ---- float64 references ---------------------------------------------------------------------

def decompose64(y, freq, sp, additive):
    """The start level, trend and seasons of the classical decomposition, in float64."""
    y = y.astype(np.float64)
    h = freq // 2
    w = np.full(2 * h + 1, 1.0 / freq)
    if freq % 2 == 0:
        w[0] = w[-1] = 0.5 / freq
    m = sp * freq - 2 * h
    ma = np.array([w @ y[k:k + 2 * h + 1] for k in range(m)])
    det = y[h:h + m] - ma if additive else y[h:h + m] / ma
    season = np.zeros(freq)
    for u in range(freq):
        season[(u + h) % freq] = det[u::freq].mean()
    season = season - season.mean() if additive else season / season.mean()
    slope, at0 = np.polyfit(np.arange(1, m + 1), ma, 1)
    return at0, slope, season


def recursion64(y, l, b, season, a, be, g, additive, t0, sse_from=0):
    """Holt-Winters recursion in float64, vectorised over parameter arrays a, be, g, from time
    t0 with level l and trend b before it; the season of slot k before t0 is season[k]."""
    a, be, g = (np.clip(np.asarray(v, np.float64), 0, 1) for v in (a, be, g))
    y = y.astype(np.float64)
    freq = len(season)
    buf = np.broadcast_to(np.asarray(season, np.float64), a.shape + (freq,)).copy()
    l, b = np.full(a.shape, l, np.float64), np.full(a.shape, b, np.float64)
    sse = np.zeros(a.shape)
    comps = []
    for t in range(t0, len(y)):
        k = (t - t0) % freq
        s = buf[..., k]
        w = l + b
        e = y[t] - (w + s if additive else w * s)
        if t >= sse_from:
            sse += e * e
        u = y[t] - s if additive else y[t] / np.where(np.abs(s) > 1e-6, s, 1e-6)
        l1 = a * u + (1 - a) * w
        b = be * (l1 - l) + (1 - be) * b
        s_new = g * (y[t] - l1 if additive else y[t] / l1) + (1 - g) * s
        buf[..., k] = s_new
        l = l1
        comps.append((l1, b, s_new))
    return sse, comps


def grid_minimum(y, freq, sp, additive):
    """The float64 minimum of the heuristic loss over [0, 1]^3: a grid, then two finer grids
    around the best point."""
    l0, b0, s0 = decompose64(y, freq, sp, additive)
    centre, half = np.array([0.5, 0.5, 0.5]), 0.5
    best = np.inf
    for points in (11, 11, 11):
        axes = [np.clip(np.linspace(c - half, c + half, points), 0, 1) for c in centre]
        a, be, g = np.meshgrid(*axes, indexing="ij")
        sse, _ = recursion64(y, l0, b0, s0, a, be, g, additive, freq)
        j = np.unravel_index(np.argmin(sse), sse.shape)
        best = min(best, sse[j])
        centre, half = np.array([a[j], be[j], g[j]]), half / 5
    return best


def lm64(y, freq, sp, additive):
    """Float64 Levenberg-Marquardt of the joint objective (smoothing parameters clamped to
    [0, 1], start states free) from the three starts; the lowest sum of squares."""
    l0, b0, s0 = decompose64(y, freq, sp, additive)

    def resid(th):
        th = th.copy()
        th[:3] = np.clip(th[:3], 0, 1)
        res, l, b, buf = [], th[3], th[4], th[5:].copy()
        for t in range(len(y)):
            k = t % freq
            s, w = buf[k], l + b
            res.append(y[t] - (w + s if additive else w * s))
            u = y[t] - s if additive else y[t] / (s if abs(s) > 1e-6 else 1e-6)
            l1 = th[0] * u + (1 - th[0]) * w
            b = th[1] * (l1 - l) + (1 - th[1]) * b
            buf[k] = th[2] * (y[t] - l1 if additive else y[t] / l1) + (1 - th[2]) * s
            l = l1
        return np.array(res)

    y = y.astype(np.float64)
    best = np.inf
    for start in ([0.4, 0.3, 0.3], [0.2, 0.01, 0.01], [0.8, 0.1, 0.1]):
        th = np.concatenate([start, [l0 - freq * b0, b0], s0])
        r, lam = resid(th), 1e-3
        for _ in range(200):
            J = np.empty((len(y), len(th)))
            for j in range(len(th)):
                d = np.zeros(len(th))
                d[j] = 1e-6 * max(1.0, abs(th[j]))
                J[:, j] = (resid(th + d) - resid(th - d)) / (2 * d[j])
            A = J.T @ J
            step = np.linalg.solve(A + lam * np.diag(np.maximum(np.diag(A), 1e-12)), -J.T @ r)
            trial = th + step
            trial[:3] = np.clip(trial[:3], 0, 1)
            rt = resid(trial)
            if rt @ rt < r @ r:
                done = (r @ r - rt @ rt) < 1e-10 * (r @ r)
                th, r, lam = trial, rt, max(lam / 3, 1e-9)
                if done:
                    break
            else:
                lam *= 4
                if lam > 1e10:
                    break
        best = min(best, r @ r)
    return best


# ---- tests ----------------------------------------------------------------------------------

def test_probes_and_integers():
    assert [sm.tsa_host_numeric_mode(), sm.tsa_host_vendor(), sm.tsa_host_column(), sm.tsa_host_sabotage(),
            sm.tsa_vendor()] == [1, "cpu", "cpu", False, "cpu"]
    assert refusal(sm.tsa_host_numeric_mode, 1) == \
        "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"
    assert refusal(sm.holtwinters_fit, 1, 2) == "TypeError: <dizu function>() missing 4 required positional arguments"
    f = Fit(series(2, 6, 3, 0), 3)
    base = f.params()
    assert f.call() == 6
    first = f.comp.tobytes()
    for params in ([np.int64(6), 2, 3, 2, f.eps], (6, 2, np.int32(3), 2, True and f.eps)):
        f.comp[:] = 7
        assert sm.holtwinters_fit(A(f.y), A(f.comp), A(f.stats), A(f.counts), params, "add") == 6
        assert f.comp.tobytes() == first
    nb = "tsa host: integers expected, not booleans"
    for bad, message in [([True] + base[1:], nb), ([np.bool_(True)] + base[1:], nb), ([6.0] + base[1:], "integer")]:
        assert message in refusal(sm.holtwinters_fit, A(f.y), A(f.comp), A(f.stats), A(f.counts), bad, "add")
    assert refusal(sm.holtwinters_fit, True, A(f.comp), A(f.stats), A(f.counts), base, "add") == nb
    # eps goes through the float protocol, where True reads 1.0.
    assert sm.holtwinters_fit(A(f.y), A(f.comp), A(f.stats), A(f.counts), base[:4] + [True], "add") == 6


def test_shapes_written():
    f = Fit(series(2, 6, 3, 1), 3)
    assert f.call() == 6
    assert f.comp[18] == 7 and f.stats[8] == 7 and f.counts[4] == 7
    assert not (f.comp[:18] == 7).any() and not (f.stats[:8] == 7).any() and (f.counts[:4] != 7).all()


def test_refusal_order():
    f = Fit(series(2, 8, 4, 2), 4)
    y = f.y.copy()
    a, p = f.call, f.params
    params_len = "holtwinters_fit: params must contain 5 or 6 values (n, batch_size, frequency, start_periods, " \
                 "eps[, init_method]), got "
    cases = [
        (lambda: sm.holtwinters_fit(A(y), A(f.comp), A(f.stats), A(f.counts), [8, 2, 4, 2], "add"), params_len + "4"),
        (lambda: sm.holtwinters_fit(A(y), 0, 0, 0, [8, 2, 4, 2, 0.1, 0, 0], "add"), params_len + "7"),
        (lambda: sm.holtwinters_fit(0, A(f.comp), 0, 0, p(), "add"), "deruzo: null float32 buffer address"),
        (lambda: sm.holtwinters_fit(0, A(f.comp), A(f.stats), 0, p(), "add"), "deruzo: null int32 buffer address"),
        (lambda: a(init=-1), "holtwinters_fit: init_method must be 0 (heuristic) or 1 (estimated), got -1"),
        (lambda: a(init=2, batch=0), "holtwinters_fit: init_method must be 0 (heuristic) or 1 (estimated), got 2"),
        (lambda: a(endog=0, batch=0), "holtwinters fit: batch_size must be >= 1 (batch_size=0); the input read is "
         "batch_size * n cells"),
        (lambda: a(n=0), "holtwinters fit: n must be >= 1 (n=0); the input read is batch_size * n cells"),
        (lambda: a(n=2**62), "holtwinters fit: batch_size * n overflowed (batch_size=2, n=4611686018427387904)"),
        # 2 * (2^61 + 1) fits int64, but no buffer holds that many float32 values.
        (lambda: a(n=2**61 + 1), "holtwinters_fit: size product overflows int64"),
        (lambda: a(endog=0), "deruzo: null float32 buffer address"),
        (lambda: a(seasonal="Add"), "seasonal='Add': Seasonal must be either 'additive'/'add' or "
         "'multiplicative'/'mul' (holtwinters.pyx:197)"),
        (lambda: a(seasonal="additive "), "seasonal='additive ': Seasonal must be either 'additive'/'add' or "
         "'multiplicative'/'mul' (holtwinters.pyx:197)"),
        (lambda: a(batch=1, freq=1), "seasonal_periods: Frequency must be >= 2. Given: 1"),
        (lambda: a(sp=1), "start_periods: Start Periods must be >= 2. Given: 1"),
        (lambda: a(freq=2, sp=3), "seasonal_periods (2) cannot be less than start_periods (3)."),
        (lambda: a(eps=1e-50), "eps: Epsilon must be positive. Given: 0.0"),
        (lambda: a(eps=float("nan")), "eps: Epsilon must be positive. Given: nan"),
        (lambda: a(n=7, batch=1), "Length of time series (7) must be at least freq*start_periods (8)."),
        # The product is formed exactly: 2^62 * 2 is refused, not wrapped.
        (lambda: a(n=8, batch=1, freq=2**62, sp=2), "Length of time series (8) must be at least freq*start_periods "
         "(9223372036854775808)."),
    ]
    for call, message in cases:
        assert refusal(call) == message
    bad = f.y.copy()
    bad[1, 2], bad[1, 5], bad[0, 6] = np.nan, -1, -0.0
    g = Fit(bad, 4)
    assert refusal(g.call) == "endog[series 1, t=2]=nan is not finite (DEVIATION 664)"
    assert refusal(lambda: g.call(seasonal="mul")) == \
        "endog[series 0, t=6]=-0.0 must be strictly positive under seasonal='multiplicative' (DEVIATION 664)"
    for h in (f, g):
        assert (h.comp == 7).all() and (h.stats == 7).all() and (h.counts == 7).all()


@pytest.mark.parametrize("freq,seasonal", [(4, "add"), (7, "mul"), (12, "add"), (12, "multiplicative")])
def test_heuristic_fit_reaches_the_float64_minimum(freq, seasonal):
    additive = seasonal.startswith("add")
    y = series(3, 6 * freq, freq, freq, multiplicative=not additive)
    f = Fit(y, freq, seasonal=seasonal)
    f.call()
    level, trend, season, stats, counts = f.parts()
    for i in range(3):
        best = grid_minimum(y[i], freq, 2, additive)
        assert stats[0, i] <= best * (1 + 1e-3)
        l0, b0, s0 = decompose64(y[i], freq, 2, additive)
        sse, comps = recursion64(y[i], l0, b0, s0, *stats[1:, i], additive, freq)
        assert stats[0, i] == pytest.approx(sse, rel=1e-3)
        ref = np.array(comps)
        np.testing.assert_allclose(level[:, i], ref[:, 0], rtol=1e-3)
        np.testing.assert_allclose(season[:, i], ref[:, 2], rtol=2e-3, atol=2e-3)
        assert counts[1, i] in (1, 2, 3) and counts[0, i] >= 1


@pytest.mark.parametrize("freq,seasonal", [(4, "add"), (7, "mul")])
def test_estimated_fit_reaches_a_float64_lm(freq, seasonal):
    additive = seasonal == "add"
    y = series(2, 5 * freq, freq, 40 + freq, multiplicative=not additive)
    f = Fit(y, freq, seasonal=seasonal, init=1)
    f.call()
    level, trend, season, stats, counts = f.parts()
    for i in range(2):
        assert stats[0, i] <= lm64(y[i], freq, 2, additive) * (1 + 1e-3)
        assert counts[1, i] in (0, 1, 2)
        a, b, g = stats[1:, i].astype(np.float64)
        lv, tr, se = (c[:, i].astype(np.float64) for c in (level, trend, season))
        for t in range(2 * freq, f.n):
            r = t - freq
            s = se[r - freq]
            u = y[i, t] - s if additive else y[i, t] / s
            l1 = a * u + (1 - a) * (lv[r - 1] + tr[r - 1])
            assert lv[r] == pytest.approx(l1, rel=1e-4, abs=1e-4)
            assert tr[r] == pytest.approx(b * (l1 - lv[r - 1]) + (1 - b) * tr[r - 1], rel=1e-3, abs=1e-4)
            v = y[i, t] - l1 if additive else y[i, t] / l1
            assert se[r] == pytest.approx(g * v + (1 - g) * s, rel=1e-3, abs=1e-4)


@pytest.mark.parametrize("init", [0, 1])
def test_same_bits_for_every_worker_count(monkeypatch, init):
    f = Fit(series(200, 36, 12, 5), 12, init=init)

    def run():
        f.call()
        return f.comp.tobytes() + f.stats.tobytes() + f.counts.tobytes()

    outs = results_per_worker_count(monkeypatch, run)
    assert outs[0] == outs[1] == outs[2]


# Sizes no caller buffer can have, in both modules: refused before anything is allocated
# or written (select_d would otherwise write d_max into 2^62 orders).
SIZE_REFUSALS = [
    ("holtwinters_forecast", lambda st, o: (A(st), A(o), [8, 1, 4, 2**61 + 1], "add")),
    ("kpss_test", lambda y, o: (A(y), A(o), A(o), [1, 2**61 + 1, 0, 0, 1, 0.05])),
    ("select_d", lambda y, o: (A(y), A(o), [2**62, 40, 0, 4, 2, 0.05])),
    ("select_d", lambda y, o: (A(y), A(o), [2**61 + 1, 40, 0, 4, 2, 0.05])),
    ("select_d", lambda y, o: (A(y), A(o), [2**63 - 1, 40, 0, 4, 2, 0.05])),
    ("select_d", lambda y, o: (A(y), A(o), [2**62, 40, 0, 4, 0, 0.05])),
    ("select_d", lambda y, o: (A(y), A(o), [3, 2**61 + 1, 0, 4, 2, 0.05])),
]


@pytest.mark.parametrize("mod", [sm, pt], ids=["smoothing", "predictts"])
@pytest.mark.parametrize("name, args", SIZE_REFUSALS)
def test_sizes_no_buffer_can_have_are_refused(mod, name, args):
    data = np.ones(64, F)
    out = np.full(64, -7, F)
    assert refusal(getattr(mod, name), *args(data, out)) == name + ": size product overflows int64"
    assert (out == -7).all()


def test_shared_entries_answer_as_in_predictts():
    f = Fit(series(5, 30, 6, 9), 6, init=1)
    L = f.call()
    outs = []
    for mod in (sm, pt):
        fc, pr = np.zeros(5 * 8, F), np.zeros(5 * 10, F)
        assert mod.holtwinters_forecast(A(f.comp), A(fc), [30, 5, 6, 8], "add") == 40
        assert mod.holtwinters_predict(A(f.comp), A(pr), [30, 5, 6, 20, 30], "add") == 50
        y = series(3, 60, 6, 3)
        flags, stats, d = np.zeros(3, I32), np.zeros(3, F), np.zeros(3, I32)
        assert mod.kpss_test(A(y), A(flags), A(stats), [3, 60, 0, 0, 1, 0.05]) == 3
        assert mod.select_d(A(y), A(d), [3, 60, 0, 1, 2, 0.05]) == 3
        outs.append(fc.tobytes() + pr.tobytes() + flags.tobytes() + stats.tobytes() + d.tobytes())
    assert outs[0] == outs[1] and L == 24 * 5
    assert refusal(sm.holtwinters_forecast, True, 1, [30, 5, 6, 8], "add") == \
        "holtwinters host: integers expected, not booleans"
