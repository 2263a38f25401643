import numpy as np
import pytest

import deruzo_treetools as tt
from testutil import refusal

NF32 = "deruzo: null float32 buffer address"
NF64 = "deruzo: null float64 buffer address"
NI32 = "deruzo: null int32 buffer address"


def a(x):
    return x.ctypes.data


def test_gather_f32():
    rng = np.random.default_rng(0)
    src = rng.standard_normal((5, 4)).astype(np.float32)
    rows = np.array([4, 0, 4], np.int32)
    cols = np.array([3, 1], np.int32)
    out = np.zeros((3, 2), np.float32)
    assert tt.x_trees_gather_f32(a(src), a(rows), a(cols), a(out), [5, 4, 3, 2]) == 6
    np.testing.assert_array_equal(out, src[rows][:, cols])
    assert tt.x_trees_gather_f32(0, 0, 0, 0, [5, 4, 0, 2]) == 0
    bad_rows = np.array([0, 5, 0], np.int32)
    bad_cols = np.array([4, 0], np.int32)
    out[:] = 7
    assert refusal(tt.x_trees_gather_f32, a(src), a(bad_rows), a(bad_cols), a(out), [5, 4, 3, 2]) == \
        "x_trees gather: row index out of range"
    assert refusal(tt.x_trees_gather_f32, a(src), a(rows), a(bad_cols), a(out), [5, 4, 3, 2]) == \
        "x_trees gather: column index out of range"
    assert (out == 7).all()
    assert refusal(tt.x_trees_gather_f32, a(src), a(rows), a(cols), a(out), [5, 4, -3, 2]) == \
        "x_trees_gather_f32: negative count"
    assert refusal(tt.x_trees_gather_f32, a(src), a(rows), a(cols), a(out), [5, 4, 2**40, 2**40]) == \
        "x_trees_gather_f32: size product overflows int64"


def test_gather_i32_partial_write():
    src = np.array([10, 20, 30], np.int32)
    idx = np.array([0, 5, 1], np.int32)
    out = np.full(3, -1, np.int32)
    assert refusal(tt.x_trees_gather_i32, a(src), a(idx), a(out), [3, 3]) == "x_trees gather: row index out of range"
    assert out.tolist() == [10, -1, -1]
    idx[1] = 2
    assert tt.x_trees_gather_i32(a(src), a(idx), a(out), [3, 3]) == 3
    assert out.tolist() == [10, 30, 20]


def test_scatter():
    dst = np.zeros((3, 5))
    src = np.arange(4, dtype=np.float32).reshape(2, 2) + 0.5
    rows = np.array([1, 1], np.int32)
    assert tt.x_trees_scatter(a(dst), a(src), a(rows), [3, 5, 2, 2, 3]) == 4
    assert dst[1, 3:].tolist() == [2.5, 3.5] and dst.sum() == 6.0
    assert refusal(tt.x_trees_scatter, a(dst), a(src), a(rows), [3, 5, 0, 2, 4]) == \
        "x_trees_scatter: columns out of range"
    assert refusal(tt.x_trees_scatter, a(dst), a(src), a(rows), [3, 5, 2, 2**62, 2**62]) == \
        "x_trees_scatter: columns out of range"
    bad = np.array([0, 3], np.int32)
    assert refusal(tt.x_trees_scatter, a(dst), a(src), a(bad), [3, 5, 2, 2, 0]) == "x_trees_scatter: row out of range"
    assert tt.x_trees_scatter(0, 0, a(rows), [3, 5, 2, 0, 0]) == 0


def test_moves():
    src = np.arange(1, 7, dtype=np.float32)
    out = np.zeros(6, np.float32)
    assert tt.x_trees_transpose_f32(a(src), a(out), [2, 3]) == 6
    assert out.tolist() == [1, 4, 2, 5, 3, 6]
    s64 = src.astype(np.float64)
    o64 = np.zeros(6)
    assert tt.x_trees_transpose_f64(a(s64), a(o64), [3, 2]) == 6
    assert o64.tolist() == [1, 3, 5, 2, 4, 6]
    dst = np.zeros(5, np.float32)
    assert tt.x_trees_put_f32(a(dst), a(src), [2, 3]) == 3
    assert dst.tolist() == [0, 0, 1, 2, 3]
    assert refusal(tt.x_trees_put_f32, a(dst), a(src), [-1, 3]) == "x_trees_put_f32: negative count"
    c0 = np.array([1, 2], np.int64)
    c1 = np.array([3, 4], np.int64)
    st = np.zeros(4, np.int64)
    assert tt.x_trees_stack_w64([a(c0), a(c1)], a(st), [2]) == 4
    assert st.tolist() == [1, 3, 2, 4]
    assert tt.x_trees_stack_w64([], 0, [2]) == 0
    assert refusal(tt.x_trees_stack_w64, [a(c0), 0], a(st), [2]) == "x_trees_stack_w64: null column address"
    m = np.arange(6, dtype=np.float64)
    col = np.zeros(3)
    assert tt.x_trees_column_f64(a(m), a(col), [3, 2, 1]) == 3
    assert col.tolist() == [1, 3, 5]
    assert refusal(tt.x_trees_column_f64, a(m), a(col), [0, 2, 2]) == "x_trees_column_f64: column out of range"
    iota = np.full(4, -1, np.int32)
    assert tt.x_trees_iota_i32(a(iota), [3]) == 3
    assert iota.tolist() == [0, 1, 2, -1]


