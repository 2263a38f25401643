"""deruzo_bootstrap: entry, refusals, replicate rows and statistics against a numpy
re-implementation of the streams, intervals against float64, batches and worker counts."""
import math
import statistics

import numpy as np
import pytest

import deruzo_bootstrap as m
from bootstrap_reference import replicate_rows, stream_key
from testutil import WORKER_COUNTS, addr, assert_arity_messages, refusal, use_worker_count

F = np.float32
SENTINEL = np.uint32(0x7FA5A5A5)
NAMES = ["resample_host_numeric_mode", "resample_host_vendor", "resample_host_column", "resample_host_sabotage",
         "resample_vendor", "resample_ranges_parallel_available", "resample_numeric_mode", "bootstrap",
         "bootstrap_unpaired", "permutation_test", "permutation_samples", "resample_indices",
         "monte_carlo_integrate"]
STATS = {"mean": 0, "std": 1, "quantile": 2, "pearson": 3, "diff_means": 4, "trimmed_mean": 5}


class Outs:
    """distribution_out, sorted_out and scalars_out for R replicates, filled with sentinels."""

    def __init__(self, R):
        self.dist = np.full(R, SENTINEL).view(F)
        self.sorted = np.full(R, SENTINEL).view(F)
        self.scalars = np.full(6, np.uint64(0x7FF5A5A5A5A5A5A5)).view(np.float64)

    def addrs(self):
        return [addr(self.dist), addr(self.sorted), addr(self.scalars)]

    def untouched(self):
        return (np.all(self.dist.view(np.uint32) == SENTINEL) and np.all(self.sorted.view(np.uint32) == SENTINEL)
                and np.all(self.scalars.view(np.uint64) == np.uint64(0x7FF5A5A5A5A5A5A5)))


def paired(x, statistic=0, R=64, seed=7, method=0, cl=0.95, alternative=0, q=0.5, r_first=0, n=None, d=None):
    x = np.ascontiguousarray(x, F)
    if x.ndim == 1:
        x = x[:, None]
    o = Outs(R)
    m.bootstrap([addr(x)] + o.addrs(), [x.shape[0] if n is None else n, x.shape[1] if d is None else d, statistic, R,
                                        seed, method, cl, alternative, q, r_first])
    return o


def unpaired(x, y, R=64, seed=7, method=0, cl=0.95, alternative=0, r_first=0):
    x, y = np.ascontiguousarray(x, F), np.ascontiguousarray(y, F)
    o = Outs(R)
    m.bootstrap_unpaired([addr(x), addr(y)] + o.addrs(), [len(x), len(y), R, seed, method, cl, alternative, r_first])
    return o


def sample(n, d=2, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d)).astype(F)
    x[:, 1] = (0.6 * x[:, 0] + 0.8 * x[:, 1]).astype(F)
    return x


# ---------------------------------------------------------------- entry

def test_names_probes_and_arity():
    assert sorted(NAMES) == sorted(n for n in dir(m) if not n.startswith("__"))
    for name, want in [("resample_host_numeric_mode", 1), ("resample_host_vendor", "cpu"),
                       ("resample_host_column", "cpu"), ("resample_host_sabotage", False),
                       ("resample_vendor", "cpu"), ("resample_ranges_parallel_available", 1),
                       ("resample_numeric_mode", 1)]:
        got = getattr(m, name)()
        assert got == want and type(got) is type(want), name
        assert_arity_messages(getattr(m, name), 0)
    for name in NAMES[7:]:
        assert_arity_messages(getattr(m, name), 2)


def test_conversions():
    x = sample(20)
    base = paired(x, statistic=1, R=16)
    # 2.9 in an integer slot reads as 2, True as 1.
    o = Outs(16)
    m.bootstrap([addr(x)] + o.addrs(), [20, 2.9, True, 16, 7, 0, 0.95, 0, 0.5, 0])
    assert o.dist.tobytes() == base.dist.tobytes() and o.scalars.tobytes() == base.scalars.tobytes()
    base = paired(x, R=16)
    # confidence 0.95 reaches the driver as the float32 nearest to it.
    o32 = paired(x, R=16, cl=float(F(0.95)))
    assert o32.scalars.tobytes() == base.scalars.tobytes()
    # A negative seed is its two's-complement pattern.
    neg = paired(x[:, 0], R=16, seed=-1)
    want = [x[replicate_rows(stream_key(2**64 - 1, 1), r, 20), 0].astype(np.float64).mean() for r in range(16)]
    np.testing.assert_allclose(neg.dist, want, rtol=2e-6, atol=2e-7)
    text = refusal(m.bootstrap, [addr(x)] + o.addrs(), [20, 2, "two", 16, 7, 0, 0.95, 0, 0.5, 0])
    assert "invalid literal for int()" in text


