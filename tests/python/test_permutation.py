"""deruzo_bootstrap's permutation tests, resampling indices and Monte Carlo integrals:
refusals with untouched outputs, draws against the numpy stream re-implementation,
values against float64, p-values against a float32 re-implementation, batches and
worker counts."""
import numpy as np
import pytest

import deruzo_bootstrap as m
from bootstrap_reference import philox, stream_key, bounded, position_words
from testutil import WORKER_COUNTS, addr, refusal, results_per_worker_count

F = np.float32
U64 = np.uint64
SENTINEL = np.uint32(0x7FA5A5A5)
S64 = np.uint64(0x7FF5A5A5A5A5A5A5)
BIG = 2**62


def sentinel_f32(k):
    return np.full(k, SENTINEL).view(F)


def sentinel_f64(k):
    return np.full(k, S64).view(np.float64)


def untouched(*arrays):
    return all(np.all(a.view(np.uint32 if a.dtype == F else np.uint64) ==
                      (SENTINEL if a.dtype == F else S64)) for a in arrays)


def keys64(key, r, n):
    """position_key64 of positions 0 .. n-1 of replicate r."""
    out0, out1, _, _ = philox(0, 0, np.arange(n, dtype=U64), r, key)
    return (out1 << U64(32)) | out0


def ptest(x, y, statistic=4, R=64, seed=7, alternative=0, r_first=0, n_x=None, n_y=None):
    x, y = np.ascontiguousarray(x, F), np.ascontiguousarray(y, F)
    null, sc = sentinel_f32(R), sentinel_f64(4)
    m.permutation_test([addr(x), addr(y), addr(null), addr(sc)],
                       [len(x) if n_x is None else n_x, len(y) if n_y is None else n_y, statistic, R, seed,
                        alternative, r_first])
    return null, sc


def psamples(x, y=None, R=64, seed=7, alternative=0, r_first=0):
    x = np.ascontiguousarray(x, F)
    ya = np.ascontiguousarray(y, F) if y is not None else np.zeros(1, F)
    null, sc = sentinel_f32(R), sentinel_f64(4)
    m.permutation_samples([addr(x), addr(ya), addr(null), addr(sc)],
                          [len(x), len(ya) if y is not None else 0, R, seed, alternative, r_first])
    return null, sc


def indices(n, n_samples, replace, seed=11):
    out = np.full(n_samples, -7, np.int32)
    m.resample_indices([addr(out)], [n, n_samples, replace, seed])
    return out


def mc(f_id, lower, upper, n_samples, seed=5, i_first=0):
    lo, up, sc = np.asarray(lower, F), np.asarray(upper, F), sentinel_f64(4)
    m.monte_carlo_integrate([addr(lo), addr(up), addr(sc)], [f_id, n_samples, seed, i_first])
    return sc


def pvalue_f32(null, observed, alternative):
    """The p-value and counts, step by step in float32."""
    observed = F(observed)
    gamma = np.abs(F(observed * F(100 * 2.0**-23)))
    hi, lo = F(observed + gamma), F(observed - gamma)
    le, ge = int(np.sum(null <= hi)), int(np.sum(null >= lo))
    n1 = F(len(null) + 1)
    p_less, p_greater = F(F(le + 1) / n1), F(F(ge + 1) / n1)
    p = {1: p_less, 2: p_greater}.get(alternative, min(F(1), F(2 * min(p_less, p_greater))))
    return float(p), le, ge


RNG = np.random.default_rng(3)
X = RNG.normal(size=13).astype(F)
Y = (RNG.normal(size=9) + 0.5).astype(F)
NAN3 = np.array([1, 2, 3, np.nan, 5], F)
HUGE = np.array([1, 3.40282e38], F)

# ---------------------------------------------------------------- refusals

POS = ("resample: n_resamples must be positive; got 0. A zero-resample run has no bootstrap distribution, no "
       "standard error and no interval, and SciPy's n_resamples=0 arm exists only to re-interval an EXISTING "
       "bootstrap_result, which this surface does not carry.")


def r_limit(v):
    return (f"resample: n_resamples must be below 2^32 (4294967296); got {v}. The replicate index occupies the HIGH "
            "32 bits of the Philox subsequence (index_map::position_subsequence), so a larger one would alias "
            "replicate r - 2^32 and return a uniform, wrong answer. To close this refusal, widen the subsequence "
            "packing to use the offset word as well and re-gate check_index_map_is_positional.")


