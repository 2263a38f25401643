"""deruzo_proximity: row normalisations, row and column sums, gathers, label and mask
conversions, fills, transposes, the sparse row sort and the positive compaction, against
numpy and the documented edge tables."""
import math

import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count

F = np.float32
I = np.int32
NAN_BITS = 0x7fc00000


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def f32(bits_value):
    return np.frombuffer(np.uint32(bits_value).tobytes(), F)[0]


def rowop(fn, X, dtype=F):
    X = np.atleast_2d(np.asarray(X, F))
    n, d = X.shape
    Y = np.full((n, d) if dtype is F else n, 7, dtype)
    fn([addr(X), addr(Y)], [n, d], None)
    return Y


# ---- row-wise normalisations --------------------------------------------------------------


@pytest.mark.parametrize("fn, row, expect", [
    ("xn_softmax", [1, 1, 1], [0.333333343] * 3),
    ("xn_softmax", [0, -100], [1.0, 0.0]),
    ("xn_softmax", [1, 2, 3], [0.0900305733, 0.244728476, 0.665240943]),
    ("xn_log_softmax", [5], [0.0]),
    ("xn_log_softmax", [0, 0], [-0.693147182, -0.693147182]),
    ("xn_row_normalize", [2, 2], [0.5, 0.5]),
    ("xn_row_normalize", [-2, -2], [0.5, 0.5]),
    ("xn_row_normalize", [1, -1], [1, -1]),
    ("xn_row_normalize", [0, -0.0], [0, -0.0]),
    ("xn_row_normalize", [1e-40, 2], [0, 1]),
])
def test_normalisation_examples(fn, row, expect):
    got = rowop(getattr(xp, fn), [row])[0]
    assert (bits(got) == bits(np.array(expect, F))).all()


@pytest.mark.parametrize("row", [[np.nan, 1], [1, np.nan], [np.inf, 1], [-np.inf, -np.inf]])
def test_softmax_rows_with_nan_or_infinite_maximum_are_nan(row):
    for fn in (xp.xn_softmax, xp.xn_log_softmax):
        assert np.isnan(rowop(fn, [row])).all()


def test_softmax_matches_float64_and_runs_in_place():
    rng = np.random.default_rng(1)
    X = (rng.standard_normal((200, 100)) * 5).astype(F)
    x64 = X.astype(np.float64) - X.max(1, keepdims=True)
    sm = np.exp(x64) / np.exp(x64).sum(1, keepdims=True)
    np.testing.assert_allclose(rowop(xp.xn_softmax, X), sm, rtol=1e-5, atol=1e-30)
    lsm = x64 - np.log(np.exp(x64).sum(1, keepdims=True))
    np.testing.assert_allclose(rowop(xp.xn_log_softmax, X), lsm, atol=1e-5)
    for fn in (xp.xn_softmax, xp.xn_log_softmax, xp.xn_row_normalize):
        Y = X.copy()
        fn([addr(Y), addr(Y)], [200, 100], None)
        assert (bits(Y) == bits(rowop(fn, X))).all()


@pytest.mark.parametrize("row, arg, zero", [
    ([1, 3, 3], 1, 0), ([np.nan, 5], 0, 0), ([5, np.nan, 7], 2, 0), ([-0.0, 0.0], 0, 1), ([4], 0, 0),
    ([1e-40, 0], 0, 0), ([np.nan], 0, 0), ([0, 0, 0], 0, 1),
])
def test_argmax_and_zero_rows(row, arg, zero):
    assert rowop(xp.xn_row_argmax, [row], I)[0] == arg
    assert rowop(xp.xn_row_all_zero, [row], I)[0] == zero


def test_empty_rows():
    X = np.zeros((3, 0), F)
    assert rowop(xp.xn_row_argmax, X, I).tolist() == [0, 0, 0]
    assert rowop(xp.xn_row_all_zero, X, I).tolist() == [1, 1, 1]
    assert rowop(xp.xn_softmax, X).shape == (3, 0)


# ---- sums and gathers ---------------------------------------------------------------------


def sums(X):
    X = np.asarray(X, F)
    n, d = X.shape
    r, c = np.full(n, 7, F), np.full(d, 7, F)
    xp.xn_rowsum([addr(X), addr(r)], [n, d], None)
    xp.xn_colsum([addr(X), addr(c)], [n, d], None)
    return r, c


def test_sums_fold_sequentially_like_accumulate():
    X = np.array([[1e8, 1, -1e8], [1e8, -1e8, 1]], F)
    r, c = sums(X)
    assert r.tolist() == [0, 1]
    r, c = sums(X.T.copy())
    assert c.tolist() == [0, 1]
    rng = np.random.default_rng(2)
    X = (rng.standard_normal((300, 40)) * 10.0 ** rng.integers(-3, 4, (300, 40))).astype(F)
    r, c = sums(X)
    assert (bits(r) == bits(np.add.accumulate(X, axis=1, dtype=F)[:, -1])).all()
    assert (bits(c) == bits(np.add.accumulate(X, axis=0, dtype=F)[-1])).all()


