"""deruzo_proximity: nearest-centroid statistics, medians, shrinkage and decision, against
float64 numpy formulas and float32 emulations of the fixed summation orders."""
import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count

F = np.float32
I = np.int32


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def seq_sum(v):
    """Sequential float32 sum from +0 in order."""
    v = np.asarray(v, F)
    return F(0) if v.shape[0] == 0 else F(0) + np.add.accumulate(v, axis=0, dtype=F)[-1]


def fma_chain(delta, q=None):
    """Sequential flushed-free fused chain q = fma(δ, δ, q) over the rows of δ (n × d)."""
    q = np.zeros(delta.shape[1], F) if q is None else q
    for row in delta.astype(np.float64):
        q = (row * row + q.astype(np.float64)).astype(F)
    return q


def nc_stats(X, y, k):
    n, d = X.shape
    cent, std, mean = (np.full((k, d), 7, F), np.full(d, 7, F), np.full(d, 7, F))
    xp.xn_nc_stats([addr(X), addr(y), addr(X), addr(cent), addr(std), addr(mean)], [n, d, k], None)
    return cent, std, mean


def stats_emulated(X, y, k):
    """Blocks of 16384 rows: class sums, counts and all-row sums folded in block order."""
    n, d = X.shape
    starts = range(0, n, 16384)
    S, C, T = np.zeros((k, d), F), np.zeros(k, F), np.zeros(d, F)
    for b in starts:
        Xb, yb = X[b:b + 16384], y[b:b + 16384]
        for c in range(k):
            S[c] = S[c] + seq_sum(Xb[yb == c])
            C[c] = C[c] + F((yb == c).sum())
        T = T + seq_sum(Xb)
    cent = np.where(C[:, None] > 0, S / np.where(C > 0, C, 1)[:, None], F(0)).astype(F)
    mean = (T / F(n)).astype(F)
    Q = np.zeros(d, F)
    for b in starts:
        Q = Q + fma_chain((X[b:b + 16384] - cent[y[b:b + 16384]]).astype(F))
    std = np.sqrt(Q / F(n - k)).astype(F) if n - k >= 1 else np.zeros(d, F)
    return cent, std, mean


@pytest.mark.parametrize("n", [16384, 16385])
def test_nc_stats_follows_both_regimes_and_float64(n):
    rng = np.random.default_rng(n)
    k, d = 3, 4
    X = (rng.standard_normal((n, d)) * 3 + 1).astype(F)
    y = rng.integers(0, k, n).astype(I)
    got = nc_stats(X, y, k)
    for g, e in zip(got, stats_emulated(X, y, k)):
        assert (bits(g) == bits(e)).all()
    x64 = X.astype(np.float64)
    c64 = np.stack([x64[y == c].mean(0) for c in range(k)])
    s64 = np.sqrt(((x64 - c64[y]) ** 2).sum(0) / (n - k))
    np.testing.assert_allclose(got[0], c64, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got[1], s64, rtol=1e-5)
    np.testing.assert_allclose(got[2], x64.mean(0), rtol=1e-5, atol=1e-6)
    # nc_std on the same centroids: one sequential chain (equal to the blocked one at 16384).
    std = np.full(d, 7, F)
    xp.xn_nc_std([addr(X), addr(y), addr(got[0]), addr(std)], [n, d, k], None)
    assert (bits(std) == bits(np.sqrt(fma_chain(X - got[0][y]) / F(n - k)))).all()


def test_nc_stats_edges():
    X = np.array([[1, 2], [3, 4]], F)
    y = np.array([0, 0], I)
    cent, std, mean = nc_stats(X, y, 2)
    assert cent.tolist() == [[2, 3], [0, 0]] and bits(cent[1]).tolist() == [0, 0]
    assert bits(std).tolist() == [0, 0]  # n - k = 0
    cent, std, mean = nc_stats(np.zeros((0, 2), F), np.zeros(0, I), 2)
    assert bits(cent).tolist() == [[0, 0], [0, 0]] and bits(std).tolist() == [0, 0] and np.isnan(mean).all()


def group_mean(X, g, k):
    out = np.full((k, X.shape[1]), 7, F)
    xp.xn_group_mean([addr(X), addr(g), addr(out)], [len(X), X.shape[1], k], None)
    return out


