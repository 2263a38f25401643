"""equal_elements and reduce_stat of deruzo_base against plain references."""
import math

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr, NULL, refusal

TYPES = [np.float32, np.float64, np.int32, np.int64, np.uint32, np.uint8, np.uint16, np.int8, np.float16]
CODE = {t: c for c, t in enumerate(TYPES)}
FLOATS = (np.float32, np.float64, np.float16)


def raises(msg, fn, *args):
    assert refusal(fn, *args) == msg


def sample(T, n, rng):
    if T in FLOATS:
        a = rng.integers(-3, 4, n).astype(T) / T(2)
        a[rng.random(n) < 0.1] = np.nan
        a[rng.random(n) < 0.05] = -0.0
        a[rng.random(n) < 0.05] = np.inf
        return a
    info = np.iinfo(T)
    return rng.integers(info.min, info.max, n, endpoint=True, dtype=T)


@pytest.mark.parametrize("T", TYPES)
@pytest.mark.parametrize("n", [1, 7, 8, 29])
def test_equal_same_type(T, n):
    rng = np.random.default_rng(n)
    a = sample(T, n, rng)
    b = np.where(rng.random(n) < 0.5, a, sample(T, n, rng)).astype(T)
    out = np.full(n, 9, np.uint8)
    assert db.equal_elements(addr(a), addr(b), CODE[T], n, addr(out)) == 0
    want = [1 if (float(x) == float(y) if T in FLOATS else int(x) == int(y)) else 0 for x, y in zip(a, b)]
    assert out.tolist() == want


def test_equal_float_edge_cases():
    a = np.array([np.nan, 0.0, 1.0], np.float32)
    b = np.array([np.nan, -0.0, 1.0], np.float32)
    out = np.zeros(3, np.uint8)
    db.equal_elements(addr(a), addr(b), 0, 3, addr(out))
    assert out.tolist() == [0, 1, 1]
    h = np.array([0x7E00, 0x0000, 0x7C00], np.uint16)
    g = np.array([0x7E00, 0x8000, 0x7C00], np.uint16)
    db.equal_elements(addr(h), addr(g), 8, 3, addr(out))
    assert out.tolist() == [0, 1, 1]


def equal_i64_f64_reference(a, b):
    if math.isnan(b) or math.isinf(b) or b != math.trunc(b):
        return 0
    return 1 if int(b) == int(a) and -(2 ** 63) <= int(b) < 2 ** 63 else 0


def test_equal_int64_against_float64():
    pairs = [(3, 3.0), (3, 3.5), (2 ** 53 + 1, 2.0 ** 53), (2 ** 53, 2.0 ** 53), (-(2 ** 63), -(2.0 ** 63)),
             (2 ** 63 - 1, 2.0 ** 63), (0, -0.0), (0, np.nan), (5, np.inf), (-7, -7.0), (-7, -6.5)]
    a = np.array([p[0] for p in pairs], np.int64)
    b = np.array([p[1] for p in pairs], np.float64)
    out = np.zeros(len(pairs), np.uint8)
    db.equal_elements(addr(a), addr(b), 9, len(pairs), addr(out))
    assert out.tolist() == [equal_i64_f64_reference(x, y) for x, y in pairs]
    assert out.tolist() == [1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0]


def test_equal_checks():
    a = np.zeros(2, np.int64)
    out = np.zeros(2, np.uint8)
    raises("equal_elements: n must be non-negative", db.equal_elements, addr(a), addr(a), 3, -1, addr(out))
    assert db.equal_elements(None, None, 99, 0, None) == 0
    for code in (10, -1):
        raises(f"equal_elements: unknown dtype code {code}", db.equal_elements, 0, 0, code, 2, 0)
    for args in [(0, addr(a)), (addr(a), 0)]:
        raises(NULL, db.equal_elements, *args, 3, 2, addr(out))
    raises(NULL, db.equal_elements, addr(a), addr(a), 3, 2, 0)
    raises("TypeError: <dizu function>() missing 1 required positional argument", db.equal_elements, 0, 0, 0, 0)


# ---- reduce_stat -----------------------------------------------------------------------

def value(T, x):
    return float(x) if T in FLOATS else int(x)


def reduce_reference(T, a, reduction):
    vals = [value(T, x) for x in a]
    if reduction in (0, 1, 3):
        cur, idx = vals[0], 0
        for i, x in enumerate(vals[1:], 1):
            if (x < cur) if reduction == 0 else (x > cur):
                cur, idx = x, i
        return idx if reduction == 3 else cur
    if reduction == 2:
        s = 0.0
        for x in vals:
            s = s + x
        return s
    if reduction == 4:
        if T not in FLOATS:
            return 1
        return int(all(math.isfinite(x) and x == math.trunc(x) for x in vals))
    total = sum(vals)
    lo = total & (2 ** 64 - 1)
    return ((total - lo) >> 64, lo >> 32, lo & 0xFFFFFFFF)


