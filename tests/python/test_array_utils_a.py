"""Byte-row copies, typed gathers and the shard top-k merge of deruzo_base."""
import itertools

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr, NULL, refusal


def raises(msg, fn, *args):
    assert refusal(fn, *args) == msg


ARITY = [
    ("strided_copy_bytes", 5), ("gather_rows_bytes", 6), ("scatter_rows_bytes", 6), ("ragged_rows_bytes", 7),
    ("gather_f64", 5), ("gather_i64", 5), ("gather_i32", 5), ("gather_keep_neg_i32", 5),
    ("check_lengths_i64", 3), ("shard_topk_merge_f32", 6),
]


@pytest.mark.parametrize("name,arity", ARITY)
def test_arity(name, arity):
    fn = getattr(db, name)
    raises(f"TypeError: <dizu function>() takes {arity} positional arguments but {arity + 1} were given",
           fn, *([0] * (arity + 1)))
    raises("TypeError: <dizu function>() missing 1 required positional argument", fn, *([0] * (arity - 1)))
    raises(f"TypeError: <dizu function>() missing {arity} required positional arguments", fn)


# ---- strided_copy_bytes ----------------------------------------------------------------

def strided_reference(src, dst, shape, sstr, dstr, soff, doff):
    for mi in itertools.product(*[range(e) for e in shape]):
        s = soff + sum(i * st for i, st in zip(mi, sstr))
        d = doff + sum(i * st for i, st in zip(mi, dstr))
        dst[d] = src[s]


def strided(src, dst, shape, sstr, dstr, soff=0, doff=0):
    meta = np.array(list(shape) + list(sstr) + list(dstr) + [soff, doff], np.int64)
    return db.strided_copy_bytes(addr(src), addr(dst), addr(meta), len(shape), src.itemsize)


def test_strided_transpose_golden():
    src = np.arange(6, dtype=np.int32)
    dst = np.zeros(6, np.int32)
    assert strided(src, dst, [2, 3], [3, 1], [1, 2]) == 6
    assert dst.tolist() == [0, 3, 1, 4, 2, 5]


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("shape,sstr,dstr,soff,doff", [
    ([4], [2], [1], 1, 0),
    ([3], [-2], [1], 6, 0),
    ([2, 3, 4], [12, 4, 1], [1, 2, 6], 0, 0),
    ([2, 3, 4], [-12, 1, 3], [12, 4, 1], 12, 0),
    ([5, 1, 2], [2, 7, 1], [2, 0, 1], 0, 3),
])
def test_strided_matches_reference(dtype, shape, sstr, dstr, soff, doff):
    rng = np.random.default_rng(1)
    src = rng.integers(0, 250, 64).astype(dtype)
    dst = np.zeros(64, dtype)
    want = dst.copy()
    strided_reference(src, want, shape, sstr, dstr, soff, doff)
    assert strided(src, dst, shape, sstr, dstr, soff, doff) == int(np.prod(shape))
    assert dst.view(np.uint8).tolist() == want.view(np.uint8).tolist()


def test_strided_copies_nan_payloads_bit_for_bit():
    src = np.array([0x7FF0000000000001, 0xFFF4000000000000], np.uint64).view(np.float64)
    dst = np.zeros(2, np.float64)
    strided(src, dst, [2], [1], [1])
    assert dst.view(np.uint64).tolist() == src.view(np.uint64).tolist()


def test_strided_refusals():
    meta = np.array([2, 3, 3, 1, 1, 2, 0, 0], np.int64)
    s = np.zeros(8, np.uint8)
    raises("strided_copy_bytes: ndim must be positive", db.strided_copy_bytes, addr(s), addr(s), addr(meta), 0, 1)
    raises(NULL, db.strided_copy_bytes, addr(s), addr(s), 0, 2, 1)
    neg = np.array([2, -1, 3, 1, 1, 2, 0, 0], np.int64)
    raises("strided_copy_bytes: negative dimension", db.strided_copy_bytes, addr(s), addr(s), addr(neg), 2, 1)
    zero = np.array([0, 3, 3, 1, 1, 2, 0, 0], np.int64)
    assert db.strided_copy_bytes(0, 0, addr(zero), 2, 3) == 0
    assert db.strided_copy_bytes("not converted", None, addr(zero), 2, 3) == 0
    for a, b in [(0, addr(s)), (addr(s), 0)]:
        raises("strided_copy_bytes: null buffer address", db.strided_copy_bytes, a, b, addr(meta), 2, 1)
    raises("strided_copy_bytes: itemsize must be 1, 2, 4 or 8", db.strided_copy_bytes, addr(s), addr(s),
           addr(meta), 2, 3)
    big = np.array([2 ** 32, 2 ** 32, 1, 1, 1, 1, 0, 0], np.int64)
    raises("strided_copy_bytes: size product overflows int64", db.strided_copy_bytes, addr(s), addr(s), addr(big),
           2, 1)
    far = np.array([2, 2 ** 62, 1, 0, 0], np.int64)
    raises("strided_copy_bytes: strided extent overflows int64", db.strided_copy_bytes, addr(s), addr(s), addr(far),
           1, 8)