NOT_IMPL = ("' is NOT IMPLEMENTED for the two-sample independent case. The implemented arms are mean, std and "
            "diff_means. An order statistic would need a per-replicate sort of the permuted group (the bootstrap's "
            "sort path does not apply, because the group membership changes every replicate); pearson is SciPy's "
            "permutation_type='pairings', a different null, not implemented.")
PT_NAN = ("permutation_test: the pooled sample contains NaN or infinity at position {}; non-finite input is "
          "refused before any launch (see bootstrap_host for the row-39 reason).")
PS_NAN = ("permutation_test: sample {} contains NaN or infinity at position {} (refused before any launch, "
          "IDENTITY_PATHS row 39 FACT 2)")
F32N, F64N, I32N = ("deruzo: null float32 buffer address", "deruzo: null float64 buffer address",
                    "deruzo: null int32 buffer address")

# (x, y, addr overrides, params overrides, message); params: n_x, n_y, statistic, R, seed, alternative, r_first
PT_CASES = [
    (X, Y, {}, {0: 0}, "permutation_test: both samples must be non-empty; got n_x=0 n_y=9"),
    (X, Y, {}, {1: -4}, "permutation_test: both samples must be non-empty; got n_x=13 n_y=0"),
    (X, Y, {}, {3: 0}, POS),
    (X, Y, {}, {3: 2**32}, r_limit(2**32)),
    (X, Y, {}, {6: -1}, "permutation_test: r_first must be non-negative; got -1"),
    (X, Y, {}, {6: 2**32 - 8}, r_limit(2**32)),
    (X, Y, {}, {3: 2**31, 6: 2**63 - 1}, r_limit(2**63 - 1 + 2**31)),
    (X[:1], Y, {}, {2: 1}, "permutation_test: statistic 'std' is ddof=1 and needs at least 2 observations in "
                           "the first sample; got n_x=1"),
    (NAN3, Y, {}, {2: 2}, PT_NAN.format(3)),
    (X, HUGE, {}, {}, PT_NAN.format(14)),
    (X, Y, {}, {2: 2}, "permutation_test: statistic 'quantile" + NOT_IMPL),
    (X, Y, {}, {2: 3}, "permutation_test: statistic 'pearson" + NOT_IMPL),
    (X, Y, {}, {2: 5}, "permutation_test: statistic 'trimmed_mean" + NOT_IMPL),
    (X, Y, {}, {2: 7}, "permutation_test: statistic '?" + NOT_IMPL),
    (X, Y, {}, {2: -1}, "permutation_test: statistic '?" + NOT_IMPL),
    (X, Y, {0: 0}, {0: 0}, F32N),
    (X, Y, {1: 0}, {}, F32N),
    (X, Y, {2: 0}, {}, F32N),
    (X, Y, {3: 0}, {}, F64N),
]


def assert_test_refusal(fn, x, y, params, aover, pover, message):
    """fn over (x, y, null_out, scalars_out) with the overrides refuses with message and
    leaves both outputs as they were."""
    null, sc = sentinel_f32(8), sentinel_f64(4)
    addrs = [addr(x), addr(y), addr(null), addr(sc)]
    for k, v in aover.items():
        addrs[k] = v
    for k, v in pover.items():
        params[k] = v
    assert refusal(fn, addrs, params) == message
    assert untouched(null, sc)


@pytest.mark.parametrize("x,y,aover,pover,message", PT_CASES)
def test_permutation_test_refusals(x, y, aover, pover, message):
    assert_test_refusal(m.permutation_test, x, y, [len(x), len(y), 4, 8, 1, 0, 0], aover, pover, message)


def test_permutation_test_converts_params_before_addresses():
    assert "invalid literal for int()" in refusal(m.permutation_test, [0, 0, 0, 0], [13, 9, 4, "many", 1, 0, 0])


