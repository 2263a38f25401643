"""deruzo_featurize code and category ops: the examples by table, lookups against
np.searchsorted on order keys, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_ops import F, INF, K, NAN, NAN2, SUB
from testutil import worker_counts  # noqa: F401 (fixture)

# (id, records, inputs, expected (offset, values)); every other slot keeps the fill.
CASES = [
    # op 5: p0 sorted, p1 length, p3 lists, p4 lengths
    ("5 repeats and NaN collapse", [(5, 1, 0, 5, 0, 10, 20)], [(0, F(1, 1, 2, NAN2, NAN))], [(10, F(1, 2, NAN2)), (20, F(3))]),
    ("5 -0 and +0 apart, subnormal kept", [(5, 1, 0, 3, 0, 10, 20)], [(0, F(-0.0, 0.0, SUB))],
     [(10, F(-0.0, 0.0, SUB)), (20, F(3))]),
    ("5 only adjacent repeats", [(5, 1, 0, 3, 0, 10, 20)], [(0, F(1, 2, 1))], [(10, F(1, 2, 1)), (20, F(3))]),
    ("5 two columns", [(5, 2, 0, 2, 0, 10, 20)], [(0, F(3, 3, 4, 5))], [(10, F(3)), (12, F(4, 5)), (20, F(1, 2))]),
    # op 6: p0 sorted, p1 length, p3 modes, p4 counts
    ("6 first longest run", [(6, 1, 0, 5, 0, 10, 11)], [(0, F(1, 2, 2, 3, 3))], [(10, F(2, 5))]),
    ("6 stops at NaN", [(6, 1, 0, 3, 0, 10, 11)], [(0, F(1, NAN, 7))], [(10, F(1, 1))]),
    ("6 empty", [(6, 1, 0, 0, 0, 10, 11)], [], [(10, F(0, 0))]),
    ("6 -0 and +0 one run", [(6, 1, 0, 3, 0, 10, -1)], [(0, F(-0.0, 0.0, 5))], [(10, F(0.0))]),
    ("6 leading NaN", [(6, 1, 0, 2, 0, 10, 11)], [(0, F(NAN, NAN))], [(10, F(0, 0))]),
    # op 7: p0 values, p2 columns, p3 lists, p4 list stride, p5 lengths, p6 out
    ("7 found and missing", [(7, 3, 0, 0, 1, 10, 0, 20, 30)], [(0, F(2.5, 3, 7)), (10, F(1, 2.5, 7)), (20, F(3))],
     [(30, F(1, -1, 2))]),
    ("7 NaN gets the NaN entry", [(7, 2, 0, 0, 1, 10, 0, 20, 30)], [(0, F(NAN2, 1)), (10, F(1, NAN)), (20, F(2))],
     [(30, F(1, 0))]),
    ("7 -0 and subnormal look up +0", [(7, 2, 0, 0, 1, 10, 0, 20, 30)], [(0, F(-0.0, -SUB)), (10, F(0.0, 1)), (20, F(2))],
     [(30, F(0, 0))]),
    ("7 a -0 entry never matches", [(7, 1, 0, 0, 1, 10, 0, 20, 30)], [(0, F(0.0)), (10, F(-0.0, 1)), (20, F(2))],
     [(30, F(-1))]),
    ("7 per-column lists", [(7, 2, 0, 0, 2, 10, 2, 20, 30)], [(0, F(5, 5)), (10, F(5, K, 4, 5)), (20, F(1, 2))],
     [(30, F(0, 1))]),
    ("7 NaN length is empty", [(7, 1, 0, 0, 1, 10, 0, 20, 30)], [(0, F(1)), (10, F(1)), (20, F(NAN))], [(30, F(-1))]),
    # op 8: p0 input, p1 rows, p2 stride, p3 out
    ("8 counts negatives", [(8, 1, 0, 6, 1, 10)], [(0, F(-1, -INF, -0.0, NAN, -SUB, 2))], [(10, F(2))]),
    ("8 no rows", [(8, 1, 0, 0, 1, 10)], [], [(10, F(0))]),
    # op 9: p0 codes, p2 columns, p3 offsets, p4 dropped codes, p5 out row stride, p6 out
    ("9 dropped code", [(9, 5, 0, 0, 1, 10, 11, 4, 20)], [(0, F(0, 1, 2, -1, NAN)), (10, F(0, 1))],
     [(20, F(1)), (29, F(1))]),
    ("9 negative drop shifts nothing", [(9, 3, 0, 0, 1, 10, 11, 4, 20)], [(0, F(0, 1, 2)), (10, F(0, -1))],
     [(20, F(1)), (25, F(1)), (30, F(1))]),
    ("9 column offsets", [(9, 2, 0, 0, 2, 10, -1, 5, 20)], [(0, F(1, 0)), (10, F(0, 3))], [(21, F(1)), (23, F(1))]),
    # op 76: p0 scores, p2 row stride, p3 blocks per row, p4 starts, p5 lengths, p6 excluded, p7 zero flag, p8 out
    ("76 first maximum", [(76, 1, 0, 0, 3, 1, 10, 11, -1, 0, 20)], [(0, F(3, 5, 5)), (10, F(0, 3))], [(20, F(1))]),
    ("76 first NaN wins", [(76, 1, 0, 0, 3, 1, 10, 11, -1, 0, 20)], [(0, F(3, NAN, 9)), (10, F(0, 3))], [(20, F(1))]),
    ("76 leading NaN", [(76, 1, 0, 0, 3, 1, 10, 11, -1, 0, 20)], [(0, F(NAN, 9, 1)), (10, F(0, 2))], [(20, F(0))]),
    ("76 past the excluded index", [(76, 2, 0, 0, 3, 1, 10, 11, 12, 0, 20)], [(0, F(3, 5, 5, 9, 5, 5)), (10, F(0, 3, 1))],
     [(20, F(2, 0))]),
    ("76 zero block gives the excluded index", [(76, 1, 0, 0, 3, 1, 10, 11, 12, 1, 20)],
     [(0, F(0, -0.0, 0)), (10, F(0, 3, 2))], [(20, F(2))]),
    ("76 zero block without one", [(76, 1, 0, 0, 3, 1, 10, 11, -1, 1, 20)], [(0, F(0, -0.0, 0)), (10, F(0, 3))],
     [(20, F(-1))]),
    ("76 zero flag on a non-zero block", [(76, 1, 0, 0, 3, 1, 10, 11, 12, 1, 20)], [(0, F(1, -2, 0)), (10, F(0, 3, 2))],
     [(20, F(0))]),
    ("76 empty block", [(76, 1, 0, 0, 3, 1, 10, 11, 12, 0, 20)], [(10, F(0, 0, 4))], [(20, F(4))]),
    ("76 rows and blocks", [(76, 4, 0, 0, 4, 2, 10, 12, -1, 0, 20)], [(0, F(1, 2, 5, 3, 7, 0, 1, 1)), (10, F(0, 2, 2, 2))],
     [(20, F(1, 0, 0, 0))]),
    # op 77: p0 codes, p2 columns, p3 missing index, p4 missing marker, p5 unknown flag, p6 unknown marker,
    # p7 category counts, p8 out
    ("77 invalid codes", [(77, 6, 0, 0, 1, 10, 11, 0, 12, 13, 20)], [(0, F(-3.5, -1, 3, 5, -0.5, 2.7)), (10, F(-1, 0, -1, 3))],
     [(20, F(-2, -2, -2, -2, 0, 2))]),
    ("77 markers", [(77, 4, 0, 0, 1, 10, 11, 1, 12, 13, 20)], [(0, F(-5, NAN, -1, 1)), (10, F(4, -5, NAN, 3))],
     [(20, F(4, -1, -2, 1))]),
    ("77 NaN missing marker", [(77, 3, 0, 0, 1, 10, 11, 1, 12, 13, 20)], [(0, F(NAN2, -1, 0)), (10, F(2, NAN, -1, 2))],
     [(20, F(2, -1, 0))]),
    ("77 NaN without markers", [(77, 1, 0, 0, 1, 10, 11, 0, 12, 13, 20)], [(0, F(NAN)), (10, F(-1, NAN, NAN, 2))],
     [(20, F(-2))]),
    # op 89: p0 codes, p2 columns, p3 tables, p4 table stride, p5 lengths, p6 fallbacks, p7 out
    ("89 table, fallback, pass-through", [(89, 8, 0, 0, 1, 10, 3, 13, 14, 30)],
     [(0, F(-1, 0, 1, 2, 5, NAN2, INF, -INF)), (10, F(7, 8, 9, 3, 42))], [(30, F(42, 7, 8, 9, 5, NAN2, INF, 42))]),
    ("89 no fallback", [(89, 2, 0, 0, 1, 10, 3, 13, -1, 30)], [(0, F(-1, 1.5)), (10, F(7, 8, 9, 3))], [(30, F(-1, 8))]),
    ("89 per-column tables", [(89, 4, 0, 0, 2, 10, 2, 14, -1, 30)], [(0, F(0, 0, 1, 1)), (10, F(7, 8, 5, 6, 1, 2))],
     [(30, F(7, 5, 1, 6))]),
    ("89 NaN length passes", [(89, 1, 0, 0, 1, 10, 1, 11, -1, 30)], [(0, F(0)), (10, F(7, NAN))], [(30, F(0))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_op_edge_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


def order_keys(v):
    b = np.asarray(v, np.float32).view(np.uint32)
    k = np.where(b & 0x80000000, ~b, b | 0x80000000).astype(np.uint32)
    return np.where(np.isnan(v), np.uint32(0xFFFFFFFF), k)


def test_lists_then_lookups_match_searchsorted(monkeypatch):
    """Op 5 makes each column's list from its sorted values, op 7 codes other values against it."""
    rng = np.random.default_rng(7)
    pool = F(-0.0, 0.0, SUB, -SUB, NAN, INF, -INF, 1, -1, 2.5, 3e38, -1e-30, *range(-20, 20, 3))
    rows, cols, m = 300, 4, 200
    data = rng.choice(pool, (cols, rows))
    srt = np.stack([c[np.argsort(order_keys(c), kind="stable")] for c in data])  # NaN last, -0 before +0
    vals = rng.choice(np.concatenate([pool, F(7, -8.5, 1e-20)]), (m, cols))
    lists, lens, out = srt.size, srt.size + srt.size, srt.size * 2 + cols
    prog = Program().op(5, cols, 0, rows, 0, lists, lens).op(7, m * cols, out + m * cols, 0, cols, lists, rows, lens, out)
    a = run_arena(monkeypatch, out + 2 * m * cols, [(0, srt), (out + m * cols, vals)], prog)
    got = a[out:out + m * cols].reshape(m, cols)
    for c in range(cols):
        keys = np.unique(order_keys(srt[c]))
        assert a[lens + c] == keys.size
        assert (order_keys(a[lists + c * rows:lists + c * rows + keys.size]) == keys).all()
        x = vals[:, c].copy()
        x[np.abs(x) < np.finfo(np.float32).tiny] = 0.0
        kx = order_keys(x)
        pos = np.searchsorted(keys, kx)
        hit = (pos < keys.size) & (keys[np.minimum(pos, keys.size - 1)] == kx)
        assert got[:, c].tolist() == np.where(hit, pos, -1).astype(np.float32).tolist()
