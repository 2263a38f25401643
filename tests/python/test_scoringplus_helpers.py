"""deruzo_scoringplus row, class, NDCG and cluster epilogues: the examples of their
contracts, float64 and math.fsum references, and every refusal with its exact text, outputs
untouched where nothing is to be written."""
import math

import numpy as np
import pytest

import deruzo_scoringplus as sp
from testutil import refusal


def addr(a):
    return a.ctypes.data


@pytest.mark.parametrize("fn", [sp.x_metrics_row_sum_range, sp.x_metrics_row_sum_range_tasks])
def test_row_sum_range_exact(fn):
    data = np.array([[1e30, 1, -1e30], [2, 2, 2], [0.5, -0.25, 0]], np.float32)
    out = np.zeros(2)
    assert fn(addr(data), 1, 3, addr(out)) == 0
    assert out.tolist() == [1.0, 1.0]  # a running float64 sum would give 0.0
    fn(addr(data), 3, 3, addr(out))
    assert out.tolist() == [6.0, 0.25]
    rows = np.zeros(2)
    fn(addr(data), 0, 3, addr(rows))
    assert rows.tolist() == [0.0, 0.0]


@pytest.mark.parametrize("fn", [sp.x_metrics_row_sum_range, sp.x_metrics_row_sum_range_tasks])
def test_row_sum_range_empty_rows_at_once(fn):
    out = np.full(2, 7.0)
    fn(8, 2 ** 40, 0, addr(out))  # rows without columns sum to +0.0, without a pass over them
    assert out.tolist() == [0.0, 0.0] and not np.signbit(out).any()


def test_row_sum_variants_same_bits():
    rng = np.random.default_rng(1)
    data = (rng.standard_normal((200, 37)) * np.exp(rng.uniform(-30, 30, (200, 37)))).astype(np.float32)
    data[5] = 0
    data[7, 3] = np.nan
    outs = []
    for fn in (sp.x_metrics_row_sum_range, sp.x_metrics_row_sum_range_tasks):
        o = np.zeros(2)
        fn(addr(data), 200, 37, addr(o))
        outs.append(o.view(np.uint64).tolist())
    assert outs[0] == outs[1]
    sums = [math.fsum(r.astype(np.float64)) for r in data]
    finite = [s for s in sums if not math.isnan(s)]
    assert np.array(outs[0], np.uint64).view(np.float64).tolist() == [max(finite), min(finite)]


@pytest.mark.parametrize("rows,cols", [(2, -1), (2 ** 62, 2 ** 3)])
def test_row_sum_range_invalid_sizes(rows, cols):
    out = np.full(2, 7.0)
    assert refusal(sp.x_metrics_row_sum_range, 8, rows, cols, addr(out)) == "x_metrics row_sum_range: invalid sizes"
    assert out.tolist() == [7.0, 7.0]


def test_scatter_rows():
    src = np.arange(12, dtype=np.uint8)
    dst = np.zeros(20, np.uint8)
    idx = np.array([4, 0, 4], np.int64)
    assert sp.x_metrics_scatter_rows(addr(src), addr(dst), addr(idx), 3, 5, 4) == 0
    assert dst.reshape(5, 4).tolist() == [[4, 5, 6, 7], [0] * 4, [0] * 4, [0] * 4, [8, 9, 10, 11]]
    bad = np.array([0, 1, 5], np.int64)
    dst[:] = 0
    assert refusal(sp.x_metrics_scatter_rows, addr(src), addr(dst), addr(bad), 3, 5, 4) == \
        "x_metrics scatter_rows: index out of range"
    assert not dst.any()


@pytest.mark.parametrize("n,m,b", [(3, 5, 0), (-1, 5, 4), (3, -1, 4), (3, 2 ** 62, 4)])
def test_scatter_rows_invalid_sizes(n, m, b):
    src, dst, idx = np.zeros(16, np.uint8), np.zeros(16, np.uint8), np.zeros(3, np.int64)
    assert refusal(sp.x_metrics_scatter_rows, addr(src), addr(dst), addr(idx), n, m, b) == \
        "x_metrics scatter_rows: invalid sizes"