def test_sum_edges():
    r, c = sums(np.full((2, 2), -0.0, F))
    assert bits(r).tolist() == [0, 0] and bits(c).tolist() == [0, 0]
    r, c = sums(np.array([[1e-40, 1], [np.nan, 1], [np.inf, -np.inf]], F))
    assert r[0] == 1 and np.isnan(r[1]) and np.isnan(r[2])
    r, c = sums(np.zeros((2, 0), F))
    assert bits(r).tolist() == [0, 0]
    r, c = sums(np.zeros((0, 2), F))
    assert bits(c).tolist() == [0, 0]


def take_rows(X, idx):
    idx = np.asarray(idx, I)
    Y = np.full((len(idx), X.shape[1]), 7, F)
    xp.xn_take_rows([addr(X), addr(idx), addr(Y)], [len(idx), X.shape[1], 0], None)
    return Y


def take_cols(X, idx):
    idx = np.asarray(idx, I)
    Y = np.full((len(X), len(idx)), 7, F)
    xp.xn_take_cols([addr(X), addr(idx), addr(Y)], [len(X), X.shape[1], len(idx)], None)
    return Y


def test_gathers_equal_take_and_keep_bits():
    rng = np.random.default_rng(4)
    X = rng.standard_normal((6, 5)).astype(F)
    X[1, 2], X[3, 0] = f32(0x7fc01234), 1e-40
    for idx in ([2, 0, 2], [3, 1], [1, 1]):
        assert (bits(take_rows(X, idx)) == bits(np.take(X, idx, axis=0))).all()
        assert (bits(take_cols(X, idx)) == bits(np.take(X, idx, axis=1))).all()


@pytest.mark.parametrize("call, message", [
    (lambda: take_cols(np.ones((2, 5), F), [0, 7]), "xn_take_cols: J[1] = 7 is outside [0, 5)"),
    (lambda: take_cols(np.ones((2, 5), F), [-1]), "xn_take_cols: J[0] = -1 is outside [0, 5)"),
    (lambda: take_rows(np.ones((4, 2), F), [0, 1, 2, -1]), "xn_take_rows: I[3] = -1 is negative"),
])
def test_gather_refusals_write_nothing(call, message):
    assert refusal(call) == message


# ---- label and mask conversions -----------------------------------------------------------


def class_counts(labels, k, flag=7):
    labels = np.asarray(labels, I)
    counts, f = np.full(k, 7, F), np.full(1, flag, I)
    xp.xn_p2v_class_counts([addr(labels), addr(counts), addr(f)], [len(labels), k], None)
    return counts.tolist(), int(f[0])


def test_class_counts():
    assert class_counts([0, 2, 2, 5], 3) == ([1, 0, 2], 1)
    assert class_counts([], 2) == ([0, 0], 0)
    assert class_counts([], 0, flag=7) == ([], 7)
    assert class_counts([0], 0, flag=0) == ([], 1)
    rng = np.random.default_rng(6)
    labels = rng.integers(0, 9, 5000)
    assert class_counts(labels, 9) == (np.bincount(labels, minlength=9).astype(F).tolist(), 0)


@pytest.mark.parametrize("X, flag", [
    ([[1, 2, 3]], 0), ([[1, np.nan]], 1), ([[0, 1], [-0.0, 1]], 0), ([[0, 1], [0, 2]], 1), (np.zeros((0, 3)), 0),
])
def test_const_cols(X, flag):
    X = np.asarray(X, F).reshape(-1, 3 if np.size(X) == 0 else np.shape(X)[1])
    f = np.full(1, 7, I)
    xp.xn_p2v_const_cols([addr(X), addr(f)], [X.shape[0], X.shape[1]], None)
    assert f[0] == flag


def lp_labels(codes, c, u, s):
    codes = np.asarray(codes, I)
    n = len(codes)
    ld, ys, unl = np.full((n, c), 7, F), np.full((n, c), 7, F), np.full(n, 7, I)
    xp.xn_p2v_lp_labels([addr(codes), addr(ld), addr(ys), addr(unl)], [n, c, u], [s])
    return ld, ys, unl


def test_lp_labels():
    ld, ys, unl = lp_labels([0, 1, 2, 7], 2, 1, 0.5)
    assert ld.tolist() == [[1, 0], [0, 0], [0, 1], [0, 0]]
    assert ys.tolist() == [[0.5, 0], [0, 0], [0, 0.5], [0, 0]] and unl.tolist() == [0, 1, 0, 0]
    ld, ys, unl = lp_labels([0, 1], 0, 1, 0.5)
    assert unl.tolist() == [7, 7]
    _, ys, _ = lp_labels([0], 2, 1, np.inf)
    assert ys[0, 0] == np.inf and np.isnan(ys[0, 1])