class Unsized:
    def __len__(self):
        raise RuntimeError("no length here")


# Each case: (function, addrs builder, params, message). {X} etc. are filled with live addresses.
def _pp(**kw):
    p = dict(n=20, d=2, statistic=0, R=16, seed=7, method=0, cl=0.95, alternative=0, q=0.5, r_first=0)
    p.update(kw)
    return [p[k] for k in ("n", "d", "statistic", "R", "seed", "method", "cl", "alternative", "q", "r_first")]


def _up(**kw):
    p = dict(n_x=20, n_y=20, R=16, seed=7, method=0, cl=0.95, alternative=0, r_first=0)
    p.update(kw)
    return [p[k] for k in ("n_x", "n_y", "R", "seed", "method", "cl", "alternative", "r_first")]


BIG = 4611686018427387904
NAN = float("nan")
RSTEP = "resample: n_resamples must be below 2^32 (4294967296); got "
REFUSALS = [
    # entry, addrs (x, dist, sorted, scalars) or None, params, message start
    ("p", "xo3", _pp(), "bootstrap: addrs must contain 4 addresses (x, distribution_out, sorted_out, scalars_out), got 3"),
    ("p", "xo", _pp()[:9], "bootstrap: params must contain 10 values (n, d, statistic, n_resamples, seed, method, "
     "confidence_level, alternative, q_or_prop, r_first), got 9"),
    ("p", "x0s0", _pp(), "deruzo: null float32 buffer address"),
    ("p", "s0", _pp(), "deruzo: null float64 buffer address"),
    ("p", "xo", _pp(R=0), "resample: n_resamples must be positive; got 0. A zero-resample run"),
    ("p", "xo", _pp(n=0), "resample: the sample must have at least one observation; got n=0"),
    ("p", "xo", _pp(R=2**32), RSTEP + "4294967296. The replicate index"),
    ("p", "xo", _pp(r_first=-1), "bootstrap: r_first must be non-negative; got -1"),
    ("p", "xo", _pp(r_first=2**32 - 16), RSTEP + "4294967296."),
    ("p", "xo", _pp(r_first=2**63 - 1), RSTEP + "9223372036854775823."),
    ("p", "xo", _pp(statistic=3, d=1), "bootstrap: statistic 'pearson' reads 2 column(s) of the sample and "
     "n_features is 1"),
    ("p", "xo", _pp(statistic=-2, d=0), "bootstrap: statistic '?' reads 1 column(s) of the sample and n_features is 0"),
    ("p", "xo", _pp(statistic=1, n=1), "bootstrap: statistic 'std' is ddof=1 (DEVIATION 1697) and needs at least 2 "
     "observations; got n=1"),
    ("p", "xnan", _pp(), "bootstrap: the sample contains NaN or infinity at position 7. Every stage"),
    ("p", "xbig", _pp(), "bootstrap: the sample contains NaN or infinity at position 7."),
    ("p", "xo", _pp(cl=1.0), "bootstrap: confidence_level must be in (0, 1); got 1.0"),
    ("p", "xo", _pp(cl=0.99999999), "bootstrap: confidence_level must be in (0, 1); got 1.0"),
    ("p", "xo", _pp(cl=0.0), "bootstrap: confidence_level must be in (0, 1); got 0.0"),
    ("p", "xo", _pp(cl=NAN), "bootstrap: confidence_level must be in (0, 1); got nan"),
    ("p", "xo", _pp(method=2, statistic=2), "bootstrap: method='BCa' is REFUSED BY NAME for statistic 'quantile'"),
    ("p", "xo", _pp(method=2, statistic=1, n=2), "bootstrap: method='BCa' needs at least 3 observations for "
     "statistic 'std'"),
    ("p", "xo", _pp(statistic=6), "resample: statistic '?' has no fold arm; the order statistics go through the sort "
     "path (bootstrap_order_statistic)"),
    ("p", "xo", _pp(statistic=2, R=2**20), "bootstrap: statistic 'quantile' needs each replicate SORTED, and "
     "n_resamples * n = 20971520 exceeds RESAMPLE_MAX_SORT_CELLS = 4194304. Batch the run with r_first"),
    ("p", "xo", _pp(statistic=2, q=1.5), "bootstrap: statistic 'quantile' needs q in [0, 1]; got 1.5"),
    ("p", "xo", _pp(statistic=2, q=NAN), "bootstrap: statistic 'quantile' needs q in [0, 1]; got nan"),
    ("p", "xo", _pp(statistic=5, q=0.5), "bootstrap: statistic 'trimmed_mean' needs proportiontocut in [0, 0.5); "
     "got 0.5"),
    ("p", "xo", _pp(statistic=5, q=NAN), "bootstrap: statistic 'trimmed_mean' needs proportiontocut in [0, 0.5); "
     "got nan"),
    ("p", "xo", _pp(n=3, d=BIG), "bootstrap: n * n_features overflows int64; got n=3, n_features=4611686018427387904"),
    ("p", "xo", _pp(R=1), "bootstrap: the standard error needs at least 2 resamples"),
    ("p", "const", _pp(statistic=3), "bootstrap: the point estimate of 'pearson' is 0/0 -- a column of the sample is "
     "constant"),
    ("p", "const", _pp(method=2), "bootstrap: the BCa acceleration is 0/0 -- every leave-one-out statistic is "
     "identical"),
    ("p", "two", _pp(method=2, seed=5, n=2, R=2), "bootstrap: the BCa interval cannot be calculated: the bias "
     "percentile is 1.0 (every bootstrap replicate lies on one side of the point estimate)"),
    ("u", "xo4", _up(), "bootstrap(paired=False): addrs must contain 5 addresses (x, y, distribution_out, sorted_out, "
     "scalars_out), got 4"),
    ("u", "xo", _up()[:7], "bootstrap(paired=False): params must contain 8 values (n_x, n_y, n_resamples, seed, "
     "method, confidence_level, alternative, r_first), got 7"),
    ("u", "x0s0", _up(), "deruzo: null float64 buffer address"),
    ("u", "y0", _up(), "deruzo: null float32 buffer address"),
    ("u", "xo", _up(n_y=0), "resample: the sample must have at least one observation; got n=0"),
    ("u", "xo", _up(r_first=-5), "bootstrap: r_first must be non-negative; got -5"),
    ("u", "xo", _up(r_first=2**63 - 1), RSTEP + "9223372036854775823."),
    ("u", "ynan", _up(), "bootstrap: sample 1 contains NaN or infinity at position 3 (refused before any launch, "
     "IDENTITY_PATHS row 39 FACT 2)"),
    ("u", "xo", _up(cl=NAN), "bootstrap: confidence_level must be in (0, 1); got nan"),
    ("u", "xo", _up(method=2, n_x=1), "bootstrap: method='BCa' needs at least 2 observations in each sample (each "
     "leave-one-out sample must itself have a mean); got n_x=1, n_y=20"),
    ("u", "const", _up(method=2), "bootstrap: the BCa acceleration is 0/0"),
    ("u", "xo", _up(R=1), "bootstrap: the standard error needs at least 2 resamples"),
]