# ---- gather_rows_bytes / scatter_rows_bytes --------------------------------------------

def test_gather_rows_bytes():
    table = np.arange(20, dtype=np.uint8).reshape(5, 4)
    idx = np.array([3, 3, 0, 4], np.int64)
    dst = np.zeros((4, 4), np.uint8)
    assert db.gather_rows_bytes(addr(table), addr(dst), addr(idx), 5, 4, 4) == 0
    assert (dst == table[idx]).all()


def test_gather_rows_bytes_refusals():
    t = np.zeros(8, np.uint8)
    idx = np.array([0, 2], np.int64)
    d = np.full(8, 5, np.uint8)
    raises("gather_rows_bytes: dimensions must be non-negative", db.gather_rows_bytes, 0, 0, 0, -1, 1, 1)
    assert db.gather_rows_bytes(None, None, None, 2, 0, 4) == 0
    assert db.gather_rows_bytes(0, 0, 0, 2, 2, 0) == 0
    for args in [(0, addr(d), addr(idx)), (addr(t), 0, addr(idx)), (addr(t), addr(d), 0)]:
        raises("gather_rows_bytes: null buffer address", db.gather_rows_bytes, *args, 2, 2, 4)
    raises("gather_rows_bytes: row index out of bounds", db.gather_rows_bytes, addr(t), addr(d), addr(idx), 2, 2, 4)
    assert d.tolist() == [5] * 8
    neg = np.array([-1], np.int64)
    raises("gather_rows_bytes: row index out of bounds", db.gather_rows_bytes, addr(t), addr(d), addr(neg), 2, 1, 4)
    raises("gather_rows_bytes: size product overflows int64", db.gather_rows_bytes, addr(t), addr(d), addr(idx),
           2 ** 62, 2, 4)


def test_scatter_rows_bytes_later_row_wins():
    src = np.array([[1, 1], [2, 2], [3, 3]], np.uint8)
    idx = np.array([2, 0, 2], np.int64)
    dst = np.zeros((4, 2), np.uint8)
    assert db.scatter_rows_bytes(addr(src), addr(idx), 3, 2, addr(dst), 4) == 0
    assert dst.tolist() == [[2, 2], [0, 0], [3, 3], [0, 0]]


def test_scatter_rows_bytes_refusals():
    src = np.ones(4, np.uint8)
    idx = np.array([0, 4], np.int64)
    dst = np.zeros(8, np.uint8)
    raises("scatter_rows_bytes: dimensions must be non-negative", db.scatter_rows_bytes, 0, 0, 1, -2, 0, 1)
    assert db.scatter_rows_bytes(0, 0, 0, 2, 0, 4) == 0
    assert db.scatter_rows_bytes(0, 0, 2, 0, 0, 4) == 0
    for args in [(0, addr(idx), 2, 2, addr(dst), 4), (addr(src), addr(idx), 2, 2, 0, 4),
                 (addr(src), 0, 2, 2, addr(dst), 4)]:
        raises(NULL, db.scatter_rows_bytes, *args)
    raises("scatter_rows_bytes: row index out of bounds", db.scatter_rows_bytes, addr(src), addr(idx), 2, 2,
           addr(dst), 4)
    assert dst.tolist() == [0] * 8


# ---- ragged_rows_bytes -----------------------------------------------------------------