def test_class_sums():
    codes = np.array([0, 2, 2], np.int32)
    out = np.full(3, 9.0)
    sp.x_metrics_class_sums(addr(codes), 0, 3, 3, addr(out))
    assert out.tolist() == [1, 0, 2]
    w = np.array([0.5, 0.25, 2], np.float32)
    sp.x_metrics_class_sums(addr(codes), addr(w), 3, 3, addr(out))
    assert out.tolist() == [0.5, 0, 2.25]
    codes[2] = 3
    assert refusal(sp.x_metrics_class_sums, addr(codes), 0, 3, 3, addr(out)) == \
        "x_metrics epilogue: a class code outside [0, k) goes the Python way"
    assert out.tolist() == [1, 0, 1]  # the rows before the bad one are summed


@pytest.mark.parametrize("values,max_classes,want,classes,codes", [
    ([5, -2, 5], 2, 2, [-2, 5], [1, 0, 1]),
    ([5, -2, 5], 1, -1, [-2], None),
    ([0, 70000], 4, -3, None, None),
    ([-(2 ** 40), 0], 4, -3, None, None),
])
def test_encode_small(values, max_classes, want, classes, codes):
    v = np.array(values, np.int64)
    cl = np.full(max_classes, 99, np.int64)
    co = np.full(v.size, 99, np.int32)
    assert sp.x_metrics_encode_small_i64(addr(v), v.size, addr(cl), max_classes, addr(co)) == want
    if classes is not None:
        assert cl[:len(classes)].tolist() == classes
    if codes is not None:
        assert co.tolist() == codes
    else:
        assert (co == 99).all()


def test_encode_small_refuses_empty():
    v = np.zeros(1, np.int64)
    assert refusal(sp.x_metrics_encode_small_i64, addr(v), 0, addr(v), 1, addr(v)) == \
        "x_metrics encode_small: n and max_classes must be positive"


def test_first_rows():
    codes = np.array([2, 0, 2], np.int32)
    out = np.zeros(3, np.int64)
    sp.x_metrics_first_rows(addr(codes), 3, 3, addr(out))
    assert out.tolist() == [1, -1, 0]
    # Every code is checked, also past the point where all classes were found.
    codes = np.array([0, 1, 7], np.int32)
    assert refusal(sp.x_metrics_first_rows, addr(codes), 3, 2, addr(out)) == \
        "x_metrics first_rows: a class code outside [0, k)"
    assert refusal(sp.x_metrics_first_rows, addr(codes), 3, 0, addr(out)) == "x_metrics first_rows: invalid sizes"


def test_ovo_pair():
    codes = np.array([0, 2, 1, 2], np.int32)
    data = np.arange(12, dtype=np.float32).reshape(4, 3)
    outs = [np.zeros(3, np.float32), np.zeros(3, np.float32), np.zeros(3, np.int32), np.zeros(3, np.int32)]
    got = sp.x_metrics_ovo_pair(addr(codes), addr(data), (4, 3, 0, 2), [addr(o) for o in outs] + [3])
    assert got == 3
    assert outs[0].tolist() == [0, 3, 9] and outs[1].tolist() == [2, 5, 11]
    assert outs[2].tolist() == [1, 0, 0] and outs[3].tolist() == [0, 1, 1]
    assert refusal(sp.x_metrics_ovo_pair, addr(codes), addr(data), (4, 3, 0, 2), [addr(o) for o in outs] + [2]) == \
        "x_metrics ovo_pair: more rows than the caller counted"
    for sizes in [(4, 3, 3, 0), (4, 0, 0, 0), (-1, 3, 0, 1), (2 ** 62, 8, 0, 1)]:
        assert refusal(sp.x_metrics_ovo_pair, addr(codes), addr(data), sizes, [addr(o) for o in outs] + [3]) == \
            "x_metrics ovo_pair: invalid sizes"


