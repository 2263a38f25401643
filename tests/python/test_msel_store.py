"""The model-selection byte store of deruzo_base and its row and table operations."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr, refusal


def raises(msg, fn, *args):
    assert refusal(fn, *args) == msg


def put(a):
    a = np.ascontiguousarray(a)
    return db.msel_put(addr(a), a.nbytes)


def read(i, nbytes, dtype=np.uint8):
    out = np.zeros(nbytes, np.uint8)
    db.msel_read(i, addr(out), nbytes)
    return out.view(dtype)


@pytest.fixture
def blocks():
    """Frees what a test created, so ids and the live count stay the test's own."""
    made = []
    yield made
    for i in made:
        try:
            db.msel_free(i)
        except Exception:
            pass


def not_live(i):
    return f"msel store: id {i} is not live"


ARITY = [
    ("msel_live", 0), ("msel_alloc", 1), ("msel_put", 2), ("msel_read", 3), ("msel_free", 1),
    ("msel_take_rows", 6), ("msel_scatter_rows", 8), ("msel_proba_column", 6),
    ("msel_rebase_offsets_i32", 6), ("msel_split_table_i32", 7), ("msel_group_fold_perm_i32", 6),
]


@pytest.mark.parametrize("name,arity", ARITY)
def test_arity(name, arity):
    fn = getattr(db, name)
    more = "argument" if arity == 1 else "arguments"
    raises(f"TypeError: <dizu function>() takes {arity} positional {more} but {arity + 1} were given",
           fn, *([0] * (arity + 1)))
    if arity:
        raises("TypeError: <dizu function>() missing 1 required positional argument", fn, *([0] * (arity - 1)))
    if arity >= 2:
        raises(f"TypeError: <dizu function>() missing {arity} required positional arguments", fn)


FRESH = r"""
import numpy as np, deruzo_base as db
assert db.msel_live() == 0
assert db.msel_alloc(4) == 0 and db.msel_alloc(4) == 1
a = np.arange(3, dtype=np.int64)
assert db.msel_put(a.ctypes.data, a.nbytes) == 2
assert db.msel_live() == 3
db.msel_free(0); db.msel_free(1)
assert db.msel_live() == 1
assert db.msel_alloc(8) == 1 and db.msel_alloc(8) == 0 and db.msel_alloc(1) == 3
assert db.msel_live() == 4
print("ok")
"""


def test_fresh_process_ids_and_last_released_first_reused():
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", FRESH], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_put_read_roundtrip_and_alloc_zero(blocks):
    a = np.arange(10, dtype=np.float64) * 1.5
    i = put(a)
    blocks.append(i)
    assert read(i, 80, np.float64).tolist() == a.tolist()
    j = db.msel_alloc(13)
    blocks.append(j)
    assert read(j, 13).tolist() == [0] * 13
    # A prefix read copies just the leading bytes.
    out = np.full(16, 7, np.uint8)
    db.msel_read(i, addr(out), 8)
    assert out[:8].view(np.float64)[0] == 0.0 and out[8:].tolist() == [7] * 8


def test_live_counts(blocks):
    base = db.msel_live()
    made = [db.msel_alloc(3) for _ in range(5)]
    blocks.extend(made)
    assert db.msel_live() == base + 5
    for i in made[:2]:
        db.msel_free(i)
    assert db.msel_live() == base + 3


def test_reused_id_starts_with_new_size_and_contents(blocks):
    i = put(np.full(32, 0xAB, np.uint8))
    db.msel_free(i)
    j = db.msel_alloc(4)
    blocks.append(j)
    assert j == i
    assert read(j, 4).tolist() == [0, 0, 0, 0]
    raises(f"msel store: id {j} holds 4 bytes, 5 read", db.msel_read, j, addr(np.zeros(8, np.uint8)), 5)