def nan_indicator(src, cur, cols):
    src, cur, cols = np.asarray(src, F), np.asarray(cur, F), np.asarray(cols, I)
    n = len(src)
    res = np.full((n, cur.shape[1] + len(cols)), 7, F)
    xp.xn_p2v_nan_indicator([addr(src), addr(cur), addr(cols), addr(res)], [n, src.shape[1], cur.shape[1], len(cols)],
                            None)
    return res


def test_nan_indicator_and_masks():
    src = np.array([[np.nan, 1, np.inf, 2], [0, np.nan, 3, 4]], F)
    cur = np.array([[-0.0], [9]], F)
    got = nan_indicator(src, cur, [1, 0, 2])
    assert bits(got).tolist() == bits(np.array([[-0.0, 0, 1, 0], [9, 1, 0, 0]], F)).tolist()
    assert (nan_indicator(src, np.zeros((2, 0), F), [0]) == [[1], [0]]).all()
    assert refusal(nan_indicator, src, cur, [9]) == "xn_p2v_nan_indicator: cols[0] = 9 is outside [0, 4)"
    x = np.array([1, 0, -0.0, np.nan, 2], F)
    for v, expect in ((0.0, [1, None, None, None, 2]), (np.nan, [1, 0, -0.0, None, 2]), (2, [1, 0, -0.0, None, None])):
        res = np.full(5, 7, F)
        xp.xn_p2v_mask_value([addr(x), addr(res)], [5], [v])
        want = np.array([np.nan if e is None else e for e in expect], F)
        want_bits = np.where(np.isnan(want), NAN_BITS, bits(want))
        assert (bits(res) == want_bits).all()
    flags = np.array([0, 3], I)
    X = np.array([[1, -2], [3, -0.0]], F)
    res = np.full((2, 2), 7, F)
    xp.xn_p2v_zero_cols([addr(X), addr(flags), addr(res)], [2, 2], None)
    assert bits(res).tolist() == bits(np.array([[1, 0], [3, 0]], F)).tolist()


@pytest.mark.parametrize("mode, expect", [(0, [1, 1, -1, 1]), (1, [1, 1, -1, -1]), (2, [1, -1, -1, -1]), (9, [1, -1, -1, -1])])
def test_sign_label(mode, expect):
    x = np.array([2, 1, 0, np.nan], F)
    res = np.full(4, 7, I)
    xp.xn_p2v_sign_label([addr(x), addr(res)], [4, mode], [1.0])
    assert res.tolist() == expect


def relabel(labels):
    labels = np.asarray(labels, I)
    codes, summary = np.full(len(labels), 7, I), np.full(2, 7, I)
    xp.xn_p2v_relabel([addr(labels), addr(codes), addr(summary)], [len(labels)], None)
    return codes.tolist(), summary.tolist()


def test_relabel_by_first_appearance():
    assert relabel([5, 3, 5, 0, 3, 9]) == ([0, 1, 0, 2, 1, -1], [3, 1])
    assert relabel([]) == ([], [0, 7])
    rng = np.random.default_rng(9)
    labels = rng.integers(0, 3000, 6000)
    first = {}
    for v in labels:
        first.setdefault(int(v), len(first))
    assert relabel(labels) == ([first[int(v)] for v in labels], [len(first), 0])


# ---- fills, transposes, sort and compaction -----------------------------------------------


def test_fills_negate_transposes():
    res = np.full(4, 7, F)
    xp.xn_p2v_fill([addr(res)], [3], [2.5])
    assert res.tolist() == [2.5, 2.5, 2.5, 7]
    iota = np.full(5, 7, I)
    xp.xn_p2v_iota([addr(iota)], [4], None)
    assert iota.tolist() == [0, 1, 2, 3, 7]
    x = np.array([0, -0.0, 1, f32(0x7fc01234)], F)
    neg = np.full(4, 7, F)
    xp.xn_p2v_negate([addr(x), addr(neg)], [4], None)
    assert bits(neg).tolist() == [0x80000000, 0, 0xbf800000, 0xffc01234]
    for dtype, fn in ((F, xp.xn_p2v_transpose), (I, xp.xn_p2v_transpose_i)):
        for shape in ((2, 3), (1, 4), (4, 1), (7, 5)):
            src = np.arange(np.prod(shape)).reshape(shape).astype(dtype)
            out = np.full(shape[::-1], 7, dtype)
            fn([addr(src), addr(out)], list(shape), None)
            assert (out == src.T).all()