def test_ndcg_mean():
    a = np.array([1, 2, 0, 4, 4, 0, 2, 8], np.float32)  # dcg at 0, idcg at 4
    # ratios 0.25, 0 (ideal gain 0), 0, 0.5
    assert sp.x_metrics_ndcg_mean(addr(a), 0, 4, 4, 0) == 0.75 / 4
    w = np.array([1, 0, 2, 3], np.float32)
    assert sp.x_metrics_ndcg_mean(addr(a), 0, 4, 4, addr(w)) == (0.25 + 1.5) / 6
    assert math.isnan(sp.x_metrics_ndcg_mean(addr(a), 0, 4, 0, 0))
    assert refusal(sp.x_metrics_ndcg_mean, addr(a), 0, 4, 0, addr(w)) == \
        "x_metrics epilogue: a zero weight total goes the Python way"
    cancel = np.array([1, -1, 0, 0], np.float32)
    assert refusal(sp.x_metrics_ndcg_mean, addr(a), 0, 4, 4, addr(cancel)) == \
        "x_metrics epilogue: a zero weight total goes the Python way"
    assert refusal(sp.x_metrics_ndcg_mean, addr(a), 0, 4, -1, 0) == "x_metrics ndcg_mean: invalid sizes"
    inf = np.array([np.inf, 1, 1, 1], np.float32)
    assert refusal(sp.x_metrics_ndcg_mean, addr(inf), 0, 2, 2, 0) == \
        "x_metrics epilogue: a non-finite fsum term goes the Python way"


def test_cluster_scores():
    arena = np.array([0, 8, 8], np.float32)  # sums 0 and 8 (one feature), total 8 at 2
    counts = np.array([2, 2], np.int64)
    intra = np.array([2.0, 2.0])
    out = np.zeros(2, np.float32)
    assert sp.x_metrics_centroids(addr(arena), 0, addr(counts), 2, 1, addr(out)) == 0
    assert out.tolist() == [0, 4]
    assert sp.x_metrics_db_score(addr(arena), 0, addr(counts), 2, 1, addr(intra)) == 0.5
    assert sp.x_metrics_ch_extra(addr(arena), 0, 2, addr(counts), 2, 1, 4) == 16.0
    assert sp.x_metrics_db_score(addr(arena), 0, addr(counts), 1, 1, addr(intra)) == 0.0
    assert sp.x_metrics_db_score(addr(arena), 0, addr(counts), 2, 1, addr(np.zeros(2))) == 0.0
    assert sp.x_metrics_ch_extra(addr(arena), 0, 2, addr(counts), 0, 1, 4) == 0.0
    third = np.array([1], np.float32)
    o = np.zeros(1, np.float32)
    sp.x_metrics_centroids(addr(third), 0, addr(np.array([3], np.int64)), 1, 1, addr(o))
    assert o[0] == np.float32(1 / 3)


@pytest.mark.parametrize("count,ok", [(0, False), (2 ** 53, False), (2 ** 53 - 1, True)])
def test_cluster_count_range(count, ok):
    arena = np.ones(2, np.float32)
    counts = np.array([count], np.int64)
    out = np.zeros(1, np.float32)
    if ok:
        sp.x_metrics_centroids(addr(arena), 0, addr(counts), 1, 1, addr(out))
    else:
        assert refusal(sp.x_metrics_centroids, addr(arena), 0, addr(counts), 1, 1, addr(out)) == \
            "x_metrics epilogue: a cluster count goes the Python way"


@pytest.mark.parametrize("k,d", [(2 ** 40, 2 ** 40), (2 ** 32, 1)])
def test_cluster_invalid_sizes(k, d):
    a = np.zeros(4, np.float32)
    c = np.ones(4, np.int64)
    for call in (lambda: sp.x_metrics_centroids(addr(a), 0, addr(c), k, d, addr(a)),
                 lambda: sp.x_metrics_ch_extra(addr(a), 0, 0, addr(c), k, d, 4),
                 lambda: sp.x_metrics_db_score(addr(a), 0, addr(c), k, d, addr(c))):
        assert refusal(call) == "x_metrics centroids: invalid sizes"
