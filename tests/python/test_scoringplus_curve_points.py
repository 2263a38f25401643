"""Curve points of scored, labelled items (op 7) for one or many problems, against numpy
(descending stable order, cumulative label sums, distinct thresholds); their thinning
against an exact collinearity test on integer counts, and compaction."""
import numpy as np
import pytest

from xmetrics_ref import Arena, arena_bits_per_worker_count, rec

F32, I32 = np.float32, np.int32


def flush(v):
    v = np.array(v, F32)
    b = v.view(np.uint32)
    sub = ((b & 0x7F800000) == 0) & ((b & 0x007FFFFF) != 0)
    v[sub] = np.where(b[sub] >> 31 == 1, F32(-0.0), F32(0.0))
    return v


def desc_key(v):
    """Descending sort key: NaN first, +0 before -0."""
    f = flush(v)
    b = f.view(np.uint32).astype(np.uint64)
    key = np.where(b >> 31 == 0, (~b) & 0x7FFFFFFF, b)
    return np.where(np.isnan(f), 0, key)


def reference(scores, labels, weights):
    """K, fps, tps, thresholds, order of one problem."""
    n = len(scores)
    idx = np.arange(n)
    if weights is not None:
        idx = idx[flush(weights) != 0]
    order = idx[np.lexsort((idx, desc_key(scores[idx])))]
    s = flush(scores[order])
    y = labels[order] == 1
    if weights is None:
        tp, fp = np.cumsum(y).astype(F32), np.cumsum(~y).astype(F32)
    else:
        w = flush(weights[order])
        tp = np.cumsum(np.where(y, w, F32(0)), dtype=F32)
        fp = np.cumsum(np.where(y, F32(0), w), dtype=F32)
    ends = np.r_[np.flatnonzero(~(s[1:] == s[:-1])), len(s) - 1] if len(s) else np.zeros(0, np.int64)
    return len(ends), fp[ends], tp[ends], s[ends], order


def layout(h, n, weighted, thin=False, compact=False):
    a = Arena()
    b = dict(sc=a.take(h * n), lab=a.take(h * n), wt=a.take(n), ord=a.take(h * n), fps=a.take(h * n),
             tps=a.take(h * n), thr=a.take(h * n), K=a.take(h), flags=a.take(h * n), D=a.take(3 * h * n), P=a.take(h))
    r = rec(7, h, b["sc"], h, b["lab"], b["wt"] if weighted else -1, n, b["ord"], b["fps"], b["tps"], b["thr"], b["K"],
            b["flags"], 1 if thin else 0, b["D"] if compact else 0, b["P"])
    return a.build(fill=-3.0), b, r


def fill(a, b, h, n, scores, labels, weights):
    a.f[b["sc"]:b["sc"] + h * n] = np.asarray(scores, F32).T.reshape(-1)  # column q = problem q
    a.i[b["lab"]:b["lab"] + h * n] = np.asarray(labels, I32).reshape(-1)
    if weights is not None:
        a.f[b["wt"]:b["wt"] + n] = weights