def row_sort(offsets, cols, vals, P, S):
    offsets, cols, vals = np.asarray(offsets, I), np.asarray(cols, I), np.asarray(vals, F)
    e = len(vals)
    oc, ov = np.full(e, 7, I), np.full(e, 7, F)
    xp.xn_p2v_row_sort([addr(offsets), addr(cols), addr(vals), addr(oc), addr(ov)], [len(offsets), e, P, S], None)
    return oc, ov


def test_row_sort_example_and_lexsort():
    oc, ov = row_sort([0, 3, 5], [10, 11, 12, 13, 14], [3, 1, 2, 5, 4], 8, 6)
    assert ov.tolist() == [1, 2, 3, 4, 5] and oc.tolist() == [11, 12, 10, 14, 13]
    rng = np.random.default_rng(12)
    sizes = rng.integers(0, 30, 40)
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(I)
    e = int(offsets[-1])
    vals = rng.integers(-5, 5, e).astype(F)
    vals[rng.random(e) < 0.1] = -0.0
    cols = rng.integers(0, 1000, e).astype(I)
    P = 1 << (e - 1).bit_length()
    h = P.bit_length() - 1
    group = np.repeat(np.arange(40), sizes)
    order = np.lexsort((np.arange(e), vals, group))
    oc, ov = row_sort(offsets, cols, vals, P, h * (h + 1) // 2)
    assert (bits(ov) == bits(vals[order])).all() and (oc == cols[order]).all()
    # One group when fewer than two offsets.
    oc, ov = row_sort([0], [0, 1, 2], [2, 1, 2], 4, 3)
    assert ov.tolist() == [1, 2, 2] and oc.tolist() == [1, 0, 2]


@pytest.mark.parametrize("P, S, message", [
    (6, 6, "xn_p2v_row_sort: P must be a power of two of at least e, got P=6, e=5"),
    (4, 3, "xn_p2v_row_sort: P must be a power of two of at least e, got P=4, e=5"),
    (8, 7, "xn_p2v_row_sort: S must be at most 6 for P = 8, got 7"),
])
def test_row_sort_refusals(P, S, message):
    assert refusal(row_sort, [0, 5], [0] * 5, [1] * 5, P, S) == message


def pos_compact(x):
    x = np.asarray(x, F)
    pos, vals, count = np.full(len(x), 7, I), np.full(len(x), 7, F), np.full(1, 7, I)
    xp.xn_pos_compact([addr(x), addr(pos), addr(vals), addr(count)], [len(x)], None)
    return pos[:count[0]].tolist(), vals[:count[0]].tolist(), pos[count[0]:], vals[count[0]:]


def test_pos_compact_equals_nonzero():
    pos, vals, rest_p, rest_v = pos_compact([0, 2, -1, np.nan, 3, np.inf])
    assert pos == [1, 4, 5] and vals == [2, 3, np.inf] and (rest_p == 7).all() and (rest_v == 7).all()
    assert pos_compact([])[0] == []
    x = np.random.default_rng(13).standard_normal(10000).astype(F)
    pos, vals, _, _ = pos_compact(x)
    assert pos == np.nonzero(x > 0)[0].tolist() and vals == x[x > 0].tolist()


@pytest.mark.parametrize("name, sizes", [
    ("xn_p2v_relabel", [2**31]), ("xn_pos_compact", [2**31]), ("xn_p2v_row_sort", [1, 2**31, 2**31, 0]),
])
def test_int32_limits(name, sizes):
    what = "e" if name == "xn_p2v_row_sort" else "n"
    assert refusal(getattr(xp, name), [8] * 5, sizes, None) == f"{name}: {what} must be below 2^31, got 2147483648"


# ---- worker counts ------------------------------------------------------------------------


def test_bits_do_not_depend_on_worker_count_or_serial_switch(monkeypatch):
    rng = np.random.default_rng(30)
    X = (rng.standard_normal((700, 33)) * 20).astype(F)
    X[0, 0], X[1, 1] = 1e-40, np.nan
    labels = rng.integers(0, 4, 700).astype(I)

    def run():
        outs = [rowop(getattr(xp, fn), X) for fn in ("xn_softmax", "xn_log_softmax", "xn_row_normalize")]
        outs += [rowop(xp.xn_row_argmax, X, I), rowop(xp.xn_row_all_zero, X, I), *sums(X)]
        outs += [take_rows(X, labels), take_cols(X, labels), lp_labels(labels, 3, 1, 0.5)[1],
                 nan_indicator(X, X[:, :3], labels)]
        t = np.full((33, 700), 7, F)
        xp.xn_p2v_transpose([addr(X), addr(t)], [700, 33], None)
        return [np.asarray(o).tobytes() for o in outs + [t]]

    runs = results_per_worker_count(monkeypatch, run)
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    runs.append(run())
    assert all(r == runs[0] for r in runs[1:])
