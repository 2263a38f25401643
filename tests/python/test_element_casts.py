"""cast_elements and cast_f64_to_f32 of deruzo_base against a plain numpy reference."""
import math

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr, refusal

TYPES = [np.float32, np.float64, np.int32, np.int64, np.uint32, np.uint8, np.uint16, np.int8, np.float16]
CODE = {t: c for c, t in enumerate(TYPES)}
FLOATS = (np.float32, np.float64, np.float16)


def raises(msg, fn, *args):
    assert refusal(fn, *args) == msg


def bits(a):
    a = np.asarray(a)
    return a.view({1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}[a.itemsize]).tolist()


def fits(S, D, x):
    if S is D:
        return True
    if D is np.float16:
        if S in FLOATS:
            return not (math.isfinite(float(x)) and abs(float(x)) >= 65520)
        return -65520 < int(x) < 65520
    if D in FLOATS:
        return True
    if S in FLOATS:
        v = float(x)
        if D is np.int64:
            return -2.0 ** 63 <= v < 2.0 ** 63
        info = np.iinfo(D)
        return info.min - 1.0 < v < info.max + 1.0
    info = np.iinfo(D)
    return info.min <= int(x) <= info.max


def convert(S, D, x):
    """The result element for a value that fits, as a one-element array of D."""
    if S is D:
        out = np.array([x], S)
        if S is np.float32 and math.isnan(float(x)):
            out = (out.view(np.uint32) | np.uint32(0x00400000)).view(np.float32)
        return out
    if D is np.float16:
        wide = np.float64 if S in (np.float64, np.int64) else np.float32
        return np.array([x]).astype(wide).astype(np.float16)
    if S in FLOATS and D not in FLOATS:
        return np.array([math.trunc(float(x))]).astype(D)
    if S is np.int64 and D is np.float32:
        return np.array([x]).astype(np.float64).astype(np.float32)
    if S is np.float16:
        return np.array([x]).astype(np.float32).astype(D)
    with np.errstate(over="ignore"):
        return np.array([x], S).astype(D)


FLOAT_POOL = [0.0, -0.0, 0.1, -0.75, -1.0, 1.5, 127.9, 128.0, -128.9, -129.0, 255.9, 256.0, 65504.0, 65519.0,
              65519.99609375, 65520.0, -65520.0, 65535.9, 65536.0, 2147483520.0, 2147483647.9, 2147483648.0,
              -2147483648.9, -2147483649.0, 4294967295.9, 4294967296.0, 2.0 ** 63, -(2.0 ** 63), 2.0 ** 63 - 1024,
              1e20, 1e300, -1e300, 1e-300, 1e-45, 3e-8, 6e-8, 1e-5, float("inf"), float("-inf"), 16777217.0,
              0.5, 2.5, -2.5, 1.0000001]
INT_POOL = [0, 1, -1, 5, -5, 127, 128, -128, -129, 200, 255, 256, 65519, 65520, -65519, -65520, 65535, 65536,
            16777217, 2 ** 31 - 1, 2 ** 31, -(2 ** 31), -(2 ** 31) - 1, 2 ** 32 - 1, 2 ** 32, 2 ** 53 + 1,
            2 ** 60 + 2 ** 36 + 1, 2 ** 63 - 1, -(2 ** 63), 4294967295]


def pool(S):
    if S in FLOATS:
        with np.errstate(over="ignore"):
            vals = np.array(FLOAT_POOL, np.float64).astype(S)
        return np.unique(vals.view({2: np.uint16, 4: np.uint32, 8: np.uint64}[vals.itemsize])).view(S)
    info = np.iinfo(S)
    return np.array(sorted({v for v in INT_POOL if info.min <= v <= info.max}), S)


def run_cast(src, D, n=None):
    n = src.size if n is None else n
    dst = np.full(src.size * np.dtype(D).itemsize, 0xA5, np.uint8).view(D)
    r = db.cast_elements(addr(src), CODE[src.dtype.type], addr(dst), CODE[D], n)
    return r, dst


PAIRS = [(S, D) for S in TYPES for D in TYPES]


