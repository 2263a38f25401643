"""deruzo_factorize: orderings, selections, index-driven moves and label counts."""
import numpy as np
import pytest

import deruzo_factorize as fz
from testutil import addr as A, refusal as raises

NAN_ORDER = "x_decomp: a NaN has no order (refused)"
F, I = np.float32, np.int32


def f32(v):
    return np.array(v, F)


def i32(n, fill=-7):
    return np.full(n, fill, I)


def test_argsort_and_order_f():
    src = f32([0.0, -0.0, -1.0])
    dst = i32(3)
    assert fz.x_decomp_argsort_f32(A(src), 3, A(dst)) == 3 and dst.tolist() == [2, 0, 1]
    out = np.zeros(3, F)
    assert fz.x_decomp_order_f(A(src), 3, A(out)) == 3 and out.tolist() == [2.0, 0.0, 1.0]
    assert fz.x_decomp_order_f(0, -2, 0) == -2 and fz.x_decomp_argsort_f32(A(src), -1, A(dst)) == -1
    assert raises(fz.x_decomp_order_f, A(src), 2**24, A(out)) == "x_decomp: order_f exceeds the float32 index bound"
    bad = f32([1, np.nan, 0])
    assert raises(fz.x_decomp_argsort_f32, A(bad), 3, A(dst)) == NAN_ORDER
    assert raises(fz.x_decomp_order_f, A(bad), 3, A(out)) == NAN_ORDER
    assert dst.tolist() == [2, 0, 1] and out.tolist() == [2.0, 0.0, 1.0]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_argsort_against_numpy_stable(seed):
    v = np.random.default_rng(seed).integers(-5, 5, 3000).astype(F)
    v[::7] = -0.0
    dst = i32(v.size)
    fz.x_decomp_argsort_f32(A(v), v.size, A(dst))
    np.testing.assert_array_equal(dst, np.argsort(v, kind="stable"))


def test_select_smallest():
    v, out, mask = f32([5, 1, 3, 1]), np.full(4, -1.0, F), i32(4)
    assert fz.x_decomp_select_smallest(A(v), [4, 2], A(out), A(mask)) == 2
    assert mask.tolist() == [0, 1, 0, 1] and out[:2].tolist() == [1.0, 3.0] and out[2] == -1
    assert fz.x_decomp_select_smallest(A(v), [4, 0], A(out), A(mask)) == 0 and mask.tolist() == [0] * 4
    assert fz.x_decomp_select_smallest(0, [0, 3], 0, 0) == 3
    assert raises(fz.x_decomp_select_smallest, A(v), [4, 5], A(out), A(mask)) == "x_decomp: select_smallest out of range"
    assert raises(fz.x_decomp_select_smallest, A(f32([1, np.nan])), [2, 1], A(out), A(mask)) == NAN_ORDER


@pytest.mark.parametrize("at", [0, 1, 5])
def test_select_smallest_out_over_mask_stays_in_out(at):
    # The positions land on mask cells the scan has yet to read: it still stores k of them.
    n, k = 9, 4
    v = f32([5, 1, 8, 0, 7, 2, 6, 3, 4])
    block = np.full(n + 16, -7, I)
    mask = block[:n]
    assert fz.x_decomp_select_smallest(A(v), [n, k], A(block) + 4 * at, A(mask)) == k
    assert block[max(n, at + k):].tolist() == [-7] * (block.size - max(n, at + k))


@pytest.mark.parametrize("mask,k,want,ret", [
    (None, 3, [1, 2, 3], 3), ([0, 1, 0, 0], 3, [2, 3, 0], 3), ([0, 1, np.nan, -0.0], 9, [3, 0], 2)])
def test_topn_desc(mask, k, want, ret):
    s = f32([1, 3, 3, 2])
    out = i32(4)
    m = f32(mask) if mask is not None else None
    assert fz.x_decomp_topn_desc(A(s), [4, k], A(m) if m is not None else 0, A(out)) == ret
    assert out[:len(want)].tolist() == want
    assert fz.x_decomp_topn_desc(0, [0, 3], 0, 0) == 0 and fz.x_decomp_topn_desc(0, [3, 0], 0, 0) == 0
    assert raises(fz.x_decomp_topn_desc, A(f32([1, np.nan])), [2, 1], 0, A(out)) == NAN_ORDER


