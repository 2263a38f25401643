"""encode_labels_*, first_seen_i32, bincount_i64 and threshold_labels_i64 of deruzo_base."""
import numpy as np
import pytest

import deruzo_base as db
from testutil import addr, NULL, refusal

ENCODERS = [("encode_labels_f32", np.float32), ("encode_labels_f64", np.float64), ("encode_labels_i32", np.int32),
            ("encode_labels_i64", np.int64), ("encode_labels_u32", np.uint32), ("encode_labels_u8", np.uint8)]


def raises(msg, fn, *args):
    assert refusal(fn, *args) == msg


def encode(name, T, y, max_classes):
    y = np.asarray(y, T)
    classes = np.full(max_classes, 99, T)
    codes = np.full(y.size, -5, np.int32)
    k = getattr(db, name)(addr(y), y.size, addr(classes), max_classes, addr(codes))
    return k, classes, codes


@pytest.mark.parametrize("arity,name", [(5, n) for n, _ in ENCODERS] + [
    (5, "first_seen_i32"), (6, "bincount_i64"), (8, "threshold_labels_i64")])
def test_arity(arity, name):
    raises(f"TypeError: <dizu function>() takes {arity} positional arguments but {arity + 1} were given",
           getattr(db, name), *([0] * (arity + 1)))
    raises("TypeError: <dizu function>() missing 1 required positional argument", getattr(db, name),
           *([0] * (arity - 1)))


@pytest.mark.parametrize("name,T", ENCODERS)
def test_encode_matches_numpy_unique(name, T):
    rng = np.random.default_rng(7)
    for n in (1, 5, 200):
        y = rng.integers(0, 9, n).astype(T)
        y[rng.random(n) < 0.3] = y[0]
        k, classes, codes = encode(name, T, y, 9)
        uniq, inverse = np.unique(y, return_inverse=True)
        assert k == uniq.size
        assert classes[:k].tolist() == uniq.tolist() and (classes[k:] == 99).all()
        assert codes.tolist() == inverse.ravel().tolist()


def test_encode_golden_and_signed_zeros():
    k, classes, codes = encode("encode_labels_f64", np.float64, [3.0, 1.0, 3.0, 2.0], 5)
    assert k == 3 and classes[:3].tolist() == [1.0, 2.0, 3.0] and codes.tolist() == [2, 0, 2, 1]
    k, classes, codes = encode("encode_labels_f32", np.float32, [0.0, -0.0], 2)
    assert k == 1 and classes.view(np.uint32)[0] == 0 and codes.tolist() == [0, 0]
    k, classes, codes = encode("encode_labels_f32", np.float32, [-0.0, 0.0, -np.inf], 2)
    assert k == 2 and classes.view(np.uint32).tolist() == [0xFF800000, 0x80000000] and codes.tolist() == [1, 1, 0]


@pytest.mark.parametrize("name,T,y,want", [
    ("encode_labels_u8", np.uint8, [200, 5], [5, 200]),
    ("encode_labels_i32", np.int32, [-1, 5], [-1, 5]),
    ("encode_labels_u32", np.uint32, np.array([-1, 5], np.int32).view(np.uint32), [5, 4294967295]),
    ("encode_labels_i64", np.int64, [2 ** 63 - 1, -(2 ** 63), 0], [-(2 ** 63), 0, 2 ** 63 - 1]),
])
def test_encode_orders(name, T, y, want):
    k, classes, _ = encode(name, T, y, 4)
    assert k == len(want) and classes[:k].tolist() == want