@pytest.mark.parametrize("S,D", PAIRS, ids=[f"{S.__name__}-{D.__name__}" for S, D in PAIRS])
def test_each_value_alone_and_in_a_group(S, D):
    filler = np.zeros(8, S)
    for x in pool(S):
        ok = fits(S, D, x)
        # Tail path (n = 1) and the group-of-eight path (value at position 3).
        r, dst = run_cast(np.array([x], S), D)
        assert r == (0 if ok else 1), (x, r)
        group = filler.copy()
        group[3] = x
        r8, dst8 = run_cast(group, D)
        assert r8 == r
        if ok:
            want = convert(S, D, x)
            assert bits(dst) == bits(want), (x, bits(dst), bits(want))
            assert bits(dst8[3:4]) == bits(want)
            assert bits(dst8[:3]) == bits(convert(S, D, filler[0])) * 3
        else:
            assert bits(dst) == bits(np.full(1, 0xA5, np.uint8).repeat(dst.itemsize).view(D))
            assert set(dst8.view(np.uint8).tolist()) == {0xA5}


SCALAR_CASES = [
    (np.float32, np.int32, 2147483520.0, 0, 2147483520), (np.float32, np.int32, 2147483648.0, 1, None),
    (np.float64, np.int32, -2147483648.9, 0, -2147483648), (np.float64, np.int32, -2147483649.0, 1, None),
    (np.float32, np.uint8, -0.75, 0, 0), (np.float32, np.uint8, -1.0, 1, None),
    (np.float64, np.uint32, 4294967295.9, 0, 4294967295),
    (np.float32, np.float16, 65519.99609375, 0, 65504.0), (np.float32, np.float16, 65520.0, 1, None),
    (np.uint16, np.float16, 65519, 0, 65504.0), (np.uint16, np.float16, 65520, 1, None),
    (np.int64, np.float16, -65520, 1, None), (np.float64, np.float32, 1e300, 0, float("inf")),
    (np.int64, np.float32, 2 ** 60 + 2 ** 36 + 1, 0, 2.0 ** 60), (np.int32, np.float32, 16777217, 0, 16777216.0),
    (np.uint32, np.float32, 4294967295, 0, 4294967296.0), (np.int32, np.uint32, -1, 1, None),
    (np.uint32, np.int32, 2147483648, 1, None), (np.uint8, np.int8, 200, 1, None), (np.int8, np.uint16, -5, 1, None),
]


@pytest.mark.parametrize("S,D,x,status,want", SCALAR_CASES)
def test_documented_cases(S, D, x, status, want):
    r, dst = run_cast(np.array([x], S), D)
    assert r == status
    if want is not None:
        assert dst[0] == want


@pytest.mark.parametrize("S", [np.float32, np.float64, np.float16])
@pytest.mark.parametrize("D", [np.int32, np.int64, np.uint32, np.uint8, np.uint16, np.int8])
def test_nan_and_infinities_stop_float_to_integer(S, D):
    for x in (np.nan, np.inf, -np.inf):
        assert run_cast(np.array([x], S), D)[0] == 1


def test_nan_and_infinities_pass_between_floats():
    for S in FLOATS:
        for D in FLOATS:
            r, dst = run_cast(np.array([np.nan, np.inf, -np.inf], S), D)
            assert r == 0 and np.isnan(dst[0]) and dst[1] == np.inf and dst[2] == -np.inf


def test_nan_bits():
    snan32 = np.array([0x7F800001, 0xFFA00000, 0x7FC00001], np.uint32).view(np.float32)
    assert bits(run_cast(snan32, np.float32)[1]) == [0x7FC00001, 0xFFE00000, 0x7FC00001]
    nan64 = np.array([0x7FF0000000000001, 0xFFF8000000000123], np.uint64).view(np.float64)
    assert bits(run_cast(nan64, np.float64)[1]) == bits(nan64)
    nan16 = np.array([0x7C01, 0xFE00], np.uint16).view(np.float16)
    assert bits(run_cast(nan16, np.float16)[1]) == [0x7C01, 0xFE00]
    # To float16 a NaN keeps its sign and leading payload and becomes quiet.
    assert bits(run_cast(np.array([0x7FF8000000000000, 0xFFF4000000000000], np.uint64).view(np.float64),
                         np.float16)[1]) == [0x7E00, 0xFF00]
    assert bits(run_cast(np.array([0x7FC00000, 0xFFA00000], np.uint32).view(np.float32), np.float16)[1]) == \
        [0x7E00, 0xFF00]