def test_refusals_leave_the_store_unchanged(blocks):
    live = db.msel_live()
    buf = np.zeros(8, np.uint8)
    raises("msel store: alloc needs at least one byte", db.msel_alloc, 0)
    raises("msel store: alloc needs at least one byte", db.msel_alloc, -3)
    raises("msel store: put needs at least one byte at a non-null address", db.msel_put, addr(buf), 0)
    raises("msel store: put needs at least one byte at a non-null address", db.msel_put, 0, 8)
    raises(not_live(-1), db.msel_free, -1)
    raises(not_live(10 ** 9), db.msel_free, 10 ** 9)
    i = db.msel_alloc(8)
    db.msel_free(i)
    raises(not_live(i), db.msel_free, i)
    raises(not_live(i), db.msel_read, i, 0, 0)
    assert db.msel_live() == live


def test_read_checks(blocks):
    i = db.msel_alloc(8)
    blocks.append(i)
    assert db.msel_read(i, 0, 0) == 0
    assert db.msel_read(i, 0, -5) == 0
    raises("msel store: read into a null address", db.msel_read, i, 0, 1)
    raises(f"msel store: id {i} holds 8 bytes, 9 read", db.msel_read, i, 0, 9)
    out = np.zeros(8, np.uint8)
    assert db.msel_read(i, addr(out), 8) == 0


def test_int_conversion_of_arguments(blocks):
    i = db.msel_alloc(True)
    blocks.append(i)
    assert read(i, 1).tolist() == [0]
    j = db.msel_alloc(2.9)
    blocks.append(j)
    raises(f"msel store: id {j} holds 2 bytes, 3 read", db.msel_read, float(j), 0, 3)
    raises("invalid literal for int() with base 10: 'x'", db.msel_alloc, "x")
    raises("int too big to convert", db.msel_alloc, 2 ** 64)
    raises("int() argument must be a string, a bytes-like object or a real number, not 'NoneType'",
           db.msel_free, None)


# ---- take_rows -------------------------------------------------------------------------

def test_take_rows_copies_chosen_rows(blocks):
    table = np.arange(5 * 3, dtype=np.uint8).reshape(5, 3)
    idx = np.array([4, 0, 4, 2], np.int64)
    s, x = put(table), put(idx)
    blocks += [s, x]
    dst = np.zeros((4, 3), np.uint8)
    assert db.msel_take_rows(s, 5, 3, x, 4, addr(dst)) == 0
    assert (dst == table[idx]).all()


def test_take_rows_nothing_to_do_ignores_ids():
    assert db.msel_take_rows(-7, 5, 3, -8, 0, 0) == 0
    assert db.msel_take_rows(-7, 5, 0, -8, 3, 0) == 0


def test_take_rows_refusals(blocks):
    s, x = put(np.zeros(12, np.uint8)), put(np.array([0, 3], np.int64))
    blocks += [s, x]
    dst = np.zeros(16, np.uint8)
    raises("msel_take_rows: dimensions must be non-negative", db.msel_take_rows, s, -1, 3, x, 2, addr(dst))
    raises(f"msel store: id {s} holds 12 bytes, 15 read", db.msel_take_rows, s, 5, 3, x, 2, addr(dst))
    raises(f"msel store: id {x} holds 16 bytes, 24 read", db.msel_take_rows, s, 4, 3, x, 3, addr(dst))
    raises("msel_take_rows: row index out of bounds", db.msel_take_rows, s, 3, 3, x, 2, addr(dst))
    raises("msel_take_rows: row index out of bounds", db.msel_take_rows, s, 0, 3, x, 2, addr(dst))
    raises("msel take_rows: null destination", db.msel_take_rows, s, 4, 3, x, 2, 0)
    raises("msel_take_rows: size product overflows int64", db.msel_take_rows, s, 2 ** 62, 4, x, 2, addr(dst))
    free_id = db.msel_alloc(1)
    db.msel_free(free_id)
    raises(not_live(free_id), db.msel_take_rows, free_id, 4, 3, x, 2, addr(dst))


def test_take_rows_out_of_bounds_copies_nothing(blocks):
    s, x = put(np.arange(6, dtype=np.uint8)), put(np.array([1, 2], np.int64))
    blocks += [s, x]
    dst = np.full(4, 9, np.uint8)
    raises("msel_take_rows: row index out of bounds", db.msel_take_rows, s, 2, 2, x, 2, addr(dst))
    assert dst.tolist() == [9] * 4