def test_iso_order():
    x, y, order, out = f32([1, 1, 2]), f32([5, 4, 0]), np.arange(3, dtype=I), i32(3)
    assert fz.x_decomp_iso_order(A(x), A(y), A(order), 3, A(out)) == 3 and out.tolist() == [1, 0, 2]
    out = i32(3)
    y2 = f32([5, 4, np.nan])
    assert raises(fz.x_decomp_iso_order, A(x), A(y2), A(order), 3, A(out)) == NAN_ORDER
    assert out.tolist() == [1, 0, 2]     # complete before the final scan refuses


def test_triu_nonzero():
    a = np.zeros((3, 3), F)
    a[0, 2] = a[2, 0] = 1.0
    a[1, 2] = -0.0
    io, jo = i32(3), i32(3)
    assert fz.x_decomp_triu_nonzero(A(a), 3, A(io), A(jo)) == 1 and io[0] == 2 and jo[0] == 6
    assert raises(fz.x_decomp_triu_nonzero, 0, 46341, 0, 0) == "x_decomp: triu_nonzero exceeds the Int32 index bound"
    assert raises(fz.x_decomp_triu_nonzero, 0, -1, 0, 0) == "x_decomp: triu_nonzero exceeds the Int32 index bound"


def move(src, aux, dst, p):
    return fz.x_decomp_move(A(src), A(aux), A(dst), p)


def test_move_ops():
    n = 4
    src = np.arange(12, dtype=F)
    aux = f32([2, 0.7, 1])
    # op 0: rows 2 and 0 (0.7 truncates) of a 3-wide matrix, offset 0, step 1.
    dst = np.full(6, -1, F)
    assert move(src, aux, dst, [0, 6, 3, 0, 0, 1, 0, 12, 6, 3]) == 6
    assert dst.tolist() == [6, 7, 8, 0, 1, 2]
    # op 1: transpose of a 3 x 4 source.
    dst = np.zeros(12, F)
    move(src, aux, dst, [1, 12, 3, 4, 0, 0, 0, 12, 12, 0])
    np.testing.assert_array_equal(dst.reshape(4, 3), src.reshape(3, 4).T)
    # op 2: a 2 x 2 block placed at (1, 1) of a 4 x 4 destination.
    dst = np.zeros(16, F)
    move(src, aux, dst, [2, 4, 2, 4, 5, 0, 0, 12, 16, 0])
    assert dst.reshape(4, 4)[1:3, 1:3].tolist() == [[0, 1], [2, 3]]
    # op 3: the diagonal of an n x n matrix.
    dst = np.ones(n * n, F)
    move(src, aux, dst, [3, n, 0, n + 1, 0, 0, 0, 0, n * n, 0])
    np.testing.assert_array_equal(dst.reshape(n, n), 1 - np.eye(n))
    # op 4: columns 2, 0, 1 of rows 4 long.
    dst = np.zeros(9, F)
    move(src, aux, dst, [4, 9, 3, 4, 0, 0, 0, 12, 9, 3])
    np.testing.assert_array_equal(dst.reshape(3, 3), src.reshape(3, 4)[:, [2, 0, 1]])