def same(x, y):
    if isinstance(x, float):
        return type(y) is float and (math.isnan(x) and math.isnan(y) or
                                     (x == y and math.copysign(1, x) == math.copysign(1, y)))
    return type(x) is type(y) and x == y


CASES = [(T, r) for T in TYPES for r in range(6)
         if not (r == 2 and T not in FLOATS) and not (r == 5 and T in FLOATS)]


@pytest.mark.parametrize("T,reduction", CASES)
def test_reduce_matches_reference(T, reduction):
    rng = np.random.default_rng(reduction)
    for n in (1, 2, 9, 64):
        a = sample(T, n, rng)
        got = db.reduce_stat(addr(a), CODE[T], n, reduction)
        assert same(reduce_reference(T, a, reduction), got), (a, got)


@pytest.mark.parametrize("T,vals,reduction,want", [
    (np.float32, [np.nan, 1.0], 0, float("nan")), (np.float32, [1.0, np.nan], 0, 1.0),
    (np.float64, [0.0, -0.0], 1, 0.0), (np.float64, [-0.0, 0.0], 1, -0.0),
    (np.int32, [1, 3, 3], 3, 1), (np.float64, [np.nan, 5.0], 3, 0),
    (np.float64, [-0.0], 2, 0.0), (np.float32, [16777216.0, 1.0], 2, 16777217.0),
    (np.float32, [1.0, 2.5], 4, 0), (np.float32, [1e20], 4, 1), (np.float32, [np.inf], 4, 0),
    (np.int32, [7, -3], 4, 1), (np.float16, [0.5, 1.5], 2, 2.0),
    (np.int64, [2 ** 63 - 1, 2 ** 63 - 1], 5, (0, 4294967295, 4294967294)),
    (np.int32, [-1], 5, (-1, 4294967295, 4294967295)), (np.uint8, [255, 255], 5, (0, 0, 510)),
    (np.uint32, [4294967295], 1, 4294967295), (np.int8, [-128, -1], 5, (-1, 4294967295, 4294967167)),
])
def test_reduce_documented_cases(T, vals, reduction, want):
    a = np.array(vals, T)
    got = db.reduce_stat(addr(a), CODE[T], a.size, reduction)
    assert same(want, got) if not isinstance(want, tuple) else got == want


def test_reduce_exact_sum_of_many_int64():
    a = np.full(1000, -(2 ** 63), np.int64)
    hi, mid, low = db.reduce_stat(addr(a), 3, 1000, 5)
    assert hi * 2 ** 64 + mid * 2 ** 32 + low == -(2 ** 63) * 1000


def test_reduce_checks():
    a = np.zeros(2, np.int32)
    raises("reduce_stat: n must be positive, got 0", db.reduce_stat, addr(a), 2, 0, 0)
    raises("reduce_stat: unknown reduction 6", db.reduce_stat, addr(a), 2, 2, 6)
    raises("reduce_stat: unknown reduction -1", db.reduce_stat, 0, 99, 2, -1)
    raises("reduce_stat: the float sum takes a float buffer", db.reduce_stat, addr(a), 2, 2, 2)
    raises("reduce_stat: the integer sum takes an integer buffer", db.reduce_stat, addr(a), 0, 2, 5)
    raises("reduce_stat: the integer sum takes an integer buffer", db.reduce_stat, addr(a), 8, 2, 5)
    raises("reduce_stat: unknown dtype code 9", db.reduce_stat, addr(a), 9, 2, 0)
    raises(NULL, db.reduce_stat, 0, 2, 2, 0)
    raises("TypeError: <dizu function>() takes 4 positional arguments but 5 were given", db.reduce_stat,
           0, 0, 0, 0, 0)


@pytest.mark.parametrize("name,arity", [("equal_elements", 5), ("reduce_stat", 4)])
def test_arity(name, arity):
    fn = getattr(db, name)
    raises(f"TypeError: <dizu function>() takes {arity} positional arguments but {arity + 1} were given",
           fn, *([0] * (arity + 1)))
    raises("TypeError: <dizu function>() missing 1 required positional argument", fn, *([0] * (arity - 1)))
    raises(f"TypeError: <dizu function>() missing {arity} required positional arguments", fn)