@pytest.mark.parametrize("entry,layout,params,message", REFUSALS, ids=[f"{i}" for i in range(len(REFUSALS))])
def test_refusals(entry, layout, params, message):
    x = sample(20)
    if layout == "const":
        x = np.ones((20, 2), F)
    if layout == "two":
        x = np.array([[0, 0], [1, 0]] + [[0, 0]] * 18, F)
    y = np.ascontiguousarray(x[:, 1])
    if layout == "xnan":
        x[3, 1] = np.nan
    if layout == "xbig":
        x[3, 1] = np.frombuffer(np.uint32(0x7F7FC99F).tobytes(), F)[0]
    if layout == "ynan":
        y[3] = np.inf
    o = Outs(16)
    if entry == "p":
        a = [addr(x)] + o.addrs()
        if layout == "xo3":
            a = a[:3]
        if layout == "x0s0":
            a[0] = a[3] = 0
        if layout == "s0":
            a[3] = 0
        got = refusal(m.bootstrap, a, params)
    else:
        xs = np.ascontiguousarray(x[:, 0])
        a = [addr(xs), addr(y)] + o.addrs()
        if layout == "xo4":
            a = a[:4]
        if layout == "x0s0":
            a[0] = a[4] = 0
        if layout == "y0":
            a[1] = 0
        got = refusal(m.bootstrap_unpaired, a, params)
    assert got.startswith(message), got
    assert o.untouched()