def test_remap_cols():
    cols = np.array([-1, 2, 0], np.int32)
    sampled = np.array([7, 8, 9], np.int32)
    assert refusal(tt.x_trees_remap_cols, a(cols), a(sampled), [3, 2]) == \
        "x_trees remap_cols: a split column outside the sampled columns"
    assert cols.tolist() == [-1, 2, 0]
    assert tt.x_trees_remap_cols(a(cols), a(sampled), [3, 3]) == 3
    assert cols.tolist() == [-1, 9, 7]


def test_scaling_and_products():
    buf = np.array([5.0, 1.0])
    tt.x_trees_scale(a(buf), [2, 3.0])
    assert buf[0] == 5.0 / 3.0 == 1.6666666666666667
    src = np.array([0.1, 3.0])
    out = np.zeros(2, np.float32)
    tt.x_trees_scale_to_f32(a(src), a(out), [2, 3.0])
    assert out.tolist() == [np.float32(0.1 * 3.0), np.float32(9.0)]
    x = np.array([1.5, -2.0], np.float32)
    y = np.array([3.0, 0.25], np.float32)
    tt.x_trees_mul_f32(a(x), a(y), a(out), [2])
    assert out.tolist() == [4.5, -0.5]


def test_accumulations():
    acc = np.array([-0.30000000000000004])
    src = np.array([3.0], np.float32)
    tt.x_trees_accumulate(a(acc), a(src), [1, 0.1])
    assert acc[0] == 0.0
    acc = np.zeros((2, 3))
    src = np.array([[1, 2], [3, 4]], np.float32)
    cols = np.array([2, 2], np.int32)
    assert tt.x_trees_accumulate_cols(a(acc), a(src), a(cols), [2, 3, 2, 0.5]) == 2
    assert acc[:, 2].tolist() == [1.5, 3.5] and acc[:, :2].sum() == 0
    bad = np.array([0, 3], np.int32)
    assert refusal(tt.x_trees_accumulate_cols, a(acc), a(src), a(bad), [2, 3, 2, 0.5]) == \
        "x_trees accumulate_cols: column out of range"
    acc = np.zeros((2, 2))
    s64 = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    rows = np.array([1, 1, 2], np.int32)
    assert refusal(tt.x_trees_accumulate_rows, a(acc), a(s64), a(rows), [2, 2, 3]) == \
        "x_trees accumulate_rows: row out of range"
    assert acc.tolist() == [[0, 0], [4, 6]]
    assert tt.x_trees_accumulate_rows(0, 0, 0, [2, 0, 5]) == 5
    acc = np.zeros((2, 3))
    codes = np.array([2, 0], np.int32)
    assert tt.x_trees_accumulate_onehot(a(acc), a(codes), [2, 3, 1.0, 0.0]) == 2
    assert acc.tolist() == [[0, 0, 1], [1, 0, 0]]
    codes = np.array([0, 3], np.int32)
    assert refusal(tt.x_trees_accumulate_onehot, a(acc), a(codes), [2, 3, 1.0, 0.0]) == \
        "x_trees accumulate_onehot: code out of range"
    assert acc.tolist() == [[1, 0, 1], [1, 0, 0]]


@pytest.mark.parametrize("name,args,message", [
    ("x_trees_transpose_f32", (0, 0), NF32), ("x_trees_transpose_f64", (0, 0), NF64),
    ("x_trees_iota_i32", (0,), NI32), ("x_trees_mul_f32", (0, 0, 0), NF32), ("x_trees_accumulate", (0, 0), NF64),
])
def test_null_addresses(name, args, message):
    params = {"x_trees_transpose_f32": [2, 2], "x_trees_transpose_f64": [2, 2], "x_trees_iota_i32": [2],
              "x_trees_mul_f32": [2], "x_trees_accumulate": [2, 1.0]}[name]
    assert refusal(getattr(tt, name), *args, params) == message


def test_put_f32_refuses_an_offset_past_int64():
    dst = np.zeros(2, np.float32)
    src = np.zeros(2, np.float32)
    assert refusal(tt.x_trees_put_f32, a(dst), a(src), [2**63 - 1, 2]) == "x_trees_put_f32: size product overflows int64"