def test_encode_too_many_classes_and_nan():
    k, classes, codes = encode("encode_labels_i32", np.int32, [4, 1, 9, 2], 2)
    assert k == -1 and (codes == -5).all() and classes.tolist() == [1, 4]
    k, _, _ = encode("encode_labels_i32", np.int32, [4, 1, 9], 3)
    assert k == 3
    raises("deruzo: y contains a NaN label; NaN is not a class", encode, "encode_labels_f32", np.float32,
           [1.0, np.nan], 4)
    raises("deruzo: y contains a NaN label; NaN is not a class", encode, "encode_labels_f64", np.float64,
           [1.0, 1.0, np.nan, 1.0], 4)
    # A label that no longer fits comes before the NaN: too many classes wins.
    k, _, codes = encode("encode_labels_f64", np.float64, [1.0, 2.0, np.nan], 1)
    assert k == -1 and (codes == -5).all()


def test_encode_checks():
    y = np.zeros(2, np.float64)
    raises("encode_labels: n must be positive, got 0", db.encode_labels_f64, addr(y), 0, addr(y), 2, addr(y))
    raises("encode_labels: max_classes must be positive", db.encode_labels_f64, addr(y), 2, addr(y), 0, addr(y))
    raises(NULL, db.encode_labels_f64, 0, 2, "not converted", 2, None)
    raises(NULL, db.encode_labels_f64, addr(y), 2, 0, 2, None)
    raises(NULL, db.encode_labels_f64, addr(y), 2, addr(y), 2, 0)


# ---- first_seen_i32 --------------------------------------------------------------------

def test_first_seen_golden_and_reference():
    codes = np.array([4, 2, 4, 0], np.int32)
    remapped = np.zeros(4, np.int32)
    counts = np.full(5, 9, np.int64)
    assert db.first_seen_i32(addr(codes), 4, 5, addr(remapped), addr(counts)) == 3
    assert remapped.tolist() == [0, 1, 0, 2] and counts.tolist() == [2, 1, 1, 0, 0]
    rng = np.random.default_rng(1)
    codes = rng.integers(0, 50, 500).astype(np.int32)
    remapped = np.zeros(500, np.int32)
    counts = np.zeros(60, np.int64)
    order = list(dict.fromkeys(codes.tolist()))
    assert db.first_seen_i32(addr(codes), 500, 60, addr(remapped), addr(counts)) == len(order)
    assert remapped.tolist() == [order.index(c) for c in codes.tolist()]
    assert counts.tolist() == [codes.tolist().count(c) for c in order] + [0] * (60 - len(order))


def test_first_seen_checks():
    remapped = np.full(3, 7, np.int32)
    counts = np.full(3, 7, np.int64)
    assert db.first_seen_i32(0, 0, 3, addr(remapped), addr(counts)) == 0
    assert counts.tolist() == [0, 0, 0]
    for n, k in [(-1, 3), (2, 0)]:
        raises("first_seen_i32: n >= 0, k >= 1", db.first_seen_i32, 0, n, k, 0, 0)
    raises(NULL, db.first_seen_i32, 0, 2, 3, addr(remapped), addr(counts))
    codes = np.array([1, 2, 3], np.int32)
    raises(NULL, db.first_seen_i32, addr(codes), 3, 3, 0, addr(counts))
    raises(NULL, db.first_seen_i32, addr(codes), 3, 3, addr(remapped), 0)
    counts[:] = 7
    raises("first_seen_i32: code out of range", db.first_seen_i32, addr(codes), 3, 3, addr(remapped), addr(counts))
    assert remapped.tolist() == [0, 1, 7] and counts.tolist() == [1, 1, 0]
    neg = np.array([-1], np.int32)
    raises("first_seen_i32: code out of range", db.first_seen_i32, addr(neg), 1, 3, addr(remapped), addr(counts))


# ---- bincount_i64 ----------------------------------------------------------------------

@pytest.mark.parametrize("T,code", [(np.int32, 2), (np.int64, 3)])
def test_bincount(T, code):
    rng = np.random.default_rng(code)
    v = rng.integers(0, 6, 300).astype(T)
    counts = np.full(7, 5, np.int64)
    assert db.bincount_i64(addr(v), code, 300, 7, addr(counts), 1) == 0
    assert counts.tolist() == (np.bincount(v, minlength=7) + 5).tolist()
    assert db.bincount_i64(addr(v), code, 300, 7, addr(counts), 0) == 0
    assert counts.tolist() == np.bincount(v, minlength=7).tolist()