def test_permutation_count_messages():
    assert refusal(m.permutation_test, [0] * 3, []) == (
        "permutation_test: addrs must contain 4 addresses (x, y, null_out, scalars_out), got 3")
    assert refusal(m.permutation_test, [0] * 4, [0] * 8) == (
        "permutation_test: params must contain 7 values (n_x, n_y, statistic, n_resamples, seed, alternative, "
        "r_first), got 8")
    msg = ("permutation_test(samples): addrs must hold 4 addresses and params 6 values (n, n_y, n_resamples, seed, "
           "alternative, r_first)")
    assert refusal(m.permutation_samples, [0] * 3, [0] * 6) == msg
    assert refusal(m.permutation_samples, [0] * 4, [0] * 5) == msg
    assert refusal(m.resample_indices, [0, 0], [0] * 4) == (
        "resample: addrs must hold 1 address and params 4 values (n, n_samples, replace, seed)")
    assert refusal(m.monte_carlo_integrate, [0] * 2, [0] * 4) == (
        "monte_carlo_integrate: addrs must contain 3 addresses (lower, upper, scalars_out), got 2")
    assert refusal(m.monte_carlo_integrate, [0] * 3, [0] * 3) == (
        "monte_carlo_integrate: params must contain 4 values (f_id, n_samples, seed, i_first), got 3")


PAIRED_MSG = ("permutation_test(permutation_type='samples'): the two samples must be PAIRED, the same length; "
              "got n_x=13, n_y=9")
# params: n, n_y, R, seed, alternative, r_first
PS_CASES = [
    (X, X, {0: 0}, {0: 0}, F32N),
    (X, X, {2: 0, 0: 0}, {}, F32N),
    (X, X, {3: 0, 0: 0}, {}, F64N),
    (X, X, {1: 0}, {}, F32N),
    (X, X, {3: 0}, {2: "many"}, F64N),  # output addresses come before the params
    (X, X, {}, {0: 0}, "permutation_test(permutation_type='samples'): the sample is empty"),
    (X, Y, {}, {1: 9}, PAIRED_MSG),
    (X, X, {}, {2: 0}, POS),
    (X, X, {}, {5: -2}, "permutation_test: r_first must be non-negative; got -2"),
    (X, X, {}, {2: 2**31, 5: 2**63 - 1}, r_limit(2**63 - 1 + 2**31)),
    (NAN3, NAN3, {}, {1: 0}, PS_NAN.format(0, 3)),
    (X[:5], NAN3, {}, {0: 5, 1: 5}, PS_NAN.format(1, 3)),
    (HUGE, HUGE, {}, {0: 2, 1: 2}, PS_NAN.format(0, 1)),
]


@pytest.mark.parametrize("x,y,aover,pover,message", PS_CASES)
def test_permutation_samples_refusals(x, y, aover, pover, message):
    assert_test_refusal(m.permutation_samples, x, y, [len(x), len(y), 8, 1, 0, 0], aover, pover, message)


CANNOT = "resample: cannot sample 6 out of arrays with dim 5 when replace is False (scikit-learn's words)"
LIMIT31 = "resample: n and n_samples must be below 2^31 (int32 row indices)"


@pytest.mark.parametrize("address,params,message", [
    (0, [5, 2, 1, 0], I32N),
    (None, [0, 2, 1, 0], "resample: the arrays must have at least one row; got n=0"),
    (None, [5, 0, 1, 0], "resample: n_samples must be positive; got 0"),
    (None, [2**31, 2, 1, 0], LIMIT31),
    (None, [5, 2**31, 1, 0], LIMIT31),
    (None, [5, 6, 0, 0], CANNOT),
])
def test_resample_indices_refusals(address, params, message):
    out = np.full(4, -7, np.int32)
    assert refusal(m.resample_indices, [addr(out) if address is None else address], params) == message
    assert np.all(out == -7)


def box_msg(d, lo, up):
    return (f"monte_carlo_integrate: upper must exceed lower in every dimension; dimension {d} has lower={lo} "
            f"upper={up}. A degenerate or inverted box has no uniform measure, and a negative span would silently "
            "return a negative-volume answer rather than raising.")


ARMS = ("is not one of the three compiled arms (0 const, 1 sum, 2 product); the integrand is a comptime parameter "
        "of host_monte_carlo_integrate and a new one is one arm plus one closed form (resample/checks/statistics)")