def test_ragged_modes_golden():
    src = np.arange(1, 17, dtype=np.uint8)
    lengths = np.array([1, 2], np.int64)
    dst = np.full(16, 0xEE, np.uint8)
    assert db.ragged_rows_bytes(addr(src), addr(dst), addr(lengths), 2, 8, 4, 0) == 0
    assert dst.tolist() == [1, 2, 3, 4, 0, 0, 0, 0] + list(range(9, 17))
    dst = np.full(16, 0xEE, np.uint8)
    db.ragged_rows_bytes(addr(src), addr(dst), addr(lengths), 2, 8, 4, 1)
    assert dst.tolist() == [0xEE] * 4 + [0] * 4 + [0xEE] * 8
    src = np.arange(24, dtype=np.uint8)
    lengths = np.array([3, 1], np.int64)
    for mode in (2, -1):
        dst = np.zeros(8, np.uint8)
        db.ragged_rows_bytes(addr(src), addr(dst), addr(lengths), 2, 4, 12, mode)
        assert dst.tolist() == [8, 9, 10, 11, 12, 13, 14, 15]


def ragged_reference(src, dst, lengths, width, unit, mode):
    for i, L in enumerate(lengths):
        row = dst[i * width:(i + 1) * width]
        if mode == 0:
            row[:L * unit] = src[i * width:i * width + L * unit]
            row[L * unit:] = 0
        elif mode == 1:
            row[L * unit:] = 0
        else:
            at = i * unit + (L - 1) * width
            row[:] = src[at:at + width]


@pytest.mark.parametrize("mode,width,unit,lengths", [
    (0, 12, 4, [0, 3, 1, 2]), (1, 12, 3, [4, 0, 2, 1]), (0, 6, 2, [3, 3, 0, 1]),
    (5, 4, 16, [1, 4, 2, 3]), (-3, 2, 8, [4, 1, 1, 2]),
])
def test_ragged_matches_reference(mode, width, unit, lengths):
    rng = np.random.default_rng(3)
    src = rng.integers(1, 255, 128).astype(np.uint8)
    lengths = np.array(lengths, np.int64)
    dst = rng.integers(1, 255, 4 * width).astype(np.uint8)
    want = dst.copy()
    ragged_reference(src, want, lengths, width, unit, mode)
    db.ragged_rows_bytes(addr(src), addr(dst), addr(lengths), 4, width, unit, mode)
    assert dst.tolist() == want.tolist()


def test_ragged_refusals():
    s = np.zeros(16, np.uint8)
    d = np.full(16, 7, np.uint8)
    lengths = np.array([1, 1], np.int64)
    assert db.ragged_rows_bytes(0, 0, 0, 0, 8, 4, 0) == 0
    assert db.ragged_rows_bytes(0, 0, 0, -3, 8, 4, 0) == 0
    assert db.ragged_rows_bytes(0, 0, 0, 2, -8, 4, 0) == 0
    for args in [(addr(s), addr(d), 0), (addr(s), 0, addr(lengths)), (0, addr(d), addr(lengths))]:
        raises(NULL, db.ragged_rows_bytes, *args, 2, 8, 4, 1)
    for mode, width, unit, ls in [(0, 8, 4, [3, 1]), (1, 8, 4, [-1, 1]), (2, 4, 8, [0, 1]), (2, 4, 8, [3, 1])]:
        lens = np.array(ls, np.int64)
        raises("ragged_rows_bytes: length out of range", db.ragged_rows_bytes, addr(s), addr(d), addr(lens), 2,
               width, unit, mode)
    assert d.tolist() == [7] * 16


# ---- typed gathers ---------------------------------------------------------------------

GATHERS = [
    ("gather_f64", np.float64, np.int64, "gather_f64: null buffer address"),
    ("gather_i64", np.int64, np.int64, "gather_i64: null buffer address"),
    ("gather_i32", np.int32, np.int32, NULL),
]


@pytest.mark.parametrize("name,vt,ct,null", GATHERS)
def test_gathers(name, vt, ct, null):
    fn = getattr(db, name)
    rng = np.random.default_rng(2)
    table = rng.integers(-10 ** 6, 10 ** 6, 9).astype(vt)
    if vt is np.float64:
        table[4] = np.array([0x7FF0000000000009], np.uint64).view(np.float64)[0]
    codes = rng.integers(0, 9, 37).astype(ct)
    out = np.zeros(37, vt)
    assert fn(addr(table), 9, addr(codes), 37, addr(out)) == 0
    assert out.view(np.uint8).tolist() == table[codes].view(np.uint8).tolist()


