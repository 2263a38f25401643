import math

import numpy as np
import pytest

import deruzo_treetools as tt
from testutil import refusal


def a(x):
    return x.ctypes.data


def test_class_counts():
    codes = np.array([0.0, 2.0, 2.0], np.float32)
    counts = np.full(3, 9, np.int32)
    assert tt.x_trees_class_counts(a(codes), a(counts), [3, 3]) == 3
    assert counts.tolist() == [1, 0, 2]
    for bad in (3.0, 1.5, np.nan):
        codes = np.array([0.0, 2.0, bad, 1.0], np.float32)
        assert refusal(tt.x_trees_class_counts, a(codes), a(counts), [4, 3]) == \
            "x_trees class_counts: a class code outside [0, n_classes)"
        assert counts.tolist() == [1, 0, 1]
    counts[:] = 9
    assert tt.x_trees_class_counts(a(codes), a(counts), [0, 3]) == 3 and counts.tolist() == [0, 0, 0]
    assert refusal(tt.x_trees_class_counts, a(codes), a(counts), [0, 0]) == "x_trees_class_counts: needs k >= 1"
    codes = np.array([-0.0], np.float32)
    tt.x_trees_class_counts(a(codes), a(counts), [1, 3])
    assert counts.tolist() == [1, 0, 0]


def test_code_counts_and_class_rows():
    codes = np.array([1, 1, 0], np.int32)
    counts = np.zeros(2, np.int32)
    assert tt.x_trees_code_counts(a(codes), a(counts), [3, 2]) == 2 and counts.tolist() == [1, 2]
    bad = np.array([1, 2], np.int32)
    assert refusal(tt.x_trees_code_counts, a(bad), a(counts), [2, 2]) == \
        "x_trees code_counts: a class code outside [0, n_classes)"
    table = np.array([0.5, -1.0], np.float32)
    out = np.zeros(3, np.float32)
    assert tt.x_trees_class_rows(a(codes), a(table), a(out), [3, 2]) == 3 and out.tolist() == [-1.0, -1.0, 0.5]
    out[:] = 7
    assert refusal(tt.x_trees_class_rows, a(bad), a(table), a(out), [2, 2]) == \
        "x_trees class_rows: a class code outside [0, n_classes)"
    assert (out == 7).all()
    assert refusal(tt.x_trees_class_rows, 0, 0, 0, [0, 0]) == "x_trees_class_rows: needs k >= 1"


def test_class_priors():
    counts = np.array([3, 0], np.int32)
    out = np.zeros(2)
    assert tt.x_trees_class_priors(a(counts), a(out), [3, 2]) == 2
    assert out[0] == 0.0 and out[1] == pytest.approx(math.log(1e-15), rel=1e-15)
    assert refusal(tt.x_trees_class_priors, a(counts), a(out), [0, 2]) == \
        "x_trees_class_priors: needs n >= 1 and k >= 1"


def test_indicators_and_pairs():
    codes = np.array([1, 2, 1], np.int32)
    out = np.zeros(3, np.int32)
    f64 = np.full(3, 5.0)
    tt.x_trees_indicator_codes(a(codes), a(out), 0, [3, 1])
    assert out.tolist() == [1, 0, 1]
    tt.x_trees_indicator_codes(a(codes), a(out), a(f64), [3, 2**40 + 1])
    assert out.tolist() == [0, 0, 0] and f64.tolist() == [0, 0, 0]
    x = np.array([0.5, -0.0, np.nan, 2.0])
    pos = np.zeros(4, np.int32)
    tt.x_trees_positive_codes(a(x), a(pos), [4])
    assert pos.tolist() == [1, 0, 0, 1]
    b = np.array([1, 0, 1], np.int32)
    assert tt.x_trees_count_equal(a(codes), a(b), [3]) == 2
    pair = np.array([0.9, 0.25])
    tt.x_trees_complement_pairs(a(pair), [1])
    assert pair.tolist() == [0.75, 0.25]
    p = np.array([0.25], np.float32)
    out2 = np.zeros(2)
    tt.x_trees_binary_proba(a(p), a(out2), [1])
    assert out2.tolist() == [0.75, 0.25]
    src = np.array([1.0, 2.0, 3.0])
    dst = np.zeros(6)
    assert tt.x_trees_fill_class_major_f64(a(src), a(dst), [2, 3]) == 6
    assert dst.tolist() == [1, 1, 2, 2, 3, 3]
    assert tt.x_trees_fill_class_major_f64(0, 0, [0, 3]) == 0
    assert refusal(tt.x_trees_fill_class_major_f64, 0, 0, [2, -1]) == "x_trees_fill_class_major_f64: negative count"