# ---- scatter_rows ----------------------------------------------------------------------

def test_scatter_rows_skips_bad_rows_then_refuses(blocks):
    b = db.msel_alloc(5 * 2 * 8)
    x = put(np.array([0, 7, 1], np.int64))
    blocks += [b, x]
    src = np.array([[1, 2], [3, 4], [5, 6]], np.int32)
    raises("msel_scatter_rows: row index out of bounds", db.msel_scatter_rows, b, 5, 3, addr(src), 2, 3, 2, x)
    assert read(b, 80, np.int64).reshape(5, 2).tolist() == [[1, 2], [5, 6], [0, 0], [0, 0], [0, 0]]


def test_scatter_rows_later_row_wins(blocks):
    b = db.msel_alloc(3 * 8)
    x = put(np.array([1, 1], np.int64))
    blocks += [b, x]
    src = np.array([10, 20], np.uint8)
    assert db.msel_scatter_rows(b, 3, 3, addr(src), 5, 2, 1, x) == 0
    assert read(b, 24, np.int64).tolist() == [0, 20, 0]


def f64_bits(values):
    return np.asarray(values, np.float64).view(np.uint64).tolist()


SCATTER_CASES = [
    # block code, source array, expected 8-byte words
    (1, np.array([np.float32(1.5), np.float32(-0.0), np.float32(np.inf), np.float32(1e-45)], np.float32),
     f64_bits([1.5, -0.0, np.inf, float(np.float32(1e-45))])),
    (1, np.array([0xFFC00001, 0x7F800001], np.uint32).view(np.float32), [0x7FF8000000000000] * 2),
    (1, np.array([0x7FF0000000000001, 0xFFF8000000000123], np.uint64).view(np.float64),
     [0x7FF0000000000001, 0xFFF8000000000123]),
    (1, np.array([2 ** 53 + 1, 2 ** 53 + 3, -(2 ** 63), 2 ** 63 - 1], np.int64),
     f64_bits([2.0 ** 53, 2.0 ** 53 + 4, -(2.0 ** 63), 2.0 ** 63])),
    (1, np.array([-5, 2 ** 31 - 1], np.int32), f64_bits([-5.0, 2.0 ** 31 - 1])),
    (1, np.array([4294967295, 7], np.uint32), f64_bits([4294967295.0, 7.0])),
    (1, np.array([255, 0], np.uint8), f64_bits([255.0, 0.0])),
    (3, np.array([-1, 2 ** 31 - 1], np.int32), [2 ** 64 - 1, 2 ** 31 - 1]),
    (3, np.array([-(2 ** 63), 5], np.int64), [2 ** 63, 5]),
    (3, np.array([-1], np.int32).view(np.uint32), [4294967295]),
    (3, np.array([200], np.uint8), [200]),
]
CODE = {np.float32: 0, np.float64: 1, np.int32: 2, np.int64: 3, np.uint32: 4, np.uint8: 5}


@pytest.mark.parametrize("block_code,src,want", SCATTER_CASES)
def test_scatter_rows_conversions(blocks, block_code, src, want):
    n = src.size
    b = db.msel_alloc(n * 8)
    x = put(np.array([0], np.int64))
    blocks += [b, x]
    assert db.msel_scatter_rows(b, 1, block_code, addr(src), CODE[src.dtype.type], 1, n, x) == 0
    assert read(b, n * 8, np.uint64).tolist() == want