def variance(x):
    out = np.full(1, 7, F)
    xp.xn_variance([addr(x), addr(out)], [len(x)], None)
    return out[0]


def test_group_mean_and_variance():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((500, 3)).astype(F)
    g = rng.integers(0, 5, 500).astype(I)
    g[:7] = [9, -1, 4, 4, 4, 4, 4]  # labels outside [0, k) belong to no group
    got = group_mean(X, g, 4)
    for c in range(4):
        sel = X[g == c]
        assert (bits(got[c]) == bits(seq_sum(sel) / F(len(sel)))).all()
    assert bits(group_mean(np.zeros((0, 2), F), np.zeros(0, I), 2)).tolist() == [[0, 0], [0, 0]]
    assert variance(np.array([1, 2, 3, 4], F)) == 1.25 and variance(np.array([5], F)) == 0
    assert np.isnan(variance(np.zeros(1, F)[:0]))
    x = rng.standard_normal(5000).astype(F) + 2
    blocks = [x[i:i + 2048] for i in range(0, 5000, 2048)]
    mu = seq_sum(np.array([seq_sum(b) for b in blocks], F)) / F(5000)
    q = seq_sum(np.array([fma_chain((b - mu)[:, None])[0] for b in blocks], F))
    assert bits(variance(x)) == bits(q / F(5000))
    np.testing.assert_allclose(variance(x), x.astype(np.float64).var(), rtol=1e-5)


def nc_median(X, y, k, P=None, steps=None, offsets=None):
    n, d = X.shape
    if offsets is None:
        offsets = np.concatenate([[0], np.cumsum(np.bincount(y, minlength=k))]).astype(I)
    P = P if P is not None else 1 << max(n - 1, 0).bit_length()
    h = P.bit_length() - 1
    steps = steps if steps is not None else h * (h + 1) // 2
    out = np.full((k, d), 7, F)
    xp.xn_nc_median([addr(X), addr(y), addr(offsets), addr(out)], [n, d, k, P, steps], None)
    return out


def median_reference(v):
    v = np.sort(v, kind="stable")
    m = len(v) // 2
    return v[m] if len(v) % 2 else F(0.5) * v[m - 1] + F(0.5) * v[m]


def test_class_medians_match_numpy_halves():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((37, 4)).astype(F)
    y = rng.integers(0, 3, 37).astype(I)
    got = nc_median(X, y, 3)
    for c in range(3):
        for j in range(4):
            assert bits(got[c, j]) == bits(median_reference(X[y == c, j]))
    X = np.array([[4], [1], [3], [2], [-0.0], [0.0]], F)
    y = np.array([0, 0, 0, 0, 1, 1], I)
    assert nc_median(X, y, 2)[:, 0].tolist() == [2.5, 0.0]
    # One row: its bits; the two smallest normals halve to subnormals, flushed to 0.
    tiny = np.array([[1.1754944e-38], [1.1754944e-38], [np.nan]], F)
    tiny[2, 0] = np.frombuffer(np.uint32(0x7fc01234).tobytes(), F)[0]
    got = nc_median(tiny, np.array([0, 0, 1], I), 2)
    assert bits(got[0, 0]) == 0 and bits(got[1, 0]) == 0x7fc01234


def med_std(s, P, steps, m=None):
    s = np.asarray(s, F)
    out = np.full(2, 7, F)
    xp.xn_nc_med_std([addr(s), addr(out)], [len(s) if m is None else m, P, steps], None)
    return out


@pytest.mark.parametrize("s, P, steps, median, zero", [
    ([3, 1, 2], 4, 3, 2.0, 0.0),
    ([1, 2], 2, 1, 1.5, 0.0),
    ([0, -0.0, 0], 4, 3, -0.0, 1.0),  # the network leaves -0 in the middle
    ([np.nan, 5, 1], 4, 3, 5.0, 0.0),
    ([3.4028235e38, 3.4028235e38], 2, 1, 3.4028235e38, 0.0),
    ([1.4e-45, 1.4e-45], 2, 1, 1.4e-45, 0.0),
])
def test_med_std_examples(s, P, steps, median, zero):
    out = med_std(s, P, steps)
    assert bits(out[0]) == bits(F(median)) and out[1] == zero