@pytest.mark.parametrize("params,aux,message,written", [
    ([5, 1, 1, 1, 0, 0, 0, 4, 4, 1], [0], "x_decomp: unknown move op", 0),
    ([-1, 1, 1, 1, 0, 0, 0, 4, 4, 1], [0], "x_decomp: unknown move op", 0),
    ([1, 2, 0, 1, 0, 0, 0, 4, 4, 1], [0], "x_decomp: move needs a positive width", 0),
    ([0, 2, 1, 0, 0, 1, 0, 4, 4, 2], [1, 2**24], "x_decomp: take_rows index out of range", 1),
    ([0, 2, 1, 0, 0, 1, 0, 4, 4, 2], [1, np.nan], "x_decomp: take_rows index out of range", 1),
    ([0, 3, 1, 0, 0, 1, 0, 4, 4, 2], [1, 2, 3], "x_decomp: take_rows reads past its index list", 0),
    ([0, 2, 0, 0, 0, 1, 0, 4, 4, 1], [1, 2], "x_decomp: take_rows reads past its index list", 0),
    ([4, 2, 2, 2, 0, 0, 0, 4, 4, 2], [1, 2], "x_decomp: take_cols index out of range", 1),
    ([4, 3, 3, 4, 0, 0, 0, 4, 4, 2], [1, 2, 0], "x_decomp: take_cols reads past its index list", 0),
    ([2, 3, 1, 1, 2, 0, 0, 4, 4, 0], [0], "x_decomp: move index out of range", 2),
    ([1, 3, 1, 2, 0, 0, 0, 4, 2, 0], [0], "x_decomp: move index out of range", 2)])
def test_move_refusals_keep_earlier_items(params, aux, message, written):
    src = np.arange(1, 5, dtype=F)
    dst = np.zeros(8, F)
    assert raises(fz.x_decomp_move, A(src), A(f32(aux)), A(dst), params) == message
    assert np.count_nonzero(dst) == written


def test_accuracy():
    f = np.array([1.9, -0.5, 2.0], np.float64)
    l = np.array([1, 0, 3], I)
    w = np.array([0.5, 0.25, 1.0], np.float64)
    assert fz.x_decomp_accuracy(A(f), A(l), 0, 3) == (2.0, 3.0)
    assert fz.x_decomp_accuracy(A(f), A(l), A(w), 3) == (0.75, 1.75)
    assert fz.x_decomp_accuracy(0, 0, 0, 0) == (0.0, 0.0)
    f[1] = np.inf
    assert raises(fz.x_decomp_accuracy, A(f), A(l), 0, 3) == "x_decomp: a label that is not a finite number"


def test_gather_scatter():
    table = np.arange(6, dtype=F)
    idx = np.array([4, 4], I)
    out = np.zeros(2, F)
    assert fz.x_decomp_gather(A(table), A(idx), 2, A(out)) == 2 and out.tolist() == [4, 4]
    assert fz.x_decomp_scatter(A(table), A(idx), 2, A(f32([7, 8]))) == 2 and table[4] == 8
    assert raises(fz.x_decomp_gather, A(table), A(idx), -1, A(out)) == "x_decomp: negative gather count"
    assert raises(fz.x_decomp_scatter, A(table), A(idx), -1, A(out)) == "x_decomp: negative scatter count"


def test_argmin_sign_labels_order_small_reduce():
    out = np.full(4, -1, F)
    assert fz.x_decomp_argmin_all(A(f32([2, -0.0, 0.0, 1])), 4, A(out)) == 2 and out[:2].tolist() == [1, 2]
    assert fz.x_decomp_argmin_all(A(f32([2, np.nan])), 2, A(out)) == 0 and fz.x_decomp_argmin_all(0, 0, 0) == 0
    lab = i32(3)
    assert fz.x_decomp_sign_labels(A(f32([-0.0, -1, np.nan])), 3, A(lab)) == 3 and lab.tolist() == [1, -1, -1]
    assert fz.x_decomp_sign_labels(0, -4, 0) == -4
    assert fz.x_decomp_order_small(A(f32([np.nan, 1, np.nan, 0])), A(out), [4]) == 4
    assert out.tolist() == [3, 1, 0, 2]
    assert raises(fz.x_decomp_order_small, 0, 0, [65537]) == "x_decomp: order_small exceeds its bound"
    assert raises(fz.x_decomp_order_small, 0, 0, [-1]) == "x_decomp: dimension out of range"
    r = np.zeros(1, F)
    for vals, op, want in [([-3, 2], 0, 3.0), ([0.0, -0.0], 1, 0.0), ([1, 5, 5, 0], 2, 0.0)]:
        assert fz.x_decomp_reduce(A(f32(vals)), A(r), [len(vals), op]) == 1 and r[0] == want
    fz.x_decomp_reduce(A(f32([0.0, -0.0])), A(r), [2, 1])
    assert not np.signbit(r[0])
    fz.x_decomp_reduce(A(f32([1, np.nan, 0])), A(r), [3, 2])
    assert np.isnan(r[0])
    assert raises(fz.x_decomp_reduce, 0, 0, [0, 1]) == "x_decomp: reduce needs at least one value"
    assert raises(fz.x_decomp_reduce, 0, 0, [1, 3]) == "x_decomp: unknown reduce op"