def test_bincount_checks():
    counts = np.full(3, 5, np.int64)
    assert db.bincount_i64(0, 3, 0, 3, addr(counts), 1) == 0 and counts.tolist() == [5, 5, 5]
    assert db.bincount_i64("not converted", 3, 0, 3, addr(counts), 0) == 0 and counts.tolist() == [0, 0, 0]
    msg = "bincount_i64: needs n >= 0, k >= 1 and int32 or int64 values"
    for code, n, k in [(0, 1, 1), (4, 1, 1), (3, -1, 1), (2, 1, 0)]:
        raises(msg, db.bincount_i64, 0, code, n, k, 0, 0)
    raises(NULL, db.bincount_i64, 0, 3, 1, 3, 0, 0)
    counts[:] = 5
    raises(NULL, db.bincount_i64, 0, 3, 1, 3, addr(counts), 1)
    for bad in ([0, -1], [2, 3]):
        v = np.array(bad, np.int64)
        raises("bincount_i64: value out of range", db.bincount_i64, addr(v), 3, 2, 3, addr(counts), 1)
    assert counts.tolist() == [5, 5, 5]
    v = np.array([1, 3], np.int32)
    raises("bincount_i64: value out of range", db.bincount_i64, addr(v), 2, 2, 3, addr(counts), 0)
    assert counts.tolist() == [0, 0, 0]


# ---- threshold_labels_i64 --------------------------------------------------------------

@pytest.mark.parametrize("T,code", [(np.float32, 0), (np.float64, 1)])
@pytest.mark.parametrize("strict", [0, 1, 7])
def test_threshold(T, code, strict):
    s = np.array([0.1, 0.5, 0.25, np.nan, -np.inf, np.inf, 0.2, 0.25], T)
    out = np.zeros(s.size, np.int64)
    assert db.threshold_labels_i64(addr(s), code, s.size, 0.25, strict, -3, 2 ** 40, addr(out)) == 0
    wide = s.astype(np.float64)
    above = wide > 0.25 if strict else wide >= 0.25
    assert out.tolist() == np.where(above, 2 ** 40, -3).tolist()


def test_threshold_uses_the_widened_float32():
    s = np.array([0.1], np.float32)
    out = np.zeros(1, np.int64)
    db.threshold_labels_i64(addr(s), 0, 1, 0.1, 1, 0, 1, addr(out))
    assert out.tolist() == [1]
    db.threshold_labels_i64(addr(s), 0, 1, float("nan"), 0, 0, 1, addr(out))
    assert out.tolist() == [0]
    # The threshold is read as float() reads it, strings included.
    db.threshold_labels_i64(addr(s), 0, 1, "0.1", 1, 0, 1, addr(out))
    assert out.tolist() == [1]


def test_threshold_checks():
    s = np.zeros(2, np.float64)
    out = np.zeros(2, np.int64)
    raises("threshold_labels_i64: n must be non-negative", db.threshold_labels_i64, 0, 0, -1, 0.0, 0, 0, 0, 0)
    assert db.threshold_labels_i64(0, 7, 0, "x", None, None, None, 0) == 0
    raises(NULL, db.threshold_labels_i64, addr(s), 7, 2, 0.0, 0, 0, 1, 0)
    raises("threshold_labels_i64: float32 or float64 scores only", db.threshold_labels_i64, addr(s), -1, 2, 0.0,
           0, 0, 1, addr(out))
    raises(NULL, db.threshold_labels_i64, 0, 1, 2, 0.0, 0, 0, 1, addr(out))
    with pytest.raises(Exception) as e:
        db.threshold_labels_i64(addr(s), 1, 2, None, 0, 0, 1, addr(out))
    assert type(e.value) is Exception and "NoneType" in str(e.value)
