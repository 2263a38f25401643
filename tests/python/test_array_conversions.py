import numpy as np
import pytest

import deruzo_base as db
from testutil import addr as A, refusal as raises


@pytest.mark.parametrize("rows,cols", [(2, 3), (1, 7), (5, 1), (17, 9)])
def test_transpose_copies_bits_column_major(rows, cols):
    src = np.arange(rows * cols, dtype=np.float32).reshape(rows, cols)
    src.view(np.uint32)[0, 0] = 0x7FA00001  # a signalling NaN payload survives
    if cols > 1:
        src.view(np.uint32)[0, 1] = 0x00000001  # and a subnormal
    dst = np.zeros(rows * cols, np.float32)
    assert db.transpose_f32(A(src), A(dst), rows, cols) == 0
    assert np.array_equal(dst.view(np.uint32), src.T.copy().ravel().view(np.uint32))


def test_transpose_small_example_and_empty_shapes():
    src = np.array([1, 2, 3, 4, 5, 6], np.float32)
    dst = np.zeros(6, np.float32)
    db.transpose_f32(A(src), A(dst), 2, 3)
    assert dst.tolist() == [1, 4, 2, 5, 3, 6]
    assert db.transpose_f32(0, 0, 0, 5) == 0
    assert db.cast_colmajor_f64_to_f32(0, 0, 3, 0) == 0


def test_cast_colmajor_rounds_to_nearest():
    src = np.array([[0.1, 1e300, -1e300], [np.nan, 1e-50, 2.5]], np.float64)
    dst = np.zeros(6, np.float32)
    assert db.cast_colmajor_f64_to_f32(A(src), A(dst), 2, 3) == 0
    with np.errstate(over="ignore"):
        want = src.T.ravel().astype(np.float32)
    assert np.array_equal(dst.view(np.uint32), want.view(np.uint32))
    assert dst[0] == np.float32(0.1) and dst[2] == np.inf


@pytest.mark.parametrize(
    "call,msg",
    [
        (lambda: db.transpose_f32(1, 1, -1, -1), "transpose_f32: rows must be non-negative, got -1"),
        (lambda: db.transpose_f32(1, 1, 2, -3), "transpose_f32: cols must be non-negative, got -3"),
        (lambda: db.transpose_f32(0, 1, 2, 2), "deruzo: null float32 buffer address"),
        (lambda: db.transpose_f32(8, 0, 2, 2), "deruzo: null float32 buffer address"),
        (lambda: db.cast_colmajor_f64_to_f32(1, 1, -2, 1), "cast_colmajor_f64_to_f32: rows must be non-negative, got -2"),
        (lambda: db.cast_colmajor_f64_to_f32(1, 1, 1, -1), "cast_colmajor_f64_to_f32: cols must be non-negative, got -1"),
        (lambda: db.cast_colmajor_f64_to_f32(0, 1, 1, 1), "deruzo: null float64 buffer address"),
        (lambda: db.cast_colmajor_f64_to_f32(8, 0, 1, 1), "deruzo: null float32 buffer address"),
        (lambda: db.transpose_f32(1, 1, True, 1), "core host: integers expected, not booleans"),
        (lambda: db.nonzero_f32_count(1, -1), "nonzero_f32_count: n must be non-negative, got -1"),
        (lambda: db.nonzero_f32_count(0, 2), "deruzo: null float32 buffer address"),
        (lambda: db.nonzero_f64_count(1, -4), "nonzero_f64_count: n must be non-negative, got -4"),
        (lambda: db.nonzero_f64_count(0, 2), "deruzo: null float64 buffer address"),
        (lambda: db.nonzero_f32_fill(1, -1, 1, [1, 1, 1], 1), "nonzero_f32_fill: rows, cols and capacity must be non-negative"),
        (lambda: db.nonzero_f32_fill(1, 1, 1, [1, 1, 1], -1), "nonzero_f32_fill: rows, cols and capacity must be non-negative"),
        (lambda: db.nonzero_f32_fill(1, 1, 1, [1, 1], 1), "nonzero_f32_fill: outs must hold 3 addresses, got 2"),
        (lambda: db.nonzero_f32_fill(0, 1, 1, [1, 1, 1], 1), "deruzo: null float32 buffer address"),
        (lambda: db.nonzero_f32_fill(8, 1, 1, [0, 1, 1], 1), "deruzo: null int32 buffer address"),
        (lambda: db.nonzero_f32_fill(8, 1, 1, [8, 8, 0], 1), "deruzo: null float32 buffer address"),
        (lambda: db.nonzero_f32_fill(8, 2**31, 1, [8, 8, 8], 1), "nonzero_f32_fill: rows and cols must be below 2^31 (int32 indices), got 2147483648 x 1"),
        (lambda: db.nonzero_f64_fill(1, -1, 2, [1, 1, 1], 1), "nonzero_f64_fill: rows and cols must be non-negative, got -1 x 2"),
        (lambda: db.nonzero_f64_fill(1, 1, 2, [1, 1, 1], -5), "nonzero_f64_fill: capacity must be non-negative, got -5"),
        (lambda: db.nonzero_f64_fill(1, 1, 2, (1, 1, 1, 1), 1), "nonzero_f64_fill: outs must hold 3 addresses, got 4"),
        (lambda: db.nonzero_f64_fill(0, 1, 2, [1, 1, 1], 1), "deruzo: null float64 buffer address"),
        (lambda: db.nonzero_f64_fill(8, 1, 2, [8, 0, 1], 1), "deruzo: null int32 buffer address"),
        (lambda: db.nonzero_f64_fill(8, 1, 2, [8, 8, 0], 1), "deruzo: null float32 buffer address"),
        (lambda: db.unique_inverse(1, 0, 0, 1, 1), "unique_inverse: n must be positive, got 0"),
        (lambda: db.unique_inverse(1, 3, 2, 1, 1), "unique_inverse: kind must be 0 (float64) or 1 (int64)"),
        (lambda: db.unique_inverse(1, 3, -1, 1, 1), "unique_inverse: kind must be 0 (float64) or 1 (int64)"),
        (lambda: db.unique_inverse(1, 3, 0, 0, 1), "unique_inverse: null buffer address"),
        (lambda: db.unique_inverse(1, 2**31, 0, 1, 1), "unique_inverse: n must be below 2^31 (int32 inverse), got 2147483648"),
    ],
)
def test_refusals(call, msg):
    with pytest.raises(Exception) as e:
        call()
    assert type(e.value) is Exception and str(e.value) == msg