@pytest.mark.parametrize("name,vt,ct,null", GATHERS)
def test_gather_refusals(name, vt, ct, null):
    fn = getattr(db, name)
    table = np.zeros(3, vt)
    out = np.full(2, 5, vt)
    size = f"{name}: n must be non-negative and the table non-empty"
    raises(size, fn, addr(table), 3, 0, -1, addr(out))
    raises(size, fn, addr(table), 0, 0, 2, addr(out))
    assert fn(0, 3, 0, 0, 0) == 0
    good = np.zeros(2, ct)
    for args in [(0, 3, addr(good), 2, addr(out)), (addr(table), 3, 0, 2, addr(out)),
                 (addr(table), 3, addr(good), 2, 0)]:
        raises(null, fn, *args)
    for bad in ([-1, 0], [0, 3]):
        codes = np.array(bad, ct)
        raises(f"{name}: code out of range", fn, addr(table), 3, addr(codes), 2, addr(out))
    assert out.tolist() == [5, 5]


# Long enough to run over several tasks: every code is checked first (a bad one anywhere
# refuses with nothing written), then each output from its own code.
LONG = 100001


@pytest.mark.parametrize("name,vt,ct,null", GATHERS)
@pytest.mark.parametrize("threads", ["1", "3", None])
def test_long_gathers(monkeypatch, name, vt, ct, null, threads):
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    fn = getattr(db, name)
    rng = np.random.default_rng(3)
    table = rng.integers(-10 ** 6, 10 ** 6, 50).astype(vt)
    codes = rng.integers(0, 50, LONG).astype(ct)
    out = np.zeros(LONG, vt)
    assert fn(addr(table), 50, addr(codes), LONG, addr(out)) == 0
    assert np.array_equal(out, table[codes])
    # In place over the codes (the two the same size): each code read before its output.
    if np.dtype(vt).itemsize == np.dtype(ct).itemsize:
        both = codes.copy()
        assert fn(addr(table), 50, addr(both), LONG, addr(both)) == 0
        assert both.view(vt).tolist() == table[codes].tolist()
    for pos in (0, LONG // 2, LONG - 1):
        bad = codes.copy()
        bad[pos] = 50
        out[:] = 7
        raises(f"{name}: code out of range", fn, addr(table), 50, addr(bad), LONG, addr(out))
        assert (out == 7).all(), pos


def long_gathers_bytes():
    """The case child_bits runs: each long gather."""
    rng = np.random.default_rng(6)
    out = []
    for name, vt, ct, _ in GATHERS:
        table = rng.integers(-10 ** 6, 10 ** 6, 50).astype(vt)
        codes = rng.integers(0, 50, LONG).astype(ct)
        dst = np.zeros(LONG, vt)
        getattr(db, name)(addr(table), 50, addr(codes), LONG, addr(dst))
        out.append(dst.tobytes())
    return b"".join(out)


def test_long_gathers_split_and_give_one_result():
    import child_bits
    runs = child_bits.runs(__name__, "long_gathers_bytes", pinned=True)
    assert len({r.digest for r in runs.values()}) == 1, runs
    assert runs["1"].tasks == 0 and runs[None].tasks > 1 and runs["pinned"].tasks > 1, runs


def test_gather_keep_neg():
    table = np.array([42], np.int32)
    idx = np.array([-1, 0, -7], np.int32)
    out = np.zeros(3, np.int32)
    assert db.gather_keep_neg_i32(addr(table), 1, addr(idx), 3, addr(out)) == 0
    assert out.tolist() == [-1, 42, -7]
    idx = np.array([-3, -2], np.int32)
    out = np.zeros(2, np.int32)
    assert db.gather_keep_neg_i32(0, 0, addr(idx), 2, addr(out)) == 0
    assert out.tolist() == [-3, -2]


def test_gather_keep_neg_refusals():
    table = np.array([1, 2], np.int32)
    idx = np.array([1, 2], np.int32)
    out = np.full(2, 9, np.int32)
    raises("gather_keep_neg_i32: n and n_table must be non-negative", db.gather_keep_neg_i32, 0, -1, 0, 1, 0)
    raises("gather_keep_neg_i32: n and n_table must be non-negative", db.gather_keep_neg_i32, 0, 1, 0, -1, 0)
    assert db.gather_keep_neg_i32(0, 1, 0, 0, 0) == 0
    raises(NULL, db.gather_keep_neg_i32, addr(table), 2, 0, 2, addr(out))
    raises(NULL, db.gather_keep_neg_i32, addr(table), 2, addr(idx), 2, 0)
    raises("gather_keep_neg_i32: index out of range", db.gather_keep_neg_i32, addr(table), 2, addr(idx), 2, addr(out))
    ok = np.array([1, -1], np.int32)
    raises(NULL, db.gather_keep_neg_i32, 0, 2, addr(ok), 2, addr(out))
    assert out.tolist() == [9, 9]


# A table of n_table int32 values past int64 bytes cannot exist: refused before any gather.
@pytest.mark.parametrize("n_table,n", [(2**62, 4), (2**63 - 1, 7), (2**61, 7), (2**61 + 1, 7)])
def test_gather_keep_neg_refuses_a_table_past_int64_bytes(n_table, n):
    table = np.arange(5, dtype=np.int32)
    idx = np.array([0, 1, 2, 3, 4, 0, 1][:n], np.int32)
    out = np.full(n, 9, np.int32)
    raises("gather_keep_neg_i32: size product overflows int64", db.gather_keep_neg_i32, addr(table), n_table,
           addr(idx), n, addr(out))
    assert (out == 9).all()


# ---- check_lengths_i64 -----------------------------------------------------------------

@pytest.mark.parametrize("lengths,max_len,want", [
    ([3, 0, 9], 5, 1), ([3, 5], 5, -1), ([6, 1], 5, 0), ([1, 2, -4], 9, 2), ([1], 0, 0),
])
def test_check_lengths(lengths, max_len, want):
    a = np.array(lengths, np.int64)
    assert db.check_lengths_i64(addr(a), a.size, max_len) == want


def test_check_lengths_empty_and_null():
    assert db.check_lengths_i64(0, 0, 5) == -1
    assert db.check_lengths_i64("never converted", -4, 5) == -1
    raises(NULL, db.check_lengths_i64, 0, 1, 5)


# ---- shard_topk_merge_f32 --------------------------------------------------------------

class Shards:
    def __init__(self, n_queries, shards):
        """shards: list of (distances [q][w], local ids [q][w], base, end)."""
        self.keep = []
        rows = []
        for dist, ids, base, end in shards:
            d = np.asarray(dist, np.float32).reshape(n_queries, -1)
            i = np.asarray(ids, np.int64).reshape(n_queries, -1)
            self.keep += [d, i]
            rows.append([addr(d), addr(i), base, end, d.shape[1]])
        self.table = np.array(rows, np.int64)

    def merge(self, n_queries, k, out_dist=None, out_ids=None):
        od = np.full((n_queries, k), -1, np.float32) if out_dist is None else out_dist
        oi = np.full((n_queries, k), 0xFFFFFFFF, np.uint32) if out_ids is None else out_ids
        status = db.shard_topk_merge_f32(addr(self.table), len(self.table), n_queries, k, addr(od), addr(oi))
        return status, od, oi


def topk_reference(n_queries, k, shards):
    out_d, out_i = [], []
    for q in range(n_queries):
        cands = []
        for dist, ids, base, end in shards:
            d = np.asarray(dist, np.float32).reshape(n_queries, -1)[q]
            i = np.asarray(ids, np.int64).reshape(n_queries, -1)[q]
            cands += [(float(x), base + int(j)) for x, j in zip(d, i)]
        cands.sort()
        out_d.append([c[0] for c in cands[:k]])
        out_i.append([c[1] for c in cands[:k]])
    return out_d, out_i


def test_shard_merge_golden():
    s = Shards(1, [([0.5, 0.1], [3, 4], 0, 10), ([0.1, 0.2], [0, 1], 10, 20)])
    status, d, i = s.merge(1, 3)
    assert status == 0
    assert d.tolist() == [[np.float32(0.1), np.float32(0.1), np.float32(0.2)]]
    assert i.tolist() == [[4, 10, 11]]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_shard_merge_random_against_reference(seed):
    rng = np.random.default_rng(seed)
    nq, k = 7, 5
    shards = []
    base = 0
    for w in (3, 6, 4):
        # A coarse grid of distances produces many ties, broken by id.
        dist = rng.integers(0, 6, (nq, w)).astype(np.float32) / 4
        rows = int(rng.integers(w, 3 * w))
        ids = np.stack([rng.choice(rows, w, replace=False) for _ in range(nq)])
        shards.append((dist, ids, base, base + rows))
        base += rows + int(rng.integers(0, 5))
    status, d, i = Shards(nq, shards).merge(nq, k)
    wd, wi = topk_reference(nq, k, shards)
    assert status == 0 and d.tolist() == wd and i.tolist() == wi
    # The order of the shards does not matter.
    status, d2, i2 = Shards(nq, shards[::-1]).merge(nq, k)
    assert status == 0 and (d2 == d).all() and (i2 == i).all()


def test_shard_merge_signed_zero_and_nans():
    s = Shards(1, [([-0.0, 0.0], [7, 2], 0, 10)])
    _, d, i = s.merge(1, 2)
    assert i.tolist() == [[2, 7]]
    assert d.view(np.uint32).tolist() == [[0, 0x80000000]]
    nan_neg = np.array([0xFFC00000], np.uint32).view(np.float32)[0]
    nan_pos = np.array([0x7FC00000], np.uint32).view(np.float32)[0]
    s = Shards(1, [(np.array([nan_neg, 1, 2, nan_pos], np.float32), [0, 1, 2, 3], 0, 4)])
    status, d, i = s.merge(1, 4)
    assert status == 0
    assert i.tolist() == [[3, 1, 2, 0]]
    assert d.view(np.uint32).tolist() == [[0x7FC00000, 0x3F800000, 0x40000000, 0xFFC00000]]


def test_shard_merge_duplicates_kept_and_empty_shards_skipped():
    s = Shards(1, [([1.0, 1.0], [0, 0], 5, 6), ([], [], 0, 0)])
    s.table[1, 4] = 0
    status, d, i = s.merge(1, 2)
    assert status == 0 and i.tolist() == [[5, 5]]


def test_shard_merge_statuses():
    s = Shards(2, [([1, 2, 3, 4], [0, 1, 2, 10], 0, 10)])
    status, d, i = s.merge(2, 2)
    # Query 0 is written before the bad local row of query 1 stops the merge.
    assert status == 1 and i[0].tolist() == [0, 1] and i[1].tolist() == [0xFFFFFFFF] * 2
    s = Shards(1, [([1, 2], [0, -1], 0, 10)])
    assert s.merge(1, 1)[0] == 1
    s = Shards(1, [([1, 2], [0, 1], 0, 10)])
    status, d, i = s.merge(1, 3)
    assert status == 2 and (d == -1).all()


def test_shard_merge_refuses_global_ids_beyond_32_bits():
    # A negative base or a global id at or past 2^32 is bad input, never a wrapped id.
    for base, end, local in [(-5, 10, 1), (2 ** 32 - 1, 2 ** 32 + 5, 1), (2 ** 40, 2 ** 40 + 4, 0)]:
        s = Shards(1, [([1.0], [local], base, end)])
        status, d, i = s.merge(1, 1)
        assert status == 1 and (d == -1).all()
    s = Shards(1, [([1.0], [0], 2 ** 32 - 1, 2 ** 32)])
    status, d, i = s.merge(1, 1)
    assert status == 0 and i.tolist() == [[2 ** 32 - 1]]


def test_shard_merge_refusals():
    s = Shards(1, [([1.0], [0], 0, 1)])
    od = np.zeros(1, np.float32)
    oi = np.zeros(1, np.uint32)
    t = addr(s.table)
    for ns, nq, k in [(0, 1, 1), (1, -1, 1), (1, 1, 0)]:
        raises("shard_topk_merge_f32: bad dimensions", db.shard_topk_merge_f32, t, ns, nq, k, addr(od), addr(oi))
    assert db.shard_topk_merge_f32(0, 1, 0, 1, 0, 0) == 0
    for args in [(0, addr(od), addr(oi)), (t, 0, addr(oi)), (t, addr(od), 0)]:
        raises(NULL, db.shard_topk_merge_f32, args[0], 1, 1, 1, args[1], args[2])
    s.table[0, 0] = 0
    raises(NULL, db.shard_topk_merge_f32, t, 1, 1, 1, addr(od), addr(oi))
    s.table[0, 0] = addr(s.keep[0])
    s.table[0, 4] = 2 ** 62
    raises("shard_topk_merge_f32: size product overflows int64", db.shard_topk_merge_f32, t, 1, 4, 1, addr(od),
           addr(oi))