def test_count_checks_come_before_params():
    x = sample(4)
    o = Outs(4)
    assert refusal(m.bootstrap, [addr(x)] + o.addrs()[:2], Unsized()).endswith("got 3")
    assert refusal(m.bootstrap, [addr(x)] + o.addrs(), Unsized()) == "no length here"


def test_accepted_edges():
    # 3.4e38 itself passes; q = 1 with quantile runs; q is not read by the fold statistics.
    x = sample(20)
    x[0, 0] = F(3.4e38)
    paired(x, R=4)
    paired(sample(20), statistic=2, q=1.0, R=4)
    paired(sample(20), statistic=0, q=float("nan"), R=4)
    # n = 2048 and R = 2048 is exactly RESAMPLE_MAX_SORT_CELLS.
    paired(np.arange(2048, dtype=F), statistic=2, R=2048)
    # method 7 is percentile; alternative 5 keeps both ends finite; alternative 1 and 2 open one.
    s = sample(30)
    assert paired(s, method=7).scalars.tobytes() == paired(s, method=0).scalars.tobytes()
    five = paired(s, alternative=5).scalars
    assert np.all(np.isfinite(five))
    assert paired(s, alternative=1).scalars[2] == -np.inf
    assert paired(s, alternative=2).scalars[3] == np.inf
    # confidence 0.95 with R = 1000: levels 0.025000006 and 0.975 give indices 24 and 974.
    assert list(paired(s, R=1000).scalars[4:]) == [24.0, 974.0]
    # BCa with two observations in each sample runs.
    two = unpaired(np.array([1.0, 2.0], F), np.array([0.5, 3.0], F), R=64, method=2, seed=1)
    assert np.all(np.isfinite(two.scalars))


# ---------------------------------------------------------------- replicates against numpy

def stat64(stat, a, q):
    a = np.asarray(a, np.float64)
    c0 = a[:, 0]
    if stat == "mean":
        return c0.mean()
    if stat == "std":
        return c0.std(ddof=1)
    if stat == "quantile":
        return np.quantile(c0, q)
    if stat == "pearson":
        return np.corrcoef(c0, a[:, 1])[0, 1]
    if stat == "diff_means":
        return c0.mean() - a[:, 1].mean()
    k = int(F(len(c0)) * F(q))
    s = np.sort(c0)
    return s[k:len(s) - k].mean()


@pytest.mark.parametrize("stat,q", [("mean", 0.5), ("std", 0.5), ("quantile", 0.3), ("pearson", 0.5),
                                    ("diff_means", 0.5), ("trimmed_mean", 0.1)])
def test_replicates_match_numpy_streams(stat, q):
    n, R, seed, r_first = 37, 48, 2024, 100
    x = sample(n, 3, seed=1)
    o = paired(x, STATS[stat], R=R, seed=seed, q=q, r_first=r_first)
    key = stream_key(seed, 1)
    want = np.array([stat64(stat, x[replicate_rows(key, r_first + i, n)], q) for i in range(R)])
    scale = np.abs(x).max()
    np.testing.assert_allclose(o.dist, want, rtol=2e-6, atol=4e-7 * scale)
    np.testing.assert_allclose(o.scalars[0], stat64(stat, x, q), rtol=2e-6, atol=4e-7 * scale)
    assert o.sorted.tobytes() == np.sort(o.dist).tobytes()


def test_unpaired_replicates_match_numpy_streams():
    rng = np.random.default_rng(3)
    x, y = rng.normal(1.0, 2.0, 41).astype(F), rng.normal(0.0, 1.0, 29).astype(F)
    o = unpaired(x, y, R=40, seed=99, r_first=7)
    kx, ky = stream_key(99, 1), stream_key(99, 4)
    want = [x[replicate_rows(kx, 7 + i, 41)].astype(np.float64).mean()
            - y[replicate_rows(ky, 7 + i, 29)].astype(np.float64).mean() for i in range(40)]
    np.testing.assert_allclose(o.dist, want, rtol=1e-5, atol=1e-6)
    assert abs(o.scalars[0] - (x.mean(dtype=np.float64) - y.mean(dtype=np.float64))) < 1e-6
    # Sample x draws the rows of a paired bootstrap of x with the same seed.
    px = paired(x, R=40, seed=99, r_first=7).dist
    py = unpaired(x, np.zeros(29, F), R=40, seed=99, r_first=7).dist
    assert px.tobytes() == py.tobytes()
    # Swapping the samples negates the estimate exactly, but not the distribution.
    sw = unpaired(y, x, R=40, seed=99, r_first=7)
    assert sw.scalars[0] == -o.scalars[0]
    assert sw.dist.tobytes() != (-o.dist).tobytes()