def test_order_small_against_stable_argsort():
    v = np.random.default_rng(4).integers(0, 20, 500).astype(F)
    v[::13] = np.nan
    out = np.zeros(500, F)
    fz.x_decomp_order_small(A(v), A(out), [500])
    key = np.where(np.isnan(v), np.inf, v)
    nan_last = np.lexsort((np.arange(500), np.isnan(v), key))
    np.testing.assert_array_equal(out.astype(np.int64), nan_last)


SIZE = "x_decomp: size product overflows int64"


def size_cases():
    """(call, outputs): entries given counts whose buffers pass int64 bytes, with small real
    buffers behind every address; each must refuse before it reads or writes them."""
    v, out, lab = f32(np.arange(9)), np.full(9, -1, F), i32(9)
    idx = np.array([0, 7, 3, 0, 1], I)
    x6, order = f32([1, 1, 2, 0, 0, 3]), np.arange(6, dtype=I)
    labels, w = np.zeros(9), np.ones(9)
    r, d = np.full(25, 3.0, F), np.full(25, 7.0, F)
    xd, code, dic, cost = np.ones((8, 5), F), np.full((8, 3), 5.0, F), np.ones((3, 5), F), np.full(3, -7.0)
    u, vv = np.full((6, 3), 5.0, F), np.full((5, 3), 5.0, F)
    psi, comps = np.ones(5, F), np.full((2, 5), 5.0, F)
    outs = [out, lab, r, d, code, dic, cost, u, vv, psi, comps]
    cases = []
    for n in (2**61 + 1, 2**62, 2**63 - 1):
        cases += [
            lambda n=n: fz.x_decomp_gather(A(v), A(idx), n, A(out)),
            lambda n=n: fz.x_decomp_scatter(A(out), A(idx), n, A(v)),
            lambda n=n: fz.x_decomp_argsort_f32(A(v), n, A(lab)),
            lambda n=n: fz.x_decomp_iso_order(A(x6), A(x6), A(order), n, A(lab)),
            lambda n=n: fz.x_decomp_argmin_all(A(v), n, A(out)),
            lambda n=n: fz.x_decomp_sign_labels(A(v), n, A(lab)),
            lambda n=n: fz.x_decomp_accuracy(A(labels), A(lab), A(w), n),
            lambda n=n: fz.x_decomp_dsum_f32(A(v), n),
            lambda n=n: fz.x_decomp_dsum_sq(A(v), n),
            # The cost and loss histories hold one float64 per iteration.
            lambda n=n: fz.x_decomp_dict_learning(A(xd), A(code), A(dic), A(cost),
                                                  [8, 5, 3, 0, n, 50, 0, 0, 3, -1, 5], [0.1, 1e-4]),
            lambda n=n: fz.x_decomp_als_fit(A(xd[:6]), A(u), A(vv), A(cost), [6, 5, 3, n, 0, 3, 1], [0.1]),
            lambda n=n: fz.x_decomp_fa_em_main(A(xd), A(psi), A(comps), A(cost), [8, 5, 2, n, 8], [1e-3, 0.0]),
        ]
    # n × n float32 values with n < 2^31: the product fits int64, its bytes do not.
    cases.append(lambda: fz.x_decomp_r_signs(A(r), A(d), [2**31 - 1]))
    return cases, outs


@pytest.mark.parametrize("case", range(len(size_cases()[0])))
def test_counts_past_int64_bytes_are_refused_before_any_access(case):
    cases, outs = size_cases()
    before = [o.copy() for o in outs]
    assert raises(cases[case]) == SIZE
    assert all(o.tobytes() == b.tobytes() for o, b in zip(outs, before))