REFUSALS = [
    (lambda: nc_stats(np.ones((3, 2), F), np.array([0, 1, 7], I), 3), "xn_nc_stats: y[2] = 7 is outside [0, 3)"),
    (lambda: nc_stats(np.ones((1, 2), F), np.array([0], I), 0), "xn_nc_stats: y[0] = 0 is outside [0, 0)"),
    (lambda: xp.xn_nc_std([addr(np.ones((3, 2), F)), addr(np.array([0, 1, 7], I)), addr(np.ones((3, 2), F)),
                           addr(np.ones(2, F))], [3, 2, 3], None), "xn_nc_std: y[2] = 7 is outside [0, 3)"),
    (lambda: nc_median(np.ones((5, 1), F), np.zeros(5, I), 1, P=6, steps=6),
     "xn_nc_median: P must be a power of two of at least n, got P=6, n=5"),
    (lambda: nc_median(np.ones((5, 1), F), np.zeros(5, I), 1, P=8, steps=7),
     "xn_nc_median: steps must be h(h+1)/2 = 6 for P = 8, got 7"),
    (lambda: nc_median(np.ones((5, 1), F), np.zeros(5, I), 3, offsets=np.array([0, 2, 5, 5], I)),
     "xn_nc_median: the offsets of class 2 (5, 5) do not rise within [0, n]"),
    (lambda: med_std([1, 2, 3, 4], 4, 3, m=0), "xn_nc_med_std: m must be in [1, P], got m=0, P=4"),
    (lambda: med_std([1, 2, 3, 4], 6, 3), "xn_nc_med_std: P must be a power of two of at least m, got P=6, m=4"),
    (lambda: med_std([1, 2, 3, 4], 4, 2), "xn_nc_med_std: steps must be h(h+1)/2 = 3 for P = 4, got 2"),
    (lambda: xp.xn_nc_median([8, 8, 8, 8], [2**31, 1, 1, 2**32, 528], None),
     "xn_nc_median: n must be below 2^31, got 2147483648"),
]


@pytest.mark.parametrize("call, message", REFUSALS)
def test_refusals_write_nothing(call, message):
    assert refusal(call) == message


def test_refused_stats_leave_outputs():
    X, y = np.ones((3, 2), F), np.array([0, 1, 7], I)
    cent, std, mean = np.full((3, 2), 7, F), np.full(2, 7, F), np.full(2, 7, F)
    with pytest.raises(Exception):
        xp.xn_nc_stats([addr(X), addr(y), addr(X), addr(cent), addr(std), addr(mean)], [3, 2, 3], None)
    assert (cent == 7).all() and (std == 7).all() and (mean == 7).all()


# ---- shrinkage and decision -------------------------------------------------------------


def shrink(X, C, N, s, flag, s0, t, means=None):
    k, d = C.shape
    R, D = np.full((k, d), 7, F), np.full((k, d), 7, F)
    fn, first = (xp.xn_nc_shrink, X) if means is None else (xp.xn_nc_shrink_d, means)
    fn([addr(first), addr(C), addr(N), addr(s), addr(R), addr(D)], [len(X), d, k, flag], [s0, t])
    return R, D


def shrink64(X, C, N, s, s0, t):
    mu = X.astype(np.float64).mean(0)
    m = np.sqrt(1 / N.astype(np.float64) - 1 / len(X))[:, None]
    ms = m * (s.astype(np.float64) + s0)
    dev = (C - mu) / ms
    shr = np.sign(dev) * np.maximum(np.abs(dev) - t, 0)
    return mu + ms * shr, dev, shr


def blobs(rng, n, k, d):
    centers = rng.standard_normal((k, d)) * 4
    y = rng.integers(0, k, n)
    return (centers[y] + rng.standard_normal((n, d))).astype(F), y.astype(I)