def make_problem(rng, h, n, weighted, ties):
    scores = (rng.integers(0, max(n // 3, 2), (h, n)) / 4).astype(F32) if ties else rng.standard_normal((h, n)).astype(F32)
    pick = rng.integers(0, 16, (h, n))
    scores[pick == 0] = np.nan
    scores[pick == 1] = -0.0
    scores[pick == 2] = 0.0
    scores[pick == 3] = F32(1e-40)
    labels = (rng.random((h, n)) < 0.4).astype(I32)
    weights = None
    if weighted:
        weights = (rng.random(n) * 4).astype(F32)
        wp = rng.integers(0, 10, n)
        weights[wp == 0] = 0.0
        weights[wp == 1] = -0.0
        weights[wp == 2] = F32(1e-41)
    return scores, labels, weights


@pytest.mark.parametrize("h,n", [(1, 1), (1, 2), (1, 17), (3, 100), (1, 1024), (2, 1025), (1, 5000), (4, 3000), (2, 70001)])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("ties", [False, True])
def test_points_match_numpy(h, n, weighted, ties):
    rng = np.random.default_rng(n * 7 + h + weighted)
    scores, labels, weights = make_problem(rng, h, n, weighted, ties)
    a, b, r = layout(h, n, weighted)
    fill(a, b, h, n, scores, labels, weights)
    a.run(r)
    for q in range(h):
        K, fp, tp, thr, order = reference(scores[q], labels[q], weights)
        assert a.i[b["K"] + q] == K
        at = slice(b["fps"] + q * n, b["fps"] + q * n + K)
        got_fp = a.f[at]
        got_tp = a.f[b["tps"] + q * n:b["tps"] + q * n + K]
        assert np.array_equal(a.f[b["thr"] + q * n:b["thr"] + q * n + K].view(I32), thr.view(I32))
        assert (a.f[b["fps"] + q * n + K:b["fps"] + q * n + n] == -3.0).all()  # slots past K untouched
        assert np.array_equal(a.i[b["ord"] + q * n:b["ord"] + q * n + len(order)], order)
        if not weighted or n <= 1024:
            assert np.array_equal(got_fp.view(I32), fp.view(I32)) and np.array_equal(got_tp.view(I32), tp.view(I32))
        else:  # block sums plus carries: float32 rounding of the running sums
            assert np.allclose(got_fp, fp, rtol=1e-5, atol=0) and np.allclose(got_tp, tp, rtol=1e-5, atol=0)


def test_worked_example_and_zero_signs():
    a, b, r = layout(1, 4, False)
    fill(a, b, 1, 4, [[0.9, 0.5, 0.5, 0.1]], [[1, 0, 1, 0]], None)
    a.run(r)
    assert a.i[b["K"]] == 3
    assert list(a.f[b["thr"]:b["thr"] + 3]) == [F32(0.9), F32(0.5), F32(0.1)]
    assert list(a.f[b["tps"]:b["tps"] + 3]) == [1, 2, 2]
    assert list(a.f[b["fps"]:b["fps"] + 3]) == [0, 1, 2]
    # +0 and -0 form one point whose threshold is -0; two NaNs come first, one point each.
    a, b, r = layout(1, 5, True)
    fill(a, b, 1, 5, [[-0.0, np.nan, 0.0, np.nan, 1.0]], [[1, 0, 1, 1, 0]], np.array([1, 1, 1, 1, 0], F32))
    a.run(r)
    assert a.i[b["K"]] == 3
    thr = a.f[b["thr"]:b["thr"] + 3]
    assert np.isnan(thr[0]) and np.isnan(thr[1]) and thr[2] == 0 and np.signbit(thr[2])
    assert list(a.f[b["tps"]:b["tps"] + 3]) == [0, 1, 3]
    assert list(a.i[b["ord"]:b["ord"] + 4]) == [1, 3, 2, 0]


def collinear_flags(fp, tp):
    """Exact keep flags on integer counts."""
    K = len(fp)
    keep = np.ones(K, I32)
    if K >= 3:
        fp, tp = fp.astype(np.int64), tp.astype(np.int64)
        straight = (fp[2:] - fp[1:-1] == fp[1:-1] - fp[:-2]) & (tp[2:] - tp[1:-1] == tp[1:-1] - tp[:-2])
        keep[1:-1] = ~straight
    return keep


@pytest.mark.parametrize("h,n", [(1, 1), (1, 2), (2, 50), (1, 3000), (3, 2100)])
def test_thinning_and_compaction(h, n):
    rng = np.random.default_rng(h * 1000 + n)
    scores = (rng.integers(0, max(n // 2, 1), (h, n))).astype(F32)
    labels = (rng.random((h, n)) < 0.5).astype(I32)
    labels[:, : n // 3] = 1  # long straight runs
    a, b, r = layout(h, n, False, thin=True, compact=True)
    fill(a, b, h, n, scores, labels, None)
    a.run(r)
    for q in range(h):
        K, fp, tp, thr, _ = reference(scores[q], labels[q], None)
        keep = collinear_flags(fp, tp)
        assert np.array_equal(a.i[b["flags"] + q * n:b["flags"] + q * n + K], keep)
        P = int(keep.sum())
        assert a.i[b["P"] + q] == P
        for j, col in enumerate((fp, tp, thr)):
            base = b["D"] + j * h * n + q * n
            assert np.array_equal(a.f[base:base + P], col[keep == 1])
            assert (a.f[base + P:base + n] == -3.0).all()  # never into the next problem's slots


@pytest.mark.parametrize("scores,labels,weights,flags", [
    # (0,1) (0,2) (0,3) (1,3) (2,3): points 1 and 3 lie on straight runs.
    ([5, 4, 3, 2, 1], [1, 1, 1, 0, 0], None, [1, 0, 1, 0, 1]),
    # False positives 1, 2^25, 2^26: both differences round to 2^25 in float32 but differ
    # exactly (2^25 - 1 against 2^25), so the middle point stays.
    ([3, 2, 1], [0, 0, 0], [1.0, 2.0 ** 25, 2.0 ** 25], [1, 1, 1]),
    ([3, 2, 1], [0, 0, 0], [1.0, 1.0, 1.0], [1, 0, 1]),
    # A NaN count keeps the point and its neighbours that compare with it.
    ([4, 3, 2, 1], [0, 0, 0, 0], [1.0, np.nan, 1.0, 1.0], [1, 1, 1, 1]),
    ([2, 1], [0, 0], None, [1, 1]),
])
def test_keep_flag_cases(scores, labels, weights, flags):
    n = len(scores)
    w = None if weights is None else np.array(weights, F32)
    a, b, r = layout(1, n, w is not None, thin=True)
    fill(a, b, 1, n, [scores], [labels], w)
    a.run(r)
    assert list(a.i[b["flags"]:b["flags"] + n]) == flags


@pytest.mark.parametrize("n", [6000, 70001])  # merge and radix sorts
def test_points_bits_for_every_worker_count(monkeypatch, n):
    def make():
        rng = np.random.default_rng(3)
        h = 3
        scores, labels, weights = make_problem(rng, h, n, True, True)
        a, b, r = layout(h, n, True, thin=True, compact=True)
        fill(a, b, h, n, scores, labels, weights)
        return a, [r]
    res = arena_bits_per_worker_count(monkeypatch, make)
    assert res[0] == res[1] == res[2]


def test_direct_form_for_one_item_and_no_problems():
    a, b, r = layout(2, 1, True)
    fill(a, b, 2, 1, [[0.5, 0.25]], [[1], [0]], np.array([2.0], F32))
    a.run(r)
    assert list(a.i[b["K"]:b["K"] + 2]) == [1, 1]
    assert list(a.f[b["tps"]:b["tps"] + 2]) == [2.0, 0.0]
    a, b, r = layout(1, 1, True)
    fill(a, b, 1, 1, [[0.5]], [[1]], np.array([0.0], F32))
    a.run(r)
    assert a.i[b["K"]] == 0
