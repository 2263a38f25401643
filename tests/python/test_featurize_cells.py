"""deruzo_featurize element, category-cell, key, rank and mask ops: the documented cases by
table, ranks against np.argsort(kind="stable"), worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_ops import F, I, INF, NAN, NAN2, SNAN, SUB
from testutil import worker_counts  # noqa: F401 (fixture)

QNAN = np.array([0x7FC00000], np.uint32).view(np.float32)[0]
ONE = 0x3F800000
TWO = 0x40000000


def K64(*v):
    """64-bit values as (low, high) int32 slot pairs."""
    return np.array([x & (2**64 - 1) for x in v], np.uint64).view(np.int32)


def key64(x):
    """The order key of a float64 (NaN as -inf, -0 as +0)."""
    b = int(np.array([x], np.float64).view(np.uint64)[0])
    if np.isnan(x):
        b = 0xFFF0000000000000
    if b == 0x8000000000000000:
        b = 0
    return (~b & (2**64 - 1)) if b >> 63 else b | (1 << 63)


def D64(x):
    return np.array([x], np.float64).view(np.int32)


CASES = [
    # op 23: p0 input, p2 sentinel, p3 out
    ("23 zero sentinel marks both zeros and subnormals", [(23, 5, 0, 0, 10, 20)],
     [(0, F(0.0, -0.0, SUB, 1.0, NAN2)), (10, F(0.0))], [(20, F(QNAN, QNAN, QNAN, 1.0, NAN2))]),
    ("23 NaN sentinel marks nothing", [(23, 3, 0, 0, 10, 20)], [(0, F(0.0, SUB, NAN2)), (10, F(NAN))],
     [(20, F(0.0, SUB, NAN2))]),
    # op 24: p0 source, p2 stride, p3 fills, p4 out, p5 map, p6 out columns
    ("24 gathers by map, fills NaN, copies subnormals", [(24, 4, 0, 0, 3, 10, 20, 30, 2)],
     [(0, F(1, SUB, 3, NAN, 5, NAN2)), (10, F(-1, -2, -3)), (30, F(2, 1))],
     [(20, F(3, SUB, -3, 5))]),
    # op 78: p0 codes, p2 columns, p3 tables, p4 stride, p5 out
    ("78 truncates and refuses negatives", [(78, 6, 0, 0, 1, 10, 4, 20)],
     [(0, F(-0.5, 2.9, NAN, -1.0, INF, 1)), (10, F(7, SNAN, 9, 0))], [(20, F(7, 9, QNAN, QNAN, QNAN, SNAN))]),
    ("78 per-column tables", [(78, 2, 0, 0, 2, 10, 2, 20)], [(0, F(1, 1)), (10, F(1, 2, 3, 4))], [(20, F(2, 4))]),
    ("78 no columns uses table 0", [(78, 2, 0, 0, 0, 10, 2, 20)], [(0, F(0, 1)), (10, F(1, 2, 3, 4))],
     [(20, F(1, 2))]),
    # op 79: p0 codes, p2 columns, p3 markers, p4 fill, p5 source, p6 out
    ("79 markers truncate, NaN never matches", [(79, 4, 0, 0, 2, 10, 12, 20, 30)],
     [(0, F(3.7, 1, NAN, 3)), (10, F(3.5, -1.0)), (12, F(SNAN)), (20, F(5, 6, 7, 8))],
     [(30, F(SNAN, 6, 7, 8))]),
    # op 87: p0 input, p2 mode, p3 threshold, p4 low bits, p5 high bits, p6 out
    ("87 mode 0", [(87, 5, 0, 0, 0, 0, 0, ONE, 20)], [(0, F(0.0, -0.0, SUB, NAN, -3))],
     [(20, F(0, 0, 0, 1, 1))]),
    ("87 threshold", [(87, 3, 0, 0, 1, 10, TWO, ONE, 20)], [(0, F(0.5, 0.5000001, NAN)), (10, F(0.5))],
     [(20, F(2, 1, 2))]),
    ("87 NaN threshold", [(87, 2, 0, 0, 1, 10, 0, ONE, 20)], [(0, F(5, -5)), (10, F(NAN))], [(20, F(0, 0))]),
    # op 88: p0 codes, p1 rows, p2 stride, p3 counter stride, p4 counters
    ("88 adds to the counters", [(88, 2, 0, 3, 2, 3, 20)],
     [(0, F(-0.9, 2, -1.0, 0, 2, NAN)), (20, I(5, 0, 0, 0, 0, 0))], [(20, I(6, 0, 1, 1, 0, 1))]),
    ("88 no rows", [(88, 1, 0, 0, 1, 1, 20)], [(20, I(5))], []),
    # op 90: p0, p1 inputs, p2 out
    ("90 flushes and rounds", [(90, 4, 0, 10, 20)], [(0, F(SUB, -0.0, 3, 3e38)), (10, F(SUB, -0.0, NAN, 3e38))],
     [(20, F(0.0, -0.0, NAN, INF))]),
    # op 249: p0 int32 codes, p1 counts, p2 k, p3 limit, p4 out
    ("249 below count and limit", [(249, 6, 0, 10, 3, 5, 20)], [(0, I(1, 7, 4, 4, 1, 2)), (10, F(2, 3.9))],
     [(20, I(1, 0, 0, 1, 1, 1))]),
    ("249 k = 0 is cell (0, 0)", [(249, 2, 0, 10, 0, 5, 20)], [(0, I(1, 9)), (10, F(1))], [(20, I(1, 0))]),
    # op 251: p0 counts, p1 k, p2 flags, p3 out
    ("251 flagged cells share the last code", [(251, 10, 0, 5, 10, 20)],
     [(0, F(5, 3)), (10, I(0, 1, 0, 1, 0, 0, 1, 0, 1, 0))], [(20, I(0, 3, 1, 3, 2, 0, 2, 1, -1, -1))]),
    ("251 NaN count", [(251, 2, 0, 2, 10, 20)], [(0, F(NAN)), (10, I(0, 0))], [(20, I(-1, -1))]),
    # op 254: p0 keys, p1 m, p2 s, p3 out
    ("254 two largest", [(254, 4, 0, 4, 2, 20)], [(0, K64(5, 7, 7, 1))], [(20, F(0, 1, 1, 0))]),
    ("254 later equal key is larger", [(254, 4, 0, 4, 1, 20)], [(0, K64(5, 7, 7, 1))], [(20, F(0, 0, 1, 0))]),
    ("254 s beyond m and none", [(254, 2, 0, 2, 5, 20), (254, 2, 0, 2, 0, 22)], [(0, K64(3, 2 ** 63))],
     [(20, F(1, 1, 0, 0))]),
    ("254 unsigned order", [(254, 2, 0, 2, 1, 20)], [(0, K64(2 ** 63, 1))], [(20, F(1, 0))]),
    # op 255: p0 keys, p1 threshold (float64 bits), p2 out
    ("255 -0 threshold and +0 key equal", [(255, 1, 0, 10, 20)], [(0, K64(key64(0.0))), (10, D64(-0.0))],
     [(20, F(0))]),
    ("255 NaN threshold is -inf", [(255, 2, 0, 10, 20)], [(0, K64(key64(-INF), key64(-1.0))), (10, D64(NAN))],
     [(20, F(0, 1))]),
    # op 256: p0 keys, p1 codes, p2 m, p3 s, p4 flags
    ("256 smallest keys clear their codes", [(256, 4, 0, 10, 4, 2, 20)],
     [(0, K64(9, 3, 3, 1)), (10, I(0, 1, 2, 2)), (20, I(7, 7, 7))], [(20, I(7, 0, 0))]),
    ("256 equal keys: lower index first", [(256, 3, 0, 10, 3, 1, 20)], [(0, K64(4, 4, 4)), (10, I(2, 1, 0)), (20, I(7, 7, 7))],
     [(20, I(7, 7, 0))]),
    # op 258: p0 table, p1 int32 codes, p2 base, p3 out
    ("258 offsets", [(258, 3, 0, 10, 5, 20)], [(0, F(2.9, -2.9, NAN)), (10, I(0, 1, 2))], [(20, I(3, 7, 5))]),
    # op 259: p0 values, p1 m, p2 mode, p3 out
    ("259 mode 0", [(259, 3, 0, 3, 0, 20)], [(0, I(3, 1, 3))], [(20, I(1, 0, 2))]),
    ("259 mode 1", [(259, 3, 0, 3, 1, 20)], [(0, I(3, 1, 3))], [(20, I(1, 2, 0))]),
    ("259 mode 7 is mode 1", [(259, 3, 0, 3, 7, 20)], [(0, I(3, 1, 3))], [(20, I(1, 2, 0))]),
    ("259 modes 2 and 3", [(259, 3, 0, 3, 2, 20), (259, 3, 0, 3, 3, 23)], [(0, I(3, 1, 3))],
     [(20, I(0, 1, 2, 2, 1, 0))]),
    ("259 signed order", [(259, 2, 0, 2, 0, 20)], [(0, I(-1, 1))], [(20, I(0, 1))]),
    # op 260: p0 flags, p1 m, p2 keys, p3 R, p4 block, p5 counts
    ("260 flagged entries in key order", [(260, 4, 0, 4, 10, 2, 20, 30)],
     [(0, I(1, 0, 1, 1)), (10, I(9, 0, 2, 5))], [(20, I(2, 3, 0)), (24, I(2, 3, 0)), (30, I(3, 3))]),
    # op 269: p0, p1 64-bit, p2 out
    ("269 wraps", [(269, 2, 0, 4, 10)], [(0, K64(2 ** 64 - 1, 5)), (4, K64(1, 2 ** 40))], [(10, K64(0, 2 ** 40 + 5))]),
    # op 248: p0 int32 values, p1 m, p2 out
    ("248 wraps", [(248, 3, 0, 2, 20)], [(0, I(2147483647, 1))], [(20, I(-2147483648))]),
    ("248 empty", [(248, 1, 0, 0, 20)], [], [(20, I(0))]),
    # op 252: p0 tested, p1 values, p3 report switch, p4 scalar switch, p5 scalar, p6 reported, p7 fill
    ("252 zero without switches", [(252, 3, 0, 10, 0, 0, 0, 30, 40, 50)],
     [(0, F(0.0, SUB, NAN)), (10, F(4, 5, 6))], [(40, F(QNAN, QNAN, 6)), (50, F(0, 0, 6))]),
    ("252 both switches", [(252, 2, 0, 10, 0, 1, 1, 30, 40, 50)], [(0, F(-0.0, INF)), (10, F(4, 5)), (30, F(9))],
     [(40, F(9, 9)), (50, F(9, 9))]),
    # op 257: p0 tested, p1 counters
    ("257 tallies zeros", [(257, 4, 0, 10)], [(0, F(-0.0, NAN, INF, SUB)), (10, F(1, 1, 1, 2))], [(10, F(2, 1, 1, 3))]),
    # op 262: p0 values, p1 m, p2 out
    ("262 NaN-ignoring max", [(262, 1, 0, 4, 20)], [(0, F(NAN, -3, NAN, -5))], [(20, F(-3))]),
    ("262 only NaN", [(262, 2, 0, 2, 20)], [(0, F(NAN, NAN))], [(20, F(0))]),
    ("262 earlier zero stays", [(262, 1, 0, 2, 20)], [(0, F(-0.0, 0.0))], [(20, F(-0.0))]),
    # op 264: p0 a, p1 b, p2 p3 switches, p4 p5 scalars, p6 p7 results, p8 p9 p10 flags
    ("264 NaN a replaces both", [(264, 1, 0, 1, 1, 0, 2, 3, 10, 11, 12, 13, 14)], [(0, F(NAN, 2.0, 7, 8))],
     [(10, F(7, 8)), (12, I(1, 0, 0))]),
    ("264 pair kept, non-finite", [(264, 1, 0, 1, 0, 0, 2, 3, 10, 11, 12, 13, 14)], [(0, F(NAN, 2.0, 7, 8))],
     [(10, F(NAN, 2)), (12, I(0, 1, 0))]),
    ("264 b = -0 flagged", [(264, 1, 0, 1, 1, 1, 2, 3, 10, 11, 12, 13, 14)], [(0, F(5, -0.0, 7, 8))],
     [(10, F(5, -0.0)), (12, I(0, 0, 1))]),
    # op 265: p0 cells, p1 k, p2 column flags, p3 out
    ("265 blanks flagged columns", [(265, 4, 0, 2, 10, 20)], [(0, F(1, SNAN, 3, 4)), (10, I(1, 0))],
     [(20, F(QNAN, SNAN, QNAN, 4))]),
    # op 266: p0 values, p1 out
    ("266 zero flags", [(266, 4, 0, 10)], [(0, F(-0.0, SUB, NAN, 1))], [(10, I(1, 1, 0, 0))]),
    # op 267: p0 block, p1 stride m, p2 flags, p3 result, p4 bad flags
    ("267 checks and blanks through the same flags", [(267, 2, 0, 2, 20, 30, 20)],
     [(0, F(1, 1, 2, 2, 3, 3, 0.0, 1, 5, INF))], [(20, I(1, 1)), (30, F(*[NAN] * 10))]),
    ("267 good column copied", [(267, 1, 0, 1, 20, 30, 25)], [(0, F(1, 2, 3, 4, 5)), (20, I(0))],
     [(30, F(1, 2, 3, 4, 5)), (25, I(0))]),
    # op 268: p0..p3 inputs, p4 stride, p5 block, p6 flags
    ("268 only the tested inputs", [(268, 2, 0, 2, 4, 6, 2, 10, 20)], [(0, F(1, NAN, 2, NAN, 3, 4, 5, 6))],
     [(10, F(1, 0, 2, 0, 3, 0, 5, 0)), (20, I(0, 1))]),
    ("268 NaN only in the second input", [(268, 1, 0, 1, 2, 3, 1, 10, 20)], [(0, F(1, NAN, 2, 3))],
     [(10, F(1, NAN, 2, 3)), (20, I(0))]),
    # op 270: p0 values, p1 L, p2 B, p3 counts
    ("270 blocks and an empty block", [(270, 4, 0, 10, 4, 20)],
     [(0, F(INF, 1, NAN, 2, 3, -INF, 5, 6, NAN, 7))], [(20, I(2, 1, 1, 0))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_cell_op_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


def stable_ranks(v):
    order = np.argsort(v, kind="stable")
    r = np.empty(len(v), np.int64)
    r[order] = np.arange(len(v))
    return r


@pytest.mark.parametrize("m", [40, 64, 65, 3000])
def test_ranks_against_stable_argsort(m, monkeypatch):
    """Small m runs a scan per item, larger m one stable sort: both against numpy."""
    rng = np.random.default_rng(m)
    vals = rng.integers(-50, 50, m).astype(np.int32)          # many ties
    keys = rng.integers(0, 40, m).astype(np.uint64) << np.uint64(40)
    flags = (rng.random(m) < 0.4).astype(np.int32)
    uniq = rng.permutation(m).astype(np.int32)                 # distinct keys for op 260
    codes = np.arange(m, dtype=np.int32)
    s = m // 3
    V, KY, FL, UQ, CD, O0, O1, TOP, CL, SEL, CNT = (0, m, 3 * m, 4 * m, 5 * m, 6 * m, 7 * m, 8 * m, 9 * m,
                                                    10 * m, 12 * m)
    prog = (Program().op(259, m, V, m, 0, O0).op(259, m, V, m, 1, O1).op(254, m, KY, m, s, TOP)
            .op(256, m, KY, CD, m, s, CL).op(260, m, FL, m, UQ, 2, SEL, CNT))
    out = run_arena(monkeypatch, 13 * m, [(V, vals.view(np.float32)), (KY, keys.view(np.float32)),
                                         (FL, flags.view(np.float32)), (UQ, uniq.view(np.float32)),
                                         (CD, codes.view(np.float32)), (CL, np.full(m, 7, np.int32).view(np.float32))],
                    prog)
    iv = out.view(np.int32)
    r = stable_ranks(vals)
    assert iv[O0:O0 + m].tolist() == r.tolist()
    assert iv[O1:O1 + m].tolist() == (m - 1 - r).tolist()
    rk = stable_ranks(keys)
    assert out[TOP:TOP + m].tolist() == (rk >= m - s).astype(np.float32).tolist()
    assert iv[CL:CL + m].tolist() == np.where(rk < s, 0, 7).tolist()
    sel = np.flatnonzero(flags > 0)
    order = sel[np.argsort(uniq[sel], kind="stable")]
    assert iv[CNT:CNT + 2].tolist() == [len(sel)] * 2
    assert iv[SEL:SEL + len(sel)].tolist() == order.tolist()
    assert iv[SEL + m:SEL + m + len(sel)].tolist() == order.tolist()