def test_shrink_and_decision_match_float64():
    rng = np.random.default_rng(8)
    k, d = 4, 6
    X, y = blobs(rng, 400, k, d)
    cent, std, _ = nc_stats(X, y, k)
    N = np.bincount(y, minlength=k).astype(F)
    R, D = shrink(X, cent, N, std, 1, 0.1, 0.5)
    R64, dev64, shr64 = shrink64(X, cent, N, std, 0.1, 0.5)
    np.testing.assert_allclose(R, R64, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(D, shr64, rtol=1e-5, atol=1e-5)
    R0, D0 = shrink(X, cent, N, std, 0, 0.1, 0.5)
    assert (bits(R0) == bits(cent)).all()
    np.testing.assert_allclose(D0, dev64, rtol=1e-5, atol=1e-5)
    # The _d form on the flushed sequential column means gives the same bits.
    means = (seq_sum(X) / F(len(X))).astype(F)
    for flag in (0, 1):
        a, b = shrink(X, cent, N, std, flag, 0.1, 0.5), shrink(X, cent, N, std, flag, 0.1, 0.5, means)
        assert all((bits(u) == bits(v)).all() for u, v in zip(a, b))
    # Decision: float64 scores and the argmax of the nearest shrunken centroid.
    Q, yq = blobs(rng, 300, k, d)
    prior = (N / N.sum()).astype(F)
    S = np.full((len(Q), k), 7, F)
    xp.xn_nc_decision([addr(Q), addr(R), addr(std), addr(prior), addr(S)], [len(Q), d, k], None)
    s64 = std.astype(np.float64)
    d2 = (((Q[:, None, :] - R[None].astype(np.float64)) / s64) ** 2).sum(-1)
    S64 = -d2 + 2 * np.log(prior.astype(np.float64))
    np.testing.assert_allclose(S, S64, rtol=1e-5, atol=1e-4)
    assert (S.argmax(1) == S64.argmax(1)).all()


def test_shrink_and_decision_edges():
    X = np.array([[0, 0], [2, 0], [4, 0], [6, 0]], F)
    C = np.array([[6, 0], [0, 0]], F)
    N = np.array([2, 2], F)
    s = np.array([2, 0], F)  # m_c = 0.5, so ms = 1 for feature 0 and 0 for feature 1
    R, D = shrink(X, C, N, s, 1, 0.0, 1.0)
    assert D[:, 0].tolist() == [2, -2] and R[:, 0].tolist() == [5, 1]
    assert bits(D[:, 1]).tolist() == [0, 0] and bits(R[:, 1]).tolist() == [0, 0]
    R, D = shrink(X, C, N, s, 1, 0.0, 5.0)  # |δ| < t: a signed zero, the overall mean
    assert bits(D[:, 0]).tolist() == [0, 0x80000000] and R[:, 0].tolist() == [3, 3]
    C2 = np.array([[-0.0, np.nan], [1e-40, 1]], F)
    R0, _ = shrink(X, C2, N, s, 0, 0.0, 1.0)
    assert (bits(R0) == bits(C2)).all()
    # s = 0 everywhere: -(Euclidean distance)² + 2 log prior; prior 0 gives -inf; d = 0.
    Q = np.array([[3, 4]], F)
    S = np.full((1, 2), 7, F)
    xp.xn_nc_decision([addr(Q), addr(np.zeros((2, 2), F)), addr(np.zeros(2, F)), addr(np.array([1, 0], F)),
                       addr(S)], [1, 2, 2], None)
    assert S[0, 0] == -25 and S[0, 1] == -np.inf
    xp.xn_nc_decision([addr(Q), addr(Q), addr(Q), addr(np.array([1, 0.5], F)), addr(S)], [1, 0, 2], None)
    assert S[0].tolist() == [0.0, F(2 * np.log(F(0.5)))]


def test_bits_do_not_depend_on_worker_count_or_serial_switch(monkeypatch):
    rng = np.random.default_rng(21)
    k, d = 3, 5
    X, y = blobs(rng, 40000, k, d)
    X[0, 0] = 1e-40
    N = np.bincount(y, minlength=k).astype(F)

    def run():
        cent, std, mean = nc_stats(X, y, k)
        sd = np.full(d, 7, F)
        xp.xn_nc_std([addr(X), addr(y), addr(cent), addr(sd)], [len(X), d, k], None)
        R, D = shrink(X, cent, N, std, 1, 0.01, 0.3)
        S = np.full((500, k), 7, F)
        xp.xn_nc_decision([addr(X), addr(R), addr(std), addr(N), addr(S)], [500, d, k], None)
        med = nc_median(X[:3000], np.sort(y[:3000]), k)
        outs = [cent, std, mean, sd, R, D, S, med, variance(X.ravel()), group_mean(X, y, k)]
        return [bits(o).tobytes() for o in outs]

    runs = results_per_worker_count(monkeypatch, run)
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    runs.append(run())
    assert all(r == runs[0] for r in runs[1:])