def test_scatter_rows_refusals(blocks):
    b = db.msel_alloc(16)
    x = put(np.array([0], np.int64))
    blocks += [b, x]
    src = np.zeros(2, np.float64)
    s = addr(src)
    raises("msel_scatter_rows: dimensions must be non-negative", db.msel_scatter_rows, b, 1, 1, s, 1, -1, 2, x)
    raises("msel_scatter_rows: the block is int64 or float64", db.msel_scatter_rows, b, 1, 0, s, 1, 1, 2, x)
    raises("msel_scatter_rows: the block is int64 or float64", db.msel_scatter_rows, b, 1, 2, s, 1, 1, 2, x)
    for code in (-1, 6):
        raises("msel_scatter_rows: bad source dtype code", db.msel_scatter_rows, b, 1, 1, s, code, 1, 2, x)
    for code in (0, 1):
        raises("msel_scatter_rows: bad source dtype code", db.msel_scatter_rows, b, 1, 3, s, code, 1, 2, x)
    raises("msel_scatter_rows: null source", db.msel_scatter_rows, b, 1, 1, 0, 1, 1, 2, x)
    assert db.msel_scatter_rows(-1, 1, 1, 0, 1, 0, 2, -1) == 0
    assert db.msel_scatter_rows(-1, 1, 1, 0, 1, 3, 0, -1) == 0
    raises(f"msel store: id {b} holds 16 bytes, 24 read", db.msel_scatter_rows, b, 1, 1, s, 1, 1, 3, x)
    raises(f"msel store: id {x} holds 8 bytes, 16 read", db.msel_scatter_rows, b, 1, 1, s, 1, 2, 1, x)
    raises("msel_scatter_rows: size product overflows int64", db.msel_scatter_rows, b, 2 ** 61, 1, s, 1, 1, 2, x)


# ---- proba_column ----------------------------------------------------------------------

def test_proba_column_f32_and_f64():
    m32 = np.arange(12, dtype=np.float32).reshape(4, 3)
    m32[1, 2] = np.array([0x7F800001], np.uint32).view(np.float32)[0]
    out = np.zeros(4, np.float32)
    assert db.msel_proba_column(addr(m32), 0, 4, 3, 2, addr(out)) == 0
    assert out.view(np.uint32).tolist() == m32[:, 2].view(np.uint32).tolist()
    m64 = np.array([[0.1, np.nan], [1e300, -1e-50], [-np.inf, 3.4028235677973366e38],
                    [1e-45, 5e-324]])
    out = np.zeros(4, np.float32)
    for col in (0, 1):
        db.msel_proba_column(addr(m64), 1, 4, 2, col, addr(out))
        with np.errstate(over="ignore"):
            want = m64[:, col].astype(np.float32)
        want[np.isnan(want)] = np.array([0x7FC00000], np.uint32).view(np.float32)[0]
        assert out.view(np.uint32).tolist() == want.view(np.uint32).tolist()


def test_proba_column_nan_payloads_become_the_default_nan():
    m = np.array([0xFFF0000000000001, 0x7FF8000000000000], np.uint64).view(np.float64)
    out = np.zeros(2, np.float32)
    db.msel_proba_column(addr(m), 1, 2, 1, 0, addr(out))
    assert out.view(np.uint32).tolist() == [0x7FC00000] * 2


def test_proba_column_random_bits_match_hardware_rounding():
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2 ** 64, 4000, dtype=np.uint64)
    # Spread exponents over the float32 range, subnormals and overflow included.
    exps = rng.integers(1023 - 160, 1023 + 130, 4000).astype(np.uint64)
    bits = (bits & np.uint64(0x800FFFFFFFFFFFFF)) | (exps << np.uint64(52))
    m = bits.view(np.float64)
    out = np.zeros(4000, np.float32)
    db.msel_proba_column(addr(m), 1, 4000, 1, 0, addr(out))
    with np.errstate(over="ignore"):
        want = m.astype(np.float32)
    assert out.view(np.uint32).tolist() == want.view(np.uint32).tolist()


def test_proba_column_refusals():
    m = np.zeros(4, np.float32)
    o = np.zeros(2, np.float32)
    for code in (-1, 2):
        raises("msel_proba_column: float32 or float64 input", db.msel_proba_column, addr(m), code, 2, 2, 0, addr(o))
    for rows, cols, col in [(2, 0, 0), (2, 2, 2), (2, 2, -1), (-1, 2, 0)]:
        raises("msel_proba_column: bad sizes", db.msel_proba_column, addr(m), 0, rows, cols, col, addr(o))
    raises("msel_proba_column: null buffer address", db.msel_proba_column, 0, 0, 2, 2, 0, addr(o))
    raises("msel_proba_column: null buffer address", db.msel_proba_column, addr(m), 0, 2, 2, 0, 0)
    assert db.msel_proba_column(0, 0, 0, 2, 0, 0) == 0