@pytest.mark.parametrize("lower,upper,params,message", [
    ([0, 0], [1, 1], [3, 0, 1, 0], "monte_carlo_integrate: integrand id 3 " + ARMS),
    ([0, 0], [1, 1], [-1, 0, 1, 0], "monte_carlo_integrate: integrand id -1 " + ARMS),
    ([0, 0], [1, 1], [1, 0, 1, 0], "monte_carlo_integrate: n_samples must be positive; got 0"),
    ([0, 0], [1, 1], [1, 5, 1, -3], "monte_carlo_integrate: i_first must be non-negative; got -3"),
    ([0, 0], [1, 1], [1, BIG, 1, BIG], r_limit(2**63)),
    ([0, 0], [1, 1], [1, 2**32, 1, 0], r_limit(2**32)),
    ([0.5, 0], [0.5, 1], [1, 5, 1, 0], box_msg(0, "0.5", "0.5")),
    ([0, 2], [1, -1.5], [1, 5, 1, 0], box_msg(1, "2.0", "-1.5")),
    ([0, np.nan], [1, 1], [1, 5, 1, 0], box_msg(1, "nan", "1.0")),
])
def test_monte_carlo_refusals(lower, upper, params, message):
    lo, up, sc = np.asarray(lower, F), np.asarray(upper, F), sentinel_f64(4)
    assert refusal(m.monte_carlo_integrate, [addr(lo), addr(up), addr(sc)], params) == message
    assert untouched(sc)
    assert refusal(m.monte_carlo_integrate, [addr(lo), addr(up), 0], params) == F64N
    assert refusal(m.monte_carlo_integrate, [0, addr(up), addr(sc)], params) == F32N


def test_i_first_plus_n_samples_that_wraps_int64_is_refused_by_its_true_sum():
    lo, up, sc = np.zeros(2, F), np.ones(2, F), sentinel_f64(4)
    assert refusal(m.monte_carlo_integrate, [addr(lo), addr(up), addr(sc)], [1, BIG, 0, BIG]) == r_limit(2**63)


# ---------------------------------------------------------------- independent test

def chosen_groups(key, r, n, n_x):
    order = np.lexsort((np.arange(n), keys64(key, r, n)))
    first = np.zeros(n, bool)
    first[order[:n_x]] = True
    return first


@pytest.mark.parametrize("statistic", [0, 1, 4])
def test_independent_null_against_numpy_groups(statistic):
    x = RNG.normal(size=300).astype(F)
    y = (RNG.normal(size=217) * 2 + 0.3).astype(F)
    pooled = np.concatenate([x, y]).astype(np.float64)
    R, r_first, seed = 24, 5, -3
    null, sc = ptest(x, y, statistic, R=R, seed=seed, r_first=r_first)
    key = stream_key(seed, 2)
    want = []
    for r in range(r_first, r_first + R):
        g = chosen_groups(key, r, len(pooled), len(x))
        want.append({0: pooled[g].mean(), 1: pooled[g].std(ddof=1),
                     4: pooled[g].mean() - pooled[~g].mean()}[statistic])
    np.testing.assert_allclose(null, want, rtol=3e-6, atol=3e-6)
    obs = {0: x.astype(np.float64).mean(), 1: x.astype(np.float64).std(ddof=1),
           4: x.astype(np.float64).mean() - y.astype(np.float64).mean()}[statistic]
    assert abs(sc[0] - obs) <= 3e-6 * max(1, abs(obs))
    for alternative in (0, 1, 2):
        _, s2 = ptest(x, y, statistic, R=R, seed=seed, r_first=r_first, alternative=alternative)
        assert (s2[1], int(s2[2]), int(s2[3])) == pvalue_f32(null, sc[0], alternative)


def test_group_membership_breaks_equal_keys_by_position():
    # Distinct values, one replicate: the first group is the n_x smallest (key, position)
    # pairs, so reading the group back from the mean of powers of two recovers it exactly.
    n, n_x = 20, 7
    pooled = (2.0 ** np.arange(n)).astype(F)
    for r in range(6):
        null, _ = ptest(pooled[:n_x], pooled[n_x:], 0, R=1, seed=42, r_first=r)
        total = int(round(float(null[0]) * n_x))
        g = chosen_groups(stream_key(42, 2), r, n, n_x)
        assert total == int(sum(2**i for i in np.nonzero(g)[0]))