@pytest.mark.parametrize("rows,cols", [(2**62, 4), (4, 2**62), (2**32, 2**32), (2**63 - 1, 2), (2**61, 4)])
@pytest.mark.parametrize("entry,src_dtype", [("transpose_f32", np.float32), ("cast_colmajor_f64_to_f32", np.float64)])
def test_transposes_refuse_sizes_past_int64(entry, src_dtype, rows, cols):
    src, dst = np.arange(4, dtype=src_dtype), np.full(4, -1.0, np.float32)
    msg = raises(getattr(db, entry), A(src), A(dst), rows, cols)
    assert msg == f"{entry}: size product overflows int64"
    assert (dst == -1.0).all()


def test_cast_colmajor_refuses_a_source_whose_bytes_pass_int64():
    # 2^61 x 2 elements fit int64; their 2^64 float64 bytes do not.
    src, dst = np.zeros(4), np.full(4, -1.0, np.float32)
    assert raises(db.cast_colmajor_f64_to_f32, A(src), A(dst), 2**61, 2) == \
        "cast_colmajor_f64_to_f32: size product overflows int64"
    assert (dst == -1.0).all()


def test_nonzero_counts():
    v = np.array([0.0, -0.0, np.nan, 3.0], np.float32)
    assert db.nonzero_f32_count(A(v), 4) == 2
    assert db.nonzero_f64_count(A(v.astype(np.float64)), 4) == 2
    assert db.nonzero_f32_count(0, 0) == 0
    # The integer-constructor entry accepts True as 1 and truncates floats.
    assert db.nonzero_f32_count(A(v), True) == 0
    assert db.nonzero_f32_count(A(v), 3.9) == 1
    with pytest.raises(Exception) as e:
        db.nonzero_f64_count(A(v), True)
    assert str(e.value) == "core host: integers expected, not booleans"


@pytest.mark.parametrize("dtype,fill", [(np.float32, "nonzero_f32_fill"), (np.float64, "nonzero_f64_fill")])
def test_nonzero_fill_matches_numpy(dtype, fill):
    rng = np.random.default_rng(3)
    m = rng.standard_normal((13, 7)).astype(dtype)
    m[rng.random((13, 7)) < 0.6] = 0
    m[2, 3] = np.nan
    m[4, 4] = -0.0
    r, c = np.nonzero(m != 0)
    cnt = len(r)
    rows = np.full(cnt + 2, -7, np.int32)
    cols = np.full(cnt + 2, -7, np.int32)
    vals = np.full(cnt + 2, -7, np.float32)
    got = getattr(db, fill)(A(m), 13, 7, [A(rows), A(cols), A(vals)], cnt + 2)
    assert got == cnt
    assert rows[:cnt].tolist() == r.tolist() and cols[:cnt].tolist() == c.tolist()
    assert np.array_equal(vals[:cnt].view(np.uint32), m[r, c].astype(np.float32).view(np.uint32))
    assert rows[cnt:].tolist() == [-7, -7]


@pytest.mark.parametrize("dtype,fill", [(np.float32, "nonzero_f32_fill"), (np.float64, "nonzero_f64_fill")])
def test_nonzero_fill_at_capacity_writes_what_fits_then_refuses(dtype, fill):
    m = np.array([[0, 5], [7, 0]], dtype)
    rows, cols, vals = np.zeros(2, np.int32), np.zeros(2, np.int32), np.zeros(2, np.float32)
    assert getattr(db, fill)(A(m), 2, 2, [A(rows), A(cols), A(vals)], 2) == 2
    assert rows.tolist() == [0, 1] and cols.tolist() == [1, 0] and vals.tolist() == [5, 7]
    rows[:], cols[:], vals[:] = -1, -1, -1
    count = fill.replace("fill", "count")
    msg = raises(getattr(db, fill), A(m), 2, 2, [A(rows), A(cols), A(vals)], 1)
    assert msg == f"{fill}: more than 1 nonzero entries; count first with {count}"
    assert rows.tolist() == [0, -1] and cols.tolist() == [1, -1] and vals.tolist() == [5, -1]