def f16_reference(x):
    """Round a float64 once to the nearest float16, ties to even, from the definition."""
    from fractions import Fraction
    if math.isnan(x):
        return None
    if math.isinf(x):
        return 0xFC00 if x < 0 else 0x7C00
    sign = 0x8000 if math.copysign(1, x) < 0 else 0
    v = Fraction(abs(x))
    if v >= Fraction(65520):
        return sign | 0x7C00
    if v < Fraction(1, 2 ** 14):
        q = v * 2 ** 24
        n = math.floor(q)
        rem = q - n
        if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and n % 2):
            n += 1
        return sign | n
    e = math.floor(math.log2(v))
    while Fraction(2) ** e > v:
        e -= 1
    while Fraction(2) ** (e + 1) <= v:
        e += 1
    q = v / Fraction(2) ** e * 1024
    n = math.floor(q)
    rem = q - n
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and n % 2):
        n += 1
    return sign | (((e + 15) << 10) + (n - 1024))


def test_f64_to_f16_rounds_once_from_the_exact_value():
    rng = np.random.default_rng(11)
    mant = rng.integers(0, 2 ** 52, 3000, dtype=np.uint64)
    exps = rng.integers(1023 - 27, 1023 + 16, 3000).astype(np.uint64)
    sign = rng.integers(0, 2, 3000).astype(np.uint64) << np.uint64(63)
    x = (sign | (exps << np.uint64(52)) | mant).view(np.float64)
    # Exact halfway points and their neighbours, in the normal and the subnormal range.
    ties = []
    for h in (0x3C00, 0x0001, 0x0200, 0x03FF, 0x7BFF, 0x1234):
        a = float(np.array([h], np.uint16).view(np.float16)[0])
        b = float(np.array([h + 1], np.uint16).view(np.float16)[0])
        mid = (a + b) / 2
        ties += [mid, np.nextafter(mid, 0), np.nextafter(mid, 1e9), -mid]
    x = np.concatenate([x, np.array(ties), np.array([65519.99999999, 65520.0, 2.0 ** -25, 2.0 ** -25 * 1.0000001,
                                                     5e-324, -0.0])])
    x = x[np.abs(x) < 65520]
    r, dst = run_cast(x, np.float16)
    assert r == 0
    assert bits(dst) == [f16_reference(float(v)) for v in x]
    assert bits(dst) == bits(x.astype(np.float16))


def test_f32_sources_to_f16_match_numpy():
    rng = np.random.default_rng(12)
    x = rng.standard_normal(4000).astype(np.float32) * np.float32(2.0) ** rng.integers(-30, 16, 4000).astype(
        np.float32)
    x = x[np.abs(x) < 65520]
    r, dst = run_cast(x, np.float16)
    assert r == 0 and bits(dst) == bits(x.astype(np.float16))


@pytest.mark.parametrize("n,bad,written", [(20, 10, 8), (12, 10, 10), (8, 7, 0), (9, 8, 8), (16, 15, 8)])
def test_stop_keeps_groups_before_the_bad_value(n, bad, written):
    src = np.arange(n, dtype=np.int32)
    src[bad] = -1
    dst = np.full(n, 77, np.uint8)
    assert db.cast_elements(addr(src), 2, addr(dst), 5, n) == 1
    assert dst[:written].tolist() == list(range(written))
    assert dst[written:].tolist() == [77] * (n - written)