def test_shifted_samples_are_significant():
    x = RNG.normal(size=40).astype(F)
    y = (RNG.normal(size=40) + 1.5).astype(F)
    null, sc = ptest(x, y, 4, R=9999)
    assert sc[1] < 0.01 and sc[1] > 0
    assert (sc[1], int(sc[2]), int(sc[3])) == pvalue_f32(null, sc[0], 0)


def test_n_x_one_with_mean_takes_one_pooled_value_per_replicate():
    pooled = np.array([3, 5, 7, 11], F)
    null, _ = ptest(pooled[:1], pooled[1:], 0, R=32)
    assert set(null.tolist()) <= set(pooled.tolist())


# ---------------------------------------------------------------- paired tests

def swap_bits(seed, r, n):
    return (keys64(stream_key(seed, 5), r, n) >> U64(63)).astype(bool)


@pytest.mark.parametrize("with_y", [False, True])
def test_paired_null_against_numpy_bits(with_y):
    n, R, r_first, seed = 700, 20, 3, 99
    x = RNG.normal(size=n).astype(F)
    y = (x + RNG.normal(size=n) * 0.2).astype(F) if with_y else None
    null, sc = psamples(x, y, R=R, seed=seed, r_first=r_first)
    xd = x.astype(np.float64)
    want = []
    for r in range(r_first, r_first + R):
        b = swap_bits(seed, r, n)
        if with_y:
            yd = y.astype(np.float64)
            want.append(np.where(b, yd, xd).mean() - np.where(b, xd, yd).mean())
        else:
            want.append(np.where(b, -xd, xd).mean())
    np.testing.assert_allclose(null, want, rtol=1e-5, atol=3e-6)
    obs = xd.mean() - (y.astype(np.float64).mean() if with_y else 0)
    assert abs(sc[0] - obs) <= 3e-6
    assert (sc[1], int(sc[2]), int(sc[3])) == pvalue_f32(null, sc[0], 0)


def test_paired_negative_n_y_is_one_sample_and_zero_sample_gives_one():
    x = RNG.normal(size=50).astype(F)
    base, sb = psamples(x, None, R=16)
    null, sc = sentinel_f32(16), sentinel_f64(4)
    m.permutation_samples([addr(x), 0, addr(null), addr(sc)], [50, -3, 16, 7, 0, 0])
    assert null.tobytes() == base.tobytes() and sc.tobytes() == sb.tobytes()
    z = np.zeros(30, F)
    for alternative in (0, 1, 2):
        null, sc = psamples(z, None, R=40, alternative=alternative)
        assert np.all(null == 0) and sc[1] == 1.0 and sc[2] == 40 and sc[3] == 40


def test_paired_bits_do_not_depend_on_data():
    x = RNG.normal(size=64).astype(F)
    y = (x + 1).astype(F)
    null, _ = psamples(x, y, R=8, seed=5)
    d = np.where(swap_bits(5, 0, 64), -1.0, 1.0)  # x - y = -1 at every pair, swapped +1
    assert abs(null[0] - d.mean() * -1) < 1e-6


# ---------------------------------------------------------------- batches and worker counts

def run_all(R=48, r_first=0):
    x = np.linspace(-2, 3, 401).astype(F) ** 2
    y = np.cos(np.arange(333)).astype(F)
    out = [ptest(x, y, s, R=R, r_first=r_first, seed=17) for s in (0, 1, 4)]
    out.append(psamples(x[:333], y, R=R, r_first=r_first))
    out.append(psamples(x, None, R=R, r_first=r_first))
    return out


def test_batches_reproduce_slices_and_counts_add_up():
    whole = run_all(48)
    a, b = run_all(20, 0), run_all(28, 20)
    for (nw, sw), (na, sa), (nb, sb) in zip(whole, a, b):
        assert np.concatenate([na, nb]).tobytes() == nw.tobytes()
        assert sa[0] == sw[0] == sb[0]
        assert sa[2] + sb[2] == sw[2] and sa[3] + sb[3] == sw[3]


def test_worker_counts_give_the_same_bits(monkeypatch):
    def run():
        out = [a.tobytes() + s.tobytes() for a, s in run_all(37)]
        out.append(indices(100_003, 50_000, 1).tobytes() + indices(100_003, 50_000, 0).tobytes())
        return out
    first, *rest = results_per_worker_count(monkeypatch, run)
    assert all(r == first for r in rest)