def test_nonzero_f64_fill_stores_tiny_values_as_float32_zero():
    m = np.array([[1e-50]], np.float64)
    rows, cols, vals = np.zeros(1, np.int32), np.zeros(1, np.int32), np.full(1, 9, np.float32)
    assert db.nonzero_f64_fill(A(m), 1, 1, [A(rows), A(cols), A(vals)], 1) == 1
    assert vals[0] == 0.0


def unique_reference(labels, kind):
    vals = labels.view(np.float64) if kind == 0 else labels.view(np.int64)
    order = sorted(range(len(vals)), key=lambda p: (float(vals[p]) if kind == 0 else int(vals[p]), p))
    uniq, inv, last = [], [0] * len(vals), None
    for p in order:
        v = vals[p]
        if last is None or v != last:
            uniq.append(labels[p])
            last = v
        inv[p] = len(uniq) - 1
    return uniq, inv


@pytest.mark.parametrize(
    "values,kind",
    [
        (np.array([3.0, -0.0, 1.0, 0.0, 3.0]), 0),
        (np.array([np.inf, -np.inf, 2.0, -1e-310, 1e-310, 0.0, -2.0]), 0),
        (np.array([5, -2, 5], np.int64), 1),
        (np.array([np.iinfo(np.int64).min, -1, 0, np.iinfo(np.int64).max, -1], np.int64), 1),
        (np.random.default_rng(1).integers(-300, 300, 5000).astype(np.float64), 0),
        (np.random.default_rng(2).integers(-(2**62), 2**62, 3000).astype(np.int64) // 7, 1),
    ],
)
def test_unique_inverse_matches_reference(values, kind):
    labels = np.ascontiguousarray(values).view(np.uint64).copy()
    n = len(labels)
    uniq = np.full(n, 0xDEAD, np.uint64)
    inv = np.full(n, -1, np.int32)
    got = db.unique_inverse(A(labels), n, kind, A(uniq), A(inv))
    want_u, want_inv = unique_reference(labels, kind)
    assert got == len(want_u)
    assert uniq[:got].tolist() == [int(u) for u in want_u]
    assert inv.tolist() == want_inv


def test_unique_inverse_keeps_first_zero_bits_and_refuses_nan():
    labels = np.array([3.0, -0.0, 1.0, 0.0, 3.0])
    uniq, inv = np.zeros(5), np.zeros(5, np.int32)
    assert db.unique_inverse(A(labels), 5, 0, A(uniq), A(inv)) == 3
    assert np.signbit(uniq[0]) and uniq[:3].tolist() == [0.0, 1.0, 3.0]
    assert inv.tolist() == [2, 0, 1, 0, 2]
    bad = np.array([1.0, np.nan])
    uniq[:], inv[:] = 7, 7
    msg = raises(db.unique_inverse, A(bad), 2, 0, A(uniq), A(inv))
    assert msg == "deruzo: y contains a NaN label; NaN is not a class"
    assert uniq.tolist() == [7] * 5 and inv.tolist() == [7] * 5
    # The same bits are an ordinary int64 label; 3.0 converts through int().
    assert db.unique_inverse(A(bad), 2, 1.0, A(uniq), A(inv)) == 2


# Counts whose buffers cannot be formed in int64 bytes: each is refused before the source is
# read, and nothing is written.
@pytest.mark.parametrize("entry,dtype,n", [
    ("nonzero_f64_count", np.float64, 2**61), ("nonzero_f64_count", np.float64, 2**62),
    ("nonzero_f32_count", np.float32, 2**63 - 1), ("nonzero_f32_count", np.float32, 2**62),
])
def test_nonzero_counts_refuse_counts_past_int64_bytes(entry, dtype, n):
    src = np.ones(11, dtype)
    assert raises(getattr(db, entry), A(src), n) == f"{entry}: size product overflows int64"


@pytest.mark.parametrize("rows,cols,cap", [
    (3, 4, 2**62), (1, 4, 2**62 + 1), (3, 4, 2**61 + 1), (3, 4, 2**63 - 1),
    (2**31 - 1, 2**31 - 1, 12),  # about 2^62 source values: the source alone passes int64 bytes
])
@pytest.mark.parametrize("entry,dtype", [("nonzero_f64_fill", np.float64), ("nonzero_f32_fill", np.float32)])
def test_nonzero_fill_refuses_sizes_past_int64_bytes(entry, dtype, rows, cols, cap):
    src = np.ones(12, dtype)
    outs = [np.full(12, -1, np.int32), np.full(12, -1, np.int32), np.full(12, -1.0, np.float32)]
    assert raises(getattr(db, entry), A(src), rows, cols, [A(o) for o in outs], cap) == \
        f"{entry}: size product overflows int64"
    assert all((o == -1).all() for o in outs)