def test_degenerate_replicates_and_edges():
    # n = 1: mean and quantile give the lone value (a -0.0 as +0.0 through the sum).
    one = paired(np.array([[-0.0]], F), R=4)
    assert np.all(one.dist.view(np.uint32) == 0)
    q1 = paired(np.array([[2.5]], F), statistic=2, q=0.9, R=4)
    assert np.all(q1.dist == 2.5)
    # Pearson of a resample with a constant column is the quiet NaN; equal columns give +0.0 diff_means.
    x = np.zeros((3, 2), F)
    x[:, 0] = [1.0, 1.0, 2.0]
    x[:, 1] = [0.0, 1.0, 2.0]
    o = paired(x, statistic=3, R=64)
    bits = o.dist.view(np.uint32)
    assert np.any(bits == 0x7FC00000) and np.all(np.isnan(o.dist) == (bits == 0x7FC00000))
    eq = np.repeat(sample(10)[:, :1], 2, axis=1)
    assert np.all(paired(eq, statistic=4, R=8).dist.view(np.uint32) == 0)
    # Constant samples: every replicate and the standard error are +0.0.
    c = unpaired(np.ones(5, F), np.ones(7, F), R=16)
    assert np.all(c.dist.view(np.uint32) == 0) and c.scalars[1] == 0.0 and c.scalars[2] == c.scalars[3] == 0.0


# ---------------------------------------------------------------- intervals against float64

def interp(s, level):
    pos = float(F(level) * F(len(s) - 1))
    k = min(max(int(math.floor(pos)), 0), len(s) - 1)
    k1 = min(k + 1, len(s) - 1)
    return s[k] + (pos - k) * (s[k1] - s[k])


def levels(cl, alternative):
    alpha = F(1) - F(cl)
    tail = alpha if alternative else F(alpha * F(0.5))
    return tail, F(1) - tail


@pytest.mark.parametrize("method,alternative", [(0, 0), (1, 0), (0, 1), (1, 2), (0, 2)])
def test_percentile_and_basic_endpoints(method, alternative):
    x = sample(300)
    R = 999
    o = paired(x, statistic=1, R=R, method=method, cl=0.9, alternative=alternative)
    s = o.sorted.astype(np.float64)
    tail, upper = levels(0.9, alternative)
    lo, hi = interp(s, tail), interp(s, upper)
    if method == 1:
        lo, hi = 2 * o.scalars[0] - hi, 2 * o.scalars[0] - lo
    tol = 1e-6 * (s[-1] - s[0]) + 1e-6 * abs(o.scalars[0])
    if alternative != 1:
        assert abs(o.scalars[2] - lo) <= tol
    if alternative != 2:
        assert abs(o.scalars[3] - hi) <= tol
    assert o.scalars[4] == int(F(tail) * F(R - 1)) and o.scalars[5] == int(F(upper) * F(R - 1))
    assert abs(o.scalars[1] - np.std(o.dist.astype(np.float64), ddof=1)) <= 1e-6 * o.scalars[1]


def bca_levels(dist_sorted, theta, jack, tail):
    s = np.asarray(dist_sorted, np.float64)
    z0p = (np.sum(s <= theta) + np.sum(s < theta)) / (2 * len(s))
    nd = statistics.NormalDist()
    z0 = nd.inv_cdf(z0p)
    za = nd.inv_cdf(float(tail))
    u = (np.mean(jack) - jack) * (len(jack) - 1)
    a = np.sum(u ** 3) / len(jack) ** 3 / (6 * (np.sum(u ** 2) / len(jack) ** 2) ** 1.5)
    return [nd.cdf(z0 + (z0 + z) / (1 - a * (z0 + z))) for z in (za, -za)]


def jackknife64(c, stat):
    n = len(c)
    out = []
    for i in range(n):
        rest = np.delete(c, i)
        out.append(rest.mean() if stat == 0 else rest.std(ddof=1))
    return np.array(out)