@pytest.mark.parametrize("w,want", [([0, 0], 2), ([0, 1], 0), ([1, -0.5], 1), ([1, np.inf], 1), ([np.nan], 1),
                                    ([-0.0, 0.0], 2)])
def test_check_weights(w, want):
    w = np.array(w, np.float32)
    assert tt.x_trees_check_weights_f32(a(w), [len(w)]) == want
    assert tt.x_trees_check_weights_f32(0, [0]) == 2


def test_logit():
    x = np.array([0.5, 1.0, 0.0, 0.25, 2.0])
    tt.x_trees_logit(a(x), [5])
    assert x[0] == 0.0 and x[1] == math.inf and x[2] == -math.inf and math.isnan(x[4])
    assert x[3] == pytest.approx(math.log(1 / 3), rel=1e-15)


def test_softmax_and_normalise():
    rows = np.array([[1000.0, 1000.0], [0.0, -1000.0], [1.0, 2.0]])
    tt.x_trees_softmax_rows(a(rows), [3, 2])
    assert rows[0].tolist() == [0.5, 0.5] and rows[1].tolist() == [1.0, 0.0]
    e = np.exp(np.array([1.0, 2.0]) - 2.0)
    np.testing.assert_allclose(rows[2], e / e.sum(), rtol=1e-15)
    one = np.array([3.0])
    tt.x_trees_softmax_rows(a(one), [1, 1])
    assert one[0] == 1.0
    rows = np.array([[0.0, 0.0], [1.0, -1.0], [2.0, 6.0]])
    tt.x_trees_normalize_rows(a(rows), [3, 2])
    assert rows.tolist() == [[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]]
    quad = np.zeros(4)
    tt.x_trees_normalize_rows(a(quad), [1, 4])
    assert quad.tolist() == [0.25] * 4


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("entry", [tt.x_trees_softmax_rows, tt.x_trees_normalize_rows])
def test_rows_split_over_workers_give_the_bits_of_blocks_run_alone(monkeypatch, threads, entry):
    # 4099 rows of 64 split into tasks from 131072 cells; blocks of 512 rows stay inline.
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((4099, 64)) * 30.0
    rows[::5] = np.abs(rows[::5])
    rows[3] = 0.0
    want = rows.copy()
    monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    for lo in range(0, len(want), 512):
        block = np.ascontiguousarray(want[lo:lo + 512])
        entry(a(block), [len(block), 64])
        want[lo:lo + 512] = block
    if threads is not None:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    assert entry(a(rows), [4099, 64]) == 4099
    assert rows.tobytes() == want.tobytes()


@pytest.mark.parametrize("row,want", [([1, 3, 3], 1), ([np.nan, 5], 0), ([2, np.nan, 5], 2), ([4], 0)])
def test_argmax_rows(row, want):
    for dtype, fn in ((np.float64, tt.x_trees_argmax_rows), (np.float32, tt.x_trees_argmax_rows_f32)):
        scores = np.array([row], dtype)
        out = np.full(1, -1, np.int32)
        assert fn(a(scores), a(out), [1, len(row)]) == 1
        assert out[0] == want