# ---- rebase_offsets --------------------------------------------------------------------

def rebase(parts, lens, total=None, n_out=None):
    parts = np.asarray(parts, np.int32)
    lens = np.asarray(lens, np.int64)
    total = parts.size if total is None else total
    n_out = 1 + int((lens - 1).sum()) if n_out is None else n_out
    dst = np.full(max(n_out, 1), -99, np.int32)
    db.msel_rebase_offsets_i32(addr(parts), total, addr(lens), lens.size, n_out, addr(dst))
    return dst.tolist()


def rebase_reference(parts, lens):
    out, base, at = [0], 0, 0
    for L in lens:
        v = parts[at:at + L]
        out += [base + x for x in v[1:]]
        base += v[-1]
        at += L
    return out


@pytest.mark.parametrize("parts,lens", [
    ([0, 2, 5, 0, 3], [3, 2]),
    ([7], [1]),
    ([4, 0, 1, 9, 3, 3], [1, 2, 3]),
    ([0, 2 ** 30, 0, 2 ** 30 - 1], [2, 2]),
])
def test_rebase_offsets(parts, lens):
    assert rebase(parts, lens) == rebase_reference(parts, lens)


def test_rebase_offsets_golden():
    assert rebase([0, 2, 5, 0, 3], [3, 2]) == [0, 2, 5, 8]


def test_rebase_offsets_refusals():
    p = np.zeros(4, np.int32)
    lens = np.array([2, 2], np.int64)
    d = np.zeros(4, np.int32)
    bad = "msel_rebase_offsets_i32: bad sizes"
    raises(bad, db.msel_rebase_offsets_i32, addr(p), 0, addr(lens), 2, 3, addr(d))
    raises(bad, db.msel_rebase_offsets_i32, addr(p), 4, addr(lens), 0, 3, addr(d))
    raises(bad, db.msel_rebase_offsets_i32, addr(p), 4, addr(lens), 2, 0, addr(d))
    raises(bad, db.msel_rebase_offsets_i32, 0, 4, addr(lens), 2, 3, addr(d))
    raises(bad, db.msel_rebase_offsets_i32, addr(p), 4, 0, 2, 3, addr(d))
    raises(bad, db.msel_rebase_offsets_i32, addr(p), 4, addr(lens), 2, 3, 0)
    zero = np.array([2, 0], np.int64)
    raises("msel_rebase_offsets_i32: every part holds its leading offset",
           db.msel_rebase_offsets_i32, addr(p), 4, addr(zero), 2, 3, addr(d))
    disagree = "msel_rebase_offsets_i32: part lengths disagree with the sizes"
    raises(disagree, db.msel_rebase_offsets_i32, addr(p), 4, addr(lens), 2, 4, addr(d))
    raises(disagree, db.msel_rebase_offsets_i32, addr(p), 5, addr(lens), 2, 3, addr(d))
    huge = np.array([2 ** 62, 2 ** 62, 2 ** 62], np.int64)
    raises(disagree, db.msel_rebase_offsets_i32, addr(p), 4, addr(huge), 3, 3, addr(d))
    # sizes that agree but name more int32 values, or more lengths, than int64 bytes can count
    over = "msel_rebase_offsets_i32: size product overflows int64"
    raises(over, db.msel_rebase_offsets_i32, addr(p), 2 ** 62, addr(huge), 1, 2 ** 62, addr(d))
    raises(over, db.msel_rebase_offsets_i32, addr(p), 4, addr(lens), 2 ** 61, 3, addr(d))


def test_rebase_offsets_leaving_int32_keeps_earlier_offsets():
    parts = np.array([0, 2 ** 31 - 1, 0, 1, 2], np.int32)
    lens = np.array([2, 3], np.int64)
    dst = np.full(4, -99, np.int32)
    raises("msel_rebase_offsets_i32: a merged offset leaves int32",
           db.msel_rebase_offsets_i32, addr(parts), 5, addr(lens), 2, 4, addr(dst))
    assert dst.tolist() == [0, 2 ** 31 - 1, -99, -99]