def test_long_runs_match_the_reference():
    rng = np.random.default_rng(4)
    for S, D in [(np.float64, np.float32), (np.float32, np.float64), (np.int64, np.float64), (np.int32, np.int64),
                 (np.uint8, np.float16), (np.float16, np.float32), (np.int64, np.int32), (np.float32, np.int32)]:
        if S in FLOATS:
            x = (rng.standard_normal(1003) * 1000).astype(S)
        else:
            info = np.iinfo(S)
            lo, hi = max(info.min, -(2 ** 31)), min(info.max, 2 ** 31 - 1)
            x = rng.integers(lo, hi, 1003, endpoint=True).astype(S)
        r, dst = run_cast(x, D)
        assert r == 0
        assert bits(dst) == sum((bits(convert(S, D, v)) for v in x), [])


def test_argument_checks():
    a = np.zeros(4, np.float32)
    raises("cast_elements: n must be non-negative, got -1", db.cast_elements, addr(a), 0, addr(a), 0, -1)
    assert db.cast_elements(0, 99, 0, 99, 0) == 0
    assert db.cast_elements("no", "no", None, None, 0) == 0
    for code in (9, -1):
        raises(f"cast_elements: unknown source dtype code {code}", db.cast_elements, 0, code, 0, 99, 1)
    raises("cast_elements: unknown destination dtype code 9", db.cast_elements, 0, 0, addr(a), 9, 1)
    raises("deruzo: null buffer address", db.cast_elements, 0, 0, addr(a), 1, 1)
    raises("deruzo: null buffer address", db.cast_elements, addr(a), 0, 0, 1, 1)
    raises("cast_elements: size product overflows int64", db.cast_elements, addr(a), 0, addr(a), 1, 2 ** 62)
    raises("TypeError: <dizu function>() takes 5 positional arguments but 6 were given",
           db.cast_elements, 0, 0, 0, 0, 0, 0)
    raises("TypeError: <dizu function>() missing 2 required positional arguments", db.cast_elements, 0, 0, 0)


def test_int_conversion_of_n():
    src = np.array([1.5, 2.5, 3.5], np.float64)
    dst = np.zeros(3, np.float32)
    assert db.cast_elements(addr(src), 0 + 1, addr(dst), False, True) == 0
    assert dst.tolist() == [1.5, 0, 0]
    assert db.cast_elements(addr(src), 1, addr(dst), 0, 2.9) == 0
    assert dst.tolist() == [1.5, 2.5, 0]


def test_cast_f64_to_f32():
    rng = np.random.default_rng(8)
    x = np.concatenate([rng.standard_normal(37) * 10.0 ** rng.integers(-50, 50, 37),
                        [1e300, -1e300, 1e-300, np.inf, -np.inf, 0.1, -0.0, 3.4028235677973366e38, 1.4e-45]])
    dst = np.zeros(x.size, np.float32)
    assert db.cast_f64_to_f32(addr(x), addr(dst), x.size) == 0
    with np.errstate(over="ignore"):
        assert bits(dst) == bits(x.astype(np.float32))
    nan = np.array([np.nan], np.float64)
    db.cast_f64_to_f32(addr(nan), addr(dst), 1)
    assert np.isnan(dst[0])


def test_cast_f64_to_f32_checks():
    a = np.zeros(2)
    b = np.zeros(2, np.float32)
    raises("cast_f64_to_f32: n must be non-negative, got -1", db.cast_f64_to_f32, addr(a), addr(b), -1)
    assert db.cast_f64_to_f32(0, 0, 0) == 0
    raises("deruzo: null float64 buffer address", db.cast_f64_to_f32, 0, "not converted", 1)
    raises("deruzo: null float32 buffer address", db.cast_f64_to_f32, addr(a), 0, 1)
    raises("TypeError: <dizu function>() takes 3 positional arguments but 4 were given", db.cast_f64_to_f32,
           0, 0, 0, 0)