# ---------------------------------------------------------------- indices

def indices_reference(n, n_samples, replace, seed):
    if replace:
        key = stream_key(seed, 6)
        out0 = philox(0, 0, np.arange(n_samples, dtype=U64), 0, key)[0]
        mm = out0 * U64(n)
        rows = (mm >> U64(32)).astype(np.int64)
        t = (2**32 - n) % n
        for j in np.nonzero((mm & U64(0xFFFFFFFF)) < U64(t))[0]:
            rows[j] = bounded(position_words(key, 0, int(j)), n)
        return rows
    return np.argsort(keys64(stream_key(seed, 7), 0, n), kind="stable")[:n_samples]


@pytest.mark.parametrize("n,n_samples,replace,seed", [
    (1000, 1000, 0, 3), (1000, 300, 0, -1), (7, 50, 1, -1), (1_000_003, 5000, 1, 9), (3_000_000_000 // 2, 200, 2, 4),
    (2**31 - 1, 64, 1, 8)])
def test_indices_against_numpy(n, n_samples, replace, seed):
    got = indices(n, n_samples, replace, seed)
    np.testing.assert_array_equal(got, indices_reference(n, n_samples, bool(replace), seed))
    if not replace and n_samples == n:
        assert np.array_equal(np.sort(got), np.arange(n))


def test_indices_edge_cases():
    assert np.all(indices(1, 9, 1) == 0) and indices(1, 1, 0).tolist() == [0]
    assert indices(500, 40, 0)[:10].tolist() == indices(500, 10, 0).tolist()
    assert indices(500, 40, 1)[:10].tolist() == indices(500, 10, 1).tolist()
    assert indices(500, 40, 1).tolist() != indices(500, 40, 0).tolist()
    assert indices(500, 40, 2).tolist() == indices(500, 40, 1).tolist()
    assert indices(500, 40, 1, seed=-1).tolist() == indices(500, 40, 1, seed=2**64 - 1 - 2**64).tolist()


# ---------------------------------------------------------------- Monte Carlo

def mc_points(lower, upper, seed, i_first, n):
    key = stream_key(seed, 3)
    r = np.arange(i_first, i_first + n, dtype=U64)
    pts = []
    for d in range(2):
        w = philox(0, 0, d, r, key)[0]
        u = (w >> U64(8)).astype(np.float64) * 2.0**-24
        pts.append(u * (float(upper[d]) - float(lower[d])) + float(lower[d]))
    return pts


@pytest.mark.parametrize("f_id", [1, 2])
@pytest.mark.parametrize("i_first,n", [(0, 1000), (500, 500)])
def test_monte_carlo_against_float64_points(f_id, i_first, n):
    lower, upper = [-1.0, 0.5], [2.0, 3.0]
    sc = mc(f_id, lower, upper, n, seed=21, i_first=i_first)
    x0, x1 = mc_points(lower, upper, 21, i_first, n)
    v = x0 + x1 if f_id == 1 else x0 * x1
    vol = 3.0 * 2.5
    np.testing.assert_allclose(sc[1], v.mean(), rtol=1e-6)
    np.testing.assert_allclose(sc[0], vol * v.mean(), rtol=1e-6)
    exact = vol * ((0.5 + 1.75) if f_id == 1 else 0.5 * 1.75)
    assert sc[2] == vol and sc[3] == exact


def test_monte_carlo_arm_zero_and_batches():
    sc = mc(0, [0.25, -3.0], [1.5, 7.0], 12345)
    vol = float(F(F(1.25) * F(10.0)))
    assert sc.tolist() == [vol, 1.0, vol, vol]
    # (0, 500) + (500, 500) draw the points of (0, 1000): the means combine exactly in float64.
    whole = mc(2, [0, 0], [1, 1], 1000, seed=3)
    a, b = mc(2, [0, 0], [1, 1], 500, seed=3), mc(2, [0, 0], [1, 1], 500, seed=3, i_first=500)
    x0, x1 = mc_points([0, 0], [1, 1], 3, 0, 1000)
    np.testing.assert_allclose([a[1], b[1]], [(x0 * x1)[:500].mean(), (x0 * x1)[500:].mean()], rtol=1e-6)
    np.testing.assert_allclose((a[1] + b[1]) / 2, whole[1], rtol=1e-6)