# ---- split table and group folds -------------------------------------------------------

def split_reference(order, m, n_first, n_next, sizes):
    table = [2] * m
    s0 = s1 = 0
    for g in order[:n_first]:
        table[g] = 1
        s1 = (s1 + sizes[g]) & 0xFFFFFFFF
    for g in order[n_first:n_first + n_next]:
        table[g] = 0
        s0 = (s0 + sizes[g]) & 0xFFFFFFFF
    sx = lambda v: v - (1 << 32) if v >= 1 << 31 else v
    return table, [sx(s0), sx(s1)]


@pytest.mark.parametrize("order,m,n_first,n_next,sizes", [
    ([3, 0, 1, 2], 5, 2, 2, [10, 20, 30, 40, 50]),
    ([1, 1, 0], 3, 1, 2, [5, 7, 9]),
    ([0, 1], 2, 0, 2, [2 ** 31 - 1, 2 ** 31 - 1]),
    ([0, 1], 2, 2, 0, [2 ** 32 + 3, -1]),
])
def test_split_table(order, m, n_first, n_next, sizes):
    o = np.array(order, np.int64)
    s = np.array(sizes, np.int64)
    table = np.full(m, -5, np.int32)
    totals = np.zeros(2, np.int64)
    assert db.msel_split_table_i32(addr(o), m, n_first, n_next, addr(s), addr(table), addr(totals)) == 0
    want_table, want_totals = split_reference(order, m, n_first, n_next, [v & 0xFFFFFFFF for v in sizes])
    assert table.tolist() == want_table and totals.tolist() == want_totals


def test_split_table_refusals_and_empty_order():
    s = np.ones(3, np.int64)
    t = np.full(3, 9, np.int32)
    tot = np.full(2, 9, np.int64)
    o = np.array([0, 5], np.int64)
    bad = "split_table_i32: bad sizes"
    for m, a, b in [(2147483001, 0, 0), (0, 0, 0), (3, 2, 2), (3, -1, 0), (3, 0, -1), (3, 2 ** 62, 2 ** 62)]:
        raises(bad, db.msel_split_table_i32, addr(o), m, a, b, addr(s), addr(t), addr(tot))
    null = "split_table_i32: null buffer address"
    raises(null, db.msel_split_table_i32, 0, 3, 1, 0, addr(s), addr(t), addr(tot))
    for args in [(addr(o), 3, 1, 0, 0, addr(t), addr(tot)), (addr(o), 3, 1, 0, addr(s), 0, addr(tot)),
                 (addr(o), 3, 1, 0, addr(s), addr(t), 0)]:
        raises(null, db.msel_split_table_i32, *args)
    raises("split_table_i32: group index out of range", db.msel_split_table_i32, addr(o), 3, 1, 1, addr(s), addr(t),
           addr(tot))
    assert t.tolist() == [9, 9, 9] and tot.tolist() == [9, 9]
    assert db.msel_split_table_i32(0, 3, 0, 0, addr(s), addr(t), addr(tot)) == 0
    assert t.tolist() == [2, 2, 2] and tot.tolist() == [0, 0]


def group_fold_reference(sizes, m, n_folds, perm, fold):
    q, e = divmod(m, n_folds)
    sums = [0] * n_folds
    at = 0
    for f in range(n_folds):
        for _ in range(q + 1 if f < e else q):
            g = perm[at]
            at += 1
            fold[g] = f
            sums[f] = (sums[f] + sizes[g]) & 0xFFFFFFFF
    return fold, [s - (1 << 32) if s >= 1 << 31 else s for s in sums]