# Long enough to run over several tasks: the stop is found over the workers first, then every
# element before it is written; a value that does not fit stops its whole group of eight, and
# in the tail (the last n % 8) the loop stops at the value itself.
LONG = 100003
LONG_CASES = [(np.int32, np.uint8, 300), (np.float64, np.float16, 1e6), (np.float32, np.int32, np.inf)]
LONG_STOPS = [None, 0, 7, 8003, LONG // 2, LONG - 9, LONG - 3, LONG - 1]


def long_cast(S, D, bad, pos):
    x = (np.arange(LONG) % 100).astype(S)
    if pos is not None:
        x[pos] = bad
    dst = np.full(LONG, 77, D)
    return db.cast_elements(addr(x), CODE[S], addr(dst), CODE[D], LONG), dst


@pytest.mark.parametrize("S,D,bad", LONG_CASES, ids=[f"{S.__name__}-{D.__name__}" for S, D, _ in LONG_CASES])
@pytest.mark.parametrize("threads", ["1", "3", None])
def test_long_casts_stop_where_one_worker_stops(monkeypatch, S, D, bad, threads):
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    tail = LONG - LONG % 8
    for pos in LONG_STOPS:
        r, dst = long_cast(S, D, bad, pos)
        written = LONG if pos is None else pos if pos >= tail else pos - pos % 8
        assert r == (pos is not None), pos
        assert np.array_equal(dst[:written], (np.arange(written) % 100).astype(D)), pos
        assert (dst[written:] == 77).all(), pos


def long_casts_bytes():
    """The case child_bits runs: every long cast, its status and its output."""
    out = []
    for S, D, bad in LONG_CASES:
        for pos in LONG_STOPS:
            r, dst = long_cast(S, D, bad, pos)
            out += [bytes([r]), dst.tobytes()]
    x = np.random.default_rng(5).standard_normal(LONG) * 1e30
    y = np.zeros(LONG, np.float32)
    with np.errstate(over="ignore"):
        db.cast_f64_to_f32(addr(x), addr(y), LONG)
    return b"".join(out) + y.tobytes()


def test_long_casts_split_and_give_one_result():
    import child_bits
    runs = child_bits.runs(__name__, "long_casts_bytes", pinned=True)
    assert len({r.digest for r in runs.values()}) == 1, runs
    assert runs["1"].tasks == 0 and runs[None].tasks > 1 and runs["pinned"].tasks > 1, runs


def runtime_tasks():
    """The pool tasks run so far in this process (the casts below copy nothing large)."""
    import ctypes
    import os
    lib = ctypes.CDLL(os.path.join(os.path.dirname(db.__file__), "libderuzo_runtime.so"))
    lib.deruzo_runtime_pool_tasks.restype = ctypes.c_int64
    return lib.deruzo_runtime_pool_tasks()


def small_sizes():
    """(elements of a conversion, {element bytes: elements of a same-type copy}) from the
    SMALL row of cast_elements: the sizes from which the cast splits."""
    import re
    import placement
    second = placement.tables("deruzo_base")["SMALL"]["cast_elements"][1]
    convert = int(re.match(r"(\d+) elements", second).group(1))
    same = {int(w): int(k) for k, w in re.findall(r"(\d+) (?:elements )?of (\d) bytes?", second)}
    return convert, same


ALL_PAIRS = [(S, D) for S in TYPES for D in TYPES]


@pytest.mark.parametrize("S,D", ALL_PAIRS, ids=[f"{S.__name__}-{D.__name__}" for S, D in ALL_PAIRS])
def test_small_row_names_the_size_each_pair_splits_at(monkeypatch, S, D):
    # A same-type pair (other than float32, which is canonicalised as it goes) is a copy
    # weighed by its bytes; every other pair a conversion weighed by its elements.
    monkeypatch.setenv("DERUZO_CPU_THREADS", "4")
    convert, same = small_sizes()
    named = same.get(np.dtype(S).itemsize, convert) if S is D and S is not np.float32 else convert
    for n, split in ((named, True), (named - 1, False)):
        x = np.zeros(n, S)
        dst = np.ones(n, D)
        before = runtime_tasks()
        assert db.cast_elements(addr(x), CODE[S], addr(dst), CODE[D], n) == 0
        tasks = runtime_tasks() - before
        assert (tasks >= 2) == split, (n, tasks)
        assert (dst == 0).all()