@pytest.mark.parametrize("stat", [0, 1, 4])
def test_bca_levels_and_endpoints(stat):
    x = sample(150, seed=5)
    x[:, 0] = np.exp(x[:, 0]).astype(F)   # skewed, so the acceleration is not small
    R = 2000
    o = paired(x, statistic=stat, R=R, method=2, cl=0.9, seed=11)
    x64 = x.astype(np.float64)
    jack = jackknife64(x64[:, 0], stat) if stat != 4 else jackknife64(x64[:, 0], 0) - jackknife64(x64[:, 1], 0)
    a1, a2 = bca_levels(o.sorted, o.scalars[0], jack, levels(0.9, 0)[0])
    e = float(F(R - 1))
    # Reported indices are the truncated float32 levels times R - 1.
    assert abs(o.scalars[4] - a1 * e) <= 1e-5 * e + 1
    assert abs(o.scalars[5] - a2 * e) <= 1e-5 * e + 1
    s = o.sorted.astype(np.float64)
    for got, level in ((o.scalars[2], a1), (o.scalars[3], a2)):
        k = int(level * e)
        assert s[max(k - 1, 0)] <= got <= s[min(k + 2, R - 1)]


def test_unpaired_bca():
    rng = np.random.default_rng(8)
    x, y = np.exp(rng.normal(size=60)).astype(F), rng.normal(size=45).astype(F)
    R = 2000
    o = unpaired(x, y, R=R, method=2, cl=0.95, seed=4)
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    ux = jackknife64(x64, 0) - y64.mean()
    uy = x64.mean() - jackknife64(y64, 0)
    # The acceleration of several samples sums their third and second moments.
    nd = statistics.NormalDist()
    s = o.sorted.astype(np.float64)
    theta = o.scalars[0]
    z0 = nd.inv_cdf((np.sum(s <= theta) + np.sum(s < theta)) / (2 * R))
    c3 = c2 = 0.0
    for u in (ux, uy):
        d = (u.mean() - u) * (len(u) - 1)
        c3 += np.sum(d ** 3) / len(u) ** 3
        c2 += np.sum(d ** 2) / len(u) ** 2
    a = c3 / (6 * c2 ** 1.5)
    za = nd.inv_cdf(float(levels(0.95, 0)[0]))
    a1, a2 = (nd.cdf(z0 + (z0 + z) / (1 - a * (z0 + z))) for z in (za, -za))
    e = float(F(R - 1))
    assert abs(o.scalars[4] - a1 * e) <= 1e-5 * e + 1
    assert abs(o.scalars[5] - a2 * e) <= 1e-5 * e + 1


# ---------------------------------------------------------------- batches and worker counts

@pytest.mark.parametrize("stat", list(STATS.values()))
def test_batches_give_the_unbatched_bits(stat):
    x = sample(40, seed=2)
    whole = paired(x, stat, R=1000, q=0.2, seed=5)
    a = paired(x, stat, R=500, q=0.2, seed=5)
    b = paired(x, stat, R=500, q=0.2, seed=5, r_first=500)
    assert np.concatenate([a.dist, b.dist]).tobytes() == whole.dist.tobytes()
    assert paired(x, stat, R=3, q=0.2, seed=5, r_first=5).dist.tobytes() == whole.dist[5:8].tobytes()


def test_unpaired_batches_give_the_unbatched_bits():
    x, y = sample(33)[:, 0].copy(), sample(21, seed=9)[:, 0].copy()
    whole = unpaired(x, y, R=1000, seed=5)
    parts = [unpaired(x, y, R=500, seed=5, r_first=r) for r in (0, 500)]
    assert np.concatenate([p.dist for p in parts]).tobytes() == whole.dist.tobytes()


@pytest.mark.parametrize("workers", WORKER_COUNTS)
def test_worker_counts_give_the_same_bits(monkeypatch, workers):
    x = sample(300, seed=4)
    x2 = np.ascontiguousarray(x[:200, 1])
    ref = {}
    use_worker_count(monkeypatch, "1")
    for stat, method in [(0, 2), (1, 2), (2, 0), (3, 1), (4, 2), (5, 0)]:
        ref[stat] = paired(x, stat, R=257, method=method, q=0.25, seed=3)
    ref["u"] = unpaired(x[:, 0].copy(), x2, R=257, method=2, seed=3)
    use_worker_count(monkeypatch, workers)
    for stat, method in [(0, 2), (1, 2), (2, 0), (3, 1), (4, 2), (5, 0)]:
        o = paired(x, stat, R=257, method=method, q=0.25, seed=3)
        assert o.dist.tobytes() == ref[stat].dist.tobytes() and o.scalars.tobytes() == ref[stat].scalars.tobytes()
    o = unpaired(x[:, 0].copy(), x2, R=257, method=2, seed=3)
    assert o.dist.tobytes() == ref["u"].dist.tobytes() and o.scalars.tobytes() == ref["u"].scalars.tobytes()