@pytest.mark.parametrize("sizes,n_folds,perm", [
    ([1, 2, 3, 4, 5, 6, 7], 3, [6, 5, 4, 3, 2, 1, 0]),
    ([3, 1, 4], 3, [2, 0, 1]),
    ([2 ** 31 - 1, 2 ** 31 - 1], 1, [0, 1]),
    ([5, 6, 7, 8], 2, [1, 1, 3, 0]),
])
def test_group_fold_perm(sizes, n_folds, perm):
    m = len(sizes)
    s = np.array(sizes, np.int64)
    p = np.array(perm, np.int64)
    fold = np.full(m, -7, np.int32)
    fs = np.zeros(n_folds, np.int64)
    assert db.msel_group_fold_perm_i32(addr(s), m, n_folds, addr(p), addr(fold), addr(fs)) == 0
    want_fold, want_sums = group_fold_reference(sizes, m, n_folds, perm, [-7] * m)
    assert fold.tolist() == want_fold and fs.tolist() == want_sums


def test_group_fold_golden_split_and_wrap():
    s = np.ones(7, np.int64)
    p = np.arange(7, dtype=np.int64)
    fold = np.zeros(7, np.int32)
    fs = np.zeros(3, np.int64)
    db.msel_group_fold_perm_i32(addr(s), 7, 3, addr(p), addr(fold), addr(fs))
    assert fold.tolist() == [0, 0, 0, 1, 1, 2, 2] and fs.tolist() == [3, 2, 2]
    s = np.full(2, 2 ** 31 - 1, np.int64)
    fs = np.zeros(1, np.int64)
    db.msel_group_fold_perm_i32(addr(s), 2, 1, addr(np.arange(2, dtype=np.int64)), addr(fold), addr(fs))
    assert fs.tolist() == [-2]


def test_group_fold_refusals():
    s = np.ones(3, np.int64)
    p = np.array([0, 3, 1], np.int64)
    f = np.full(3, 9, np.int32)
    fs = np.full(2, 9, np.int64)
    sizes_msg = "group_fold_assign_i32: m >= n_folds >= 1"
    for m, k in [(2, 3), (3, 0), (2147483001, 2)]:
        raises(sizes_msg, db.msel_group_fold_perm_i32, addr(s), m, k, addr(p), addr(f), addr(fs))
    null = "group_fold_assign_i32: null buffer address"
    for i in range(4):
        args = [addr(s), 3, 2, addr(p), addr(f), addr(fs)]
        args[[0, 3, 4, 5][i]] = 0
        raises(null, db.msel_group_fold_perm_i32, *args)
    raises("group_fold_assign_i32: a permuted group is out of range",
           db.msel_group_fold_perm_i32, addr(s), 3, 2, addr(p), addr(f), addr(fs))
    assert f.tolist() == [9, 9, 9] and fs.tolist() == [9, 9]


# ---- threads ---------------------------------------------------------------------------

def test_threads_put_take_scatter_free_run_clean():
    """Several threads create, read, write and free blocks at once; every thread sees only
    its own bytes and the live count returns to where it started."""
    live0 = db.msel_live()
    errors = []

    def worker(seed):
        rng = np.random.default_rng(seed)
        try:
            for _ in range(150):
                rows = int(rng.integers(1, 64))
                table = rng.integers(0, 2 ** 62, (rows, 4), dtype=np.int64)
                t = put(table)
                idx = rng.integers(0, rows, 32, dtype=np.int64)
                x = put(idx)
                dst = np.zeros((32, 4), np.int64)
                db.msel_take_rows(t, rows, 32, x, 32, addr(dst))
                if not (dst == table[idx]).all():
                    errors.append("take_rows mismatch")
                src = rng.integers(-1000, 1000, (32, 4), dtype=np.int32)
                db.msel_scatter_rows(t, rows, 3, addr(src), 2, 32, 4, x)
                back = read(t, table.nbytes, np.int64).reshape(rows, 4)
                want = table.copy()
                for i, r in enumerate(idx):
                    want[r] = src[i]
                if not (back == want).all():
                    errors.append("scatter_rows mismatch")
                junk = db.msel_alloc(int(rng.integers(1, 4096)))
                db.msel_free(x)
                db.msel_free(t)
                db.msel_free(junk)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert db.msel_live() == live0
