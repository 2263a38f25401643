"""deruzo_featurize's own op units: edge cases by table, chains against numpy, worker counts."""
import ctypes

import numpy as np
import pytest

from exact_ref import GAMMA, MASK, mix
from featurize_ref import Program
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

NAN = float("nan")
INF = float("inf")
SUB = 1e-40           # a float32 subnormal
SNAN = np.array([0x7F800001], np.uint32).view(np.float32)[0]
NAN2 = np.array([0xFFC12345], np.uint32).view(np.float32)[0]


def F(*v):
    return np.array(v, np.float32)


def I(*v):
    return np.array(v, np.int32)


def as_bits(v):
    v = np.asarray(v)
    if v.dtype == np.int32:
        return v.view(np.uint32)
    return v.astype(np.float32).view(np.uint32)


def run_case(size, records, inputs, fill=np.float32(-7.5)):
    arena = np.full(size, fill, np.float32)
    for off, vals in inputs:
        arena.view(np.uint32)[off:off + len(vals)] = as_bits(vals)
    p = Program()
    for code, n, *params in records:
        p.op(code, n, *params)
    p.run(arena)
    return arena


def region(arena, off, n):
    return arena.view(np.uint32)[off:off + n]


K = -7.5  # untouched slots keep the fill
# (id, records, inputs, expected (offset, values)); every slot not expected is checked untouched
# unless the case lists it as an input.
CASES = [
    # imputation element ops
    ("58 copies, flushes, stops", [(58, 4, 0, 10, 20)], [(0, F(1.0, SUB, -SUB, 0.0)), (20, F(0.0)), (3, I(0x7FC12345))],
     [(10, F(1.0, 0.0, -0.0, 0.0)), (13, I(0x7FC12345))]),
    ("58 guarded by a set stop", [(58, 2, 0, 10, 20)], [(0, F(1, 2)), (20, F(NAN))], []),
    ("58 subnormal stop is clear", [(58, 2, 0, 10, 20)], [(0, F(1, 2)), (20, F(SUB))], [(10, F(1, 2))]),
    ("60 marks NaN, not inf", [(60, 4, 0, 0, 2, 30, 2, 40)],
     [(0, F(NAN, INF, 1.0, NAN)), (30, F(1.0, 0.0))], [(40, F(0, 1, 1, 0))]),
    ("60 width 0 reads row 0 feature 0", [(60, 3, 0, 0, 2, 30, 0, 40)],
     [(0, F(1.0, NAN)), (30, F(1.0))], [(40, F(1, 1, 1))]),
    ("61 copies raw bits", [(61, 4, 0, 0, 2, 30, 2, 40)],
     [(0, F(SNAN, SUB, -0.0, 2.0)), (30, F(1.9, 0.0))], [(40, F(SUB, SNAN, 2.0, -0.0))]),
    # grouping scans, gather, distinct values
    ("116 scans chunks", [(116, 1, 1, 3, 0, 10)], [(0, I(2, 0, 3))], [(0, I(0, 2, 2)), (10, I(5))]),
    ("116 with H = 0 writes total 0", [(116, 2, 2, 0, 0, 10)], [], [(10, I(0, 0))]),
    ("117 starts", [(117, 1, 3, 10, 0)], [(0, I(4, 0, 1))], [(10, I(0, 4, 4, 5))]),
    ("117 K = 0", [(117, 2, 0, 10, 0)], [], [(10, I(0, 0))]),
    ("117 K < 0 writes the total 0 at p1 + i·(K + 1) + K", [(117, 2, -2, 20, 0)], [], [(18, I(0)), (17, I(0))]),
    ("114 gathers a row by index", [(114, 4, 0, 2, 1, 10, 2, 20, 30)],
     [(0, I(1, -1, 2, 0)), (10, F(10, 11, 20, 21)), (20, F(5, 6))],
     [(30, F(6, K, 20, 5, 21, K, K, 10, K, 11))]),
    ("114 p4 = 0 copies the single value", [(114, 2, 0, 2, 1, 10, 0, 20, 30)], [(0, I(1, 2)), (20, F(5, 6))],
     [(30, F(6, K))]),
    ("120 runs per block", [(120, 3, 0, 6, 2, 10)], [(0, F(-0.0, 0.0, 1.0, 1.0, NAN, NAN2))], [(10, I(2, 1, 1))]),
    ("120 one block", [(120, 1, 0, 6, 8, 10)], [(0, F(-0.0, 0.0, 1.0, 1.0, NAN, NAN2))], [(10, I(4))]),
    ("120 B <= 0 is empty", [(120, 2, 0, 6, 0, 10)], [(0, F(1, 2, 3, 4, 5, 6))], [(10, I(0, 0))]),
    ("121 scans counts", [(121, 1, 0, 3, 10, 20)], [(0, I(2, 1, 1))], [(10, I(0, 2, 3)), (20, F(4.0))]),
    ("121 for n > 1", [(121, 5, 0, 3, 10, 20)], [(0, I(2, 1, 1))], [(10, I(0, 2, 3)), (20, F(4.0))]),
    ("121 rounds its total", [(121, 1, 0, 2, 10, 20)], [(0, I(16777216, 1))], [(10, I(0, 16777216)), (20, F(16777216.0))]),
    ("121 m <= 0 writes 0.0", [(121, 1, 0, -2, 10, 20)], [], [(20, F(0.0))]),
    ("122 heads", [(122, 3, 0, 6, 2, 10, 20)], [(0, F(-0.0, 0.0, 1.0, 1.0, NAN, NAN2)), (10, I(0, 2, 3))],
     [(20, F(-0.0, 0.0, 1.0, NAN))]),
    ("123 negatives", [(123, 1, 0, 5, 8, 10)], [(0, F(-1.0, -0.0, -SUB, NAN, -INF))], [(10, I(2))]),
    # marks, counts, compaction
    ("135 marks truncated columns", [(135, 2, 0, 10, 4, 20)],
     [(0, F(2.9, -0.5, -1.0, NAN, 3.0)), (10, I(0, 4, 4)), (20, I(0, 0, 0, 0, 0, 0, 0, 0))],
     [(20, I(1, 0, 1, 0, 0, 0, 0, 0))]),
    ("136 nonzero mode, NaN selected", [(136, 2, 0, 5, 1, 0, 1, 3, 10)], [(0, F(-0.0, NAN, 1.0, 0.0, SUB))],
     [(10, I(2, 1))]),
    ("136 zero mode", [(136, 3, 0, 5, 1, 0, 0, 2, 10)], [(0, F(-0.0, NAN, 1.0, 0.0, SUB))], [(10, I(1, 1, 0))]),
    ("137 lists from block starts", [(137, 3, 0, 9, 1, 0, 1, 3, 10, 20)],
     [(0, F(1, 1, 1, 0, 1, 1, 1, 1, 1)), (10, I(0, 3, 5))], [(20, I(0, 1, 2, 4, 5, 6, 7, 8))]),
    ("157 zero fill", [(157, 3, 0)], [(0, F(NAN, -0.0, 5))], [(0, I(0, 0, 0))]),
    ("158 codes and invalid flags", [(158, 10, 0, 0, 1, 4, 20, 30)],
     [(0, F(0.0, -0.0, 1.0, 3.0, 4.0, 2.5, -1.0, NAN, INF, SUB)), (20, I(0, 0, 0, 0)), (30, I(0))],
     [(20, I(1, 1, 0, 1)), (30, I(1))]),
    ("158 K = 0 marks every cell invalid", [(158, 2, 0, 0, 2, 0, 20, 30)], [(0, F(0.0, 1.0)), (30, I(0, 0))],
     [(30, I(1, 1))]),
    ("159 counts marks", [(159, 2, 0, 5, 3, 10)], [(0, I(1, 0, -5, 0, 7))], [(10, I(2, 1))]),
    ("160 lists positions", [(160, 2, 0, 5, 3, 10, 20)], [(0, I(1, 0, 1, 0, 7)), (10, I(0, 2))],
     [(20, F(0.0, 2.0, 4.0))]),
    ("163 any nonzero", [(163, 3, 0, 2, 3, 10)], [(0, F(SUB, NAN, 0.0, -SUB, 0.0, 0.0))], [(10, F(0.0, -1.0, 0.0))]),
    # gathers, scatters, layout
    ("138 count bounds the rows", [(138, 9, 0, 3, 20, 30, 31, 3, 40)],
     [(0, F(1, 2, 3, 4, 5, NAN2, 7, 8, 9)), (20, I(2, 1, 0)), (30, F(2.0)), (31, F(0.0, 2.7, -0.0))],
     [(40, F(7, 9, 7, 4, NAN2, 4)), (46, F(K, K, K))]),
    ("138 NaN count writes nothing", [(138, 3, 0, 3, 20, 30, 31, 3, 40)], [(20, I(0)), (30, F(NAN)), (31, F(0, 1, 2))], []),
    ("138 negative count writes nothing", [(138, 3, 0, 3, 20, 30, 31, 3, 40)], [(20, I(0)), (30, F(-1.0)), (31, F(0, 1, 2))], []),
    ("139 clips", [(139, 4, 0, 2, 10, 1, 20, 30, 1)],
     [(10, I(0, 1, 2, 3)), (20, F(-3, 12, NAN, 5)), (30, F(0, 10))], [(1, F(0)), (3, F(10)), (5, F(NAN)), (7, F(5))]),
    ("139 clip off", [(139, 2, 0, 1, 10, 0, 20, 30, 0)], [(10, I(1, 0)), (20, F(-3, 12)), (30, F(0, 10))],
     [(0, F(12, -3))]),
    ("139 lo > hi gives hi", [(139, 2, 0, 1, 10, 0, 20, 30, 1)], [(10, I(0, 1)), (20, F(-3, NAN)), (30, F(5, 1))],
     [(0, F(1, NAN))]),
    ("140 A = 0 copies the right", [(140, 4, 0, 0, 10, 2, 20)], [(10, F(1, -0.0, 3, SNAN))], [(20, F(1, -0.0, 3, SNAN))]),
    ("140 B = 0 copies the left", [(140, 4, 0, 2, 10, 0, 20)], [(0, F(1, 2, 3, 4))], [(20, F(1, 2, 3, 4))]),
    ("141 places a block", [(141, 4, 0, 2, 10, 3, 1)], [(0, F(1, 2, 3, 4))], [(11, F(1, 2)), (14, F(3, 4))]),
    # grouping, gathers, draws, compaction counts, layout, normalisation
    ("200 codes counted", [(200, 1, 0, 7, 3, 8, 10)],
     [(0, F(-0.5, 0.0, 2.9, 3.0, -1.0, NAN, INF)), (10, I(0, 0, 0))], [(10, I(2, 0, 1))]),
    ("201 column scan", [(201, 1, 0, 3, 1, 10)], [(0, I(3, 0, 5))], [(0, I(0, 3, 3)), (10, I(8))]),
    ("201 p1 = 0 writes total 0", [(201, 1, 0, 0, 1, 10)], [(0, I(3))], [(10, I(0))]),
    ("202 scans with a float copy", [(202, 1, 0, 3, 0, 10)], [(0, I(5, 1, 2))], [(0, I(0, 5, 6)), (10, F(5, 1, 2))]),
    ("202 without a copy, once for n > 1", [(202, 4, 0, 3, 0, -1)], [(0, I(5, 1, 2))], [(0, I(0, 5, 6))]),
    ("207 row scan", [(207, 2, 0, 2, 10)], [(0, I(3, 5, 0, 1))], [(0, I(0, 3, 0, 0)), (10, I(8, 1))]),
    ("206 counts kept entries", [(206, 2, 0, 5, 2, 3, 2, 0, 20)],
     [(0, F(-INF, NAN, INF, 1.0, NAN, 2.0, 0.0, 3.0, 0.0, -0.0))], [(20, I(2, 2))]),
    ("206 positive only", [(206, 1, 0, 6, 1, 6, 1, 1, 20)], [(0, F(0.0, -0.0, -1.0, NAN, SUB, 2.0))], [(20, I(2))]),
    ("210 flags rows holding a value", [(210, 3, 0, 0, 2, 4, -1, 10)],
     [(0, F(4.0, NAN, NAN, 1.0, 3.0, 4.0))], [(10, F(1, 0, 1))]),
    ("210 mask zero or subnormal hides a hit", [(210, 2, 0, 0, 2, 4, 20, 10)],
     [(0, F(4.0, 1.0, 1.0, 4.0)), (20, F(SUB, NAN))], [(10, F(0, 1))]),
    ("210 m <= 0 writes 0.0", [(210, 2, 0, 0, 0, 4, -1, 10)], [], [(10, F(0, 0))]),
    ("212 normalises positive columns", [(212, 2, 0, 2)], [(0, F(1, -1, 3, 1))], [(0, F(0.25, -1, 0.75, 1))]),
    ("212 leaves NaN sums", [(212, 1, 0, 2)], [(0, F(NAN, 1, 3, 1))], []),
    ("230 positive weights per block", [(230, 1, 0, 4, 10)], [(0, F(2, -1, NAN, 3))], [(10, F(5))]),
    ("230 all-negative block gives +0", [(230, 1, 0, 2, 10)], [(0, F(-2, -0.0))], [(10, F(0.0))]),
    ("231 running totals, once for n > 1", [(231, 3, 0, 3, 0)], [(0, F(1, 2, -4))], [(0, F(1, 3, -1))]),
    ("233 p1 = 1", [(233, 1, 0, 1, 10)], [(0, I(7, 0))], [(10, I(0))]),
    ("233 items past p1 write nothing", [(233, 3, 0, 1, 10)], [(0, I(7, 0))], [(10, I(0))]),
    ("233 p1 <= 0 writes nothing", [(233, 2, 0, 0, 10)], [(0, I(7, 0))], []),
    ("235 clamps", [(235, 5, 0, 10)], [(0, F(-3.0, -0.0, NAN, 2.5, -SUB))], [(10, F(0.0, -0.0, NAN, 2.5, -0.0))]),
    ("242 tail above", [(242, 4, 0, 0, 2, 10, 20)], [(0, F(0, 3, 0, NAN, 0, 2, 0, 1)), (10, F(2))],
     [(20, F(1, 0, 0, 0))]),
    ("242 NaN threshold", [(242, 1, 0, 0, 1, 10, 20)], [(0, F(3)), (10, F(NAN))], [(20, F(0))]),
    ("244 lower keys", [(244, 4, 0, 10, 20, 4, 30)], [(0, I(0, 1, 2, 3)), (10, I(2, 2, 2, 2)), (20, I(5, 3, 5, 1))],
     [(30, I(4, 2, 2, 1, 4, 2, 0, 0))]),
    ("244 inactive item", [(244, 3, 0, 10, 20, 3, 30)], [(0, I(0, 1, 2)), (10, I(2, 0, 2)), (20, I(5, 3, 1))],
     [(30, I(2, 1, 0, -1, 0, 0))]),
    ("244 negative m", [(244, 2, 0, 10, 20, -1, 30)], [(0, I(0, 1)), (10, I(2, 2)), (20, I(5, 3))],
     [(30, I(0, 0, 0, 0))]),
    ("245 bound holds", [(245, 1, 0, 3, 5, 10)], [(0, I(0, -3, 4))], [(10, F(1))]),
    ("245 bound fails, once for n > 1", [(245, 7, 0, 3, 4, 10)], [(0, I(0, -3, 4))], [(10, F(0))]),
    ("245 empty list", [(245, 1, 0, 0, 4, 10)], [], [(10, F(1))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_op_edge_cases(records, inputs, expected, worker_counts):
    size = 64
    arena = run_case(size, records, inputs)
    want = np.full(size, np.float32(K), np.float32).view(np.uint32).copy()
    for off, vals in inputs:
        want[off:off + len(vals)] = as_bits(vals)
    for off, vals in expected:
        want[off:off + len(vals)] = as_bits(vals)
    got = arena.view(np.uint32)
    assert got.tolist() == want.tolist()


def test_op_135_and_158_marks_are_idempotent_under_races(worker_counts):
    # Many cells mark the same few slots at once.
    n, C, K = 40000, 4, 3
    codes = (np.arange(n) % 5).astype(np.float32)  # code 3 and 4 invalid for K = 3
    arena = np.zeros(n + 64, np.float32)
    arena[:n] = codes
    Program().op(158, n, 0, 0, C, K, n, n + 20).run(arena)
    marks = arena[n:n + C * K].view(np.int32)
    assert marks.tolist() == [1] * (C * K)
    assert arena[n + 20:n + 20 + C].view(np.int32).tolist() == [1] * C


# ------------------------------------------------------------------ chains against numpy

def compaction_program(N, d, col, B, mode=1):
    """136 -> 121 -> 137 -> 138 over an N × d matrix at 0; returns (program, layout)."""
    nb = -(-N // B)
    counts = N * d
    starts = counts + nb
    total = starts + nb
    rows = total + 1
    cols = rows + N
    out = cols + d
    p = (Program().op(136, nb, 0, N, d, col, mode, B, counts)
         .op(121, 1, counts, nb, starts, total)
         .op(137, nb, 0, N, d, col, mode, B, starts, rows)
         .op(138, N * d, 0, d, rows, total, cols, d, out))
    return p, dict(rows=rows, cols=cols, out=out, total=total, size=out + N * d)


@pytest.mark.parametrize("N,d,B,mode", [(1000, 8, 64, 1), (777, 3, 2048, 1), (1000, 5, 7, 0), (1, 1, 1, 1)])
def test_compaction_chain_matches_flatnonzero(N, d, B, mode, monkeypatch):
    rng = np.random.default_rng(N + B)
    X = rng.standard_normal((N, d)).astype(np.float32)
    X[rng.random(N) < 0.5, 0] = 0.0
    X[rng.random(N) < 0.05, 0] = np.nan
    p, L = compaction_program(N, d, 0, B, mode)

    def run():
        arena = np.zeros(L["size"], np.float32)
        arena[:N * d] = X.ravel()
        arena[L["cols"]:L["cols"] + d] = np.arange(d)
        p.run(arena)
        return arena

    results = results_per_worker_count(monkeypatch, run)
    sel = X[:, 0] != 0 if mode else X[:, 0] == 0  # NaN != 0 is true
    idx = np.flatnonzero(sel)
    arena = results[0]
    assert arena[L["total"]] == len(idx)
    assert arena[L["rows"]:L["rows"] + len(idx)].view(np.int32).tolist() == idx.tolist()
    assert (arena[L["out"]:L["out"] + len(idx) * d].view(np.uint32) == X[sel].ravel().view(np.uint32)).all()
    for other in results[1:]:
        assert other.tobytes() == arena.tobytes()


def test_distinct_values_chain_matches_numpy(monkeypatch):
    rng = np.random.default_rng(3)
    v = np.sort(rng.integers(-50, 50, 30000).astype(np.float32) / 4)
    N, B = v.size, 1000
    nb = -(-N // B)
    counts, offs, total, out = N, N + nb, N + 2 * nb, N + 2 * nb + 1
    p = Program().op(120, nb, 0, N, B, counts).op(121, 1, counts, nb, offs, total).op(122, nb, 0, N, B, offs, out)

    def run():
        arena = np.zeros(out + N, np.float32)
        arena[:N] = v
        p.run(arena)
        return arena

    results = results_per_worker_count(monkeypatch, run)
    u = np.unique(v)
    assert results[0][total] == len(u)
    assert (results[0][out:out + len(u)] == u).all()
    assert all(r.tobytes() == results[0].tobytes() for r in results)


def test_grouping_chain_matches_stable_argsort(monkeypatch):
    rng = np.random.default_rng(5)
    n, Kc, L = 20000, 7, 999
    codes = rng.integers(-1, Kc + 1, n).astype(np.float32)
    codes[::97] = np.nan
    H = -(-n // L)
    cnt = n
    tot = cnt + H * Kc
    starts = tot + Kc
    sizes = starts + Kc
    out = sizes + Kc
    p = (Program().op(200, H, 0, n, Kc, L, cnt)
         .op(201, Kc, cnt, H, Kc, tot)
         .op(202, 1, tot, Kc, starts, sizes)
         .op(203, H, 0, n, Kc, L, cnt, starts, out))

    def run():
        arena = np.zeros(out + n, np.float32)
        arena[:n] = codes
        p.run(arena)
        return arena

    results = results_per_worker_count(monkeypatch, run)
    c = np.where(np.isnan(codes), -1, codes).astype(np.int64)
    valid = (c >= 0) & (c < Kc)
    idx = np.flatnonzero(valid)
    want = idx[np.argsort(c[valid], kind="stable")]
    got = results[0][out:out + len(want)].view(np.int32)
    assert got.tolist() == want.tolist()
    assert results[0][sizes:sizes + Kc].tolist() == np.bincount(c[valid], minlength=Kc).tolist()
    assert all(r.tobytes() == results[0].tobytes() for r in results)


def test_row_compaction_counts_match_numpy(monkeypatch):
    rng = np.random.default_rng(9)
    N, d, R = 5000, 3, 512
    X = rng.standard_normal((N, d)).astype(np.float32)
    X[rng.random((N, d)) < 0.2] = np.nan
    chunks = -(-N // R)
    counts = N * d
    tot = counts + d * chunks
    p = Program().op(206, d * chunks, 0, N, d, R, chunks, 0, counts).op(207, d, counts, chunks, tot)

    def run():
        arena = np.zeros(tot + d, np.float32)
        arena[:N * d] = X.ravel()
        p.run(arena)
        return arena

    results = results_per_worker_count(monkeypatch, run)
    assert results[0][tot:tot + d].view(np.int32).tolist() == (~np.isnan(X)).sum(0).tolist()
    assert all(r.tobytes() == results[0].tobytes() for r in results)


@pytest.mark.parametrize("which", ["204", "209", "140", "141"])
def test_layout_ops_are_bit_copies(which, monkeypatch):
    rng = np.random.default_rng(11)
    r, c = 300, 7
    X = rng.standard_normal((r, c)).astype(np.float32)
    X.view(np.uint32)[::13, 2] = 0x7F800123  # signalling NaN payloads survive
    Y = rng.standard_normal((r, 4)).astype(np.float32)
    base = r * c
    if which == "204":
        rows = rng.integers(0, r, 500).astype(np.int32)
        want = X[rows]
        setup = [(base, rows.view(np.float32))]
        p = Program().op(204, 500 * c, 0, c, base, base + 500)
        out = base + 500
    elif which == "209":
        want = X.T
        setup = []
        p = Program().op(209, r * c, 0, r, c, base)
        out = base
    elif which == "140":
        want = np.hstack([X, Y])
        setup = [(base, Y.ravel())]
        p = Program().op(140, r * 11, 0, c, base, 4, base + Y.size)
        out = base + Y.size
    else:
        D = np.full((r, 12), 5.0, np.float32)
        D[:, 3:3 + c] = X
        want = D
        setup = []
        p = Program().op(141, r * c, 0, c, base, 12, 3)
        out = base

    def run():
        arena = np.full(out + want.size, 5.0, np.float32)
        arena[:base] = X.ravel()
        for off, vals in setup:
            arena[off:off + len(vals)] = vals
        p.run(arena)
        return arena[out:out + want.size].copy()

    results = results_per_worker_count(monkeypatch, run)
    for got in results:
        assert (got.view(np.uint32) == np.ascontiguousarray(want).ravel().view(np.uint32)).all()


M64, G = MASK, GAMMA


def ref_perm(x, m, seed):
    h = 1
    while 4 ** h < m:
        h += 1
    mask = (1 << h) - 1
    key0 = (seed + 0x0EDBE0CE21BC1745) & M64
    while True:
        L, R, key = x >> h, x & mask, key0
        for _ in range(6):
            f = mix((R * G + key) & M64) & mask
            L, R = R, L ^ f
            key = (key + 0xB4D75D91C671DC92) & M64
        x = (L << h) | R
        if x < m:
            return x


def seed_slots(seed):
    return np.array([seed & 0xFFFFFFFF, seed >> 32], np.uint32).view(np.float32)


@pytest.mark.parametrize("m,seed", [(10, 1), (1000, 0xDEADBEEF12345678), (5, M64), (4097, 42)])
def test_seeded_permutation_matches_uint64_reference(m, seed, monkeypatch):
    def run():
        arena = np.zeros(2 + m, np.float32)
        arena[:2] = seed_slots(seed)
        Program().op(233, m, 0, m, 2).run(arena)
        return arena[2:].view(np.int32).copy()

    results = results_per_worker_count(monkeypatch, run)
    want = [ref_perm(i, m, seed) for i in range(m)]
    assert sorted(want) == list(range(m))
    for got in results:
        assert got.tolist() == want


@pytest.mark.parametrize("bound", [0, 1, 7, 2 ** 31 - 1, -5])
def test_bounded_draws_match_uint64_reference(bound, monkeypatch):
    seed, n = 0x0123456789ABCDEF, 3000

    def run():
        arena = np.zeros(2 + n, np.float32)
        arena[:2] = seed_slots(seed)
        Program().op(205, n, 0, bound, 2).run(arena)
        return arena[2:].view(np.int32).copy()

    results = results_per_worker_count(monkeypatch, run)
    b = bound & M64
    want = [0 if b == 0 else mix((seed + (i + 1) * G) & M64) % b for i in range(n)]
    want = np.array(want, np.uint64).astype(np.uint32).view(np.int32)
    for got in results:
        assert got.tolist() == want.tolist()


# ------------------------------------------------------------------ floating-point mode

FE_TONEAREST, FE_TOWARDZERO = 0, 0xC00


def under_rounding(mode, fn):
    libm = ctypes.CDLL("libm.so.6")
    libm.fesetround(mode)
    try:
        return fn()
    finally:
        libm.fesetround(FE_TONEAREST)


def test_caller_rounding_reaches_every_item(monkeypatch):
    rng = np.random.default_rng(2)
    m = 64
    A = rng.random((m, m)).astype(np.float32) + 0.1
    counts = np.array([16777219, 0], np.int32)

    def run():
        arena = np.zeros(m * m + 8, np.float32)
        arena[:m * m] = A.ravel()
        arena[m * m:m * m + 2] = counts.view(np.float32)
        Program().op(212, m, 0, m).op(121, 1, m * m, 2, m * m + 2, m * m + 4).run(arena)
        return arena

    near = results_per_worker_count(monkeypatch, run)
    zero = results_per_worker_count(monkeypatch, lambda: under_rounding(FE_TOWARDZERO, run))
    assert all(r.tobytes() == near[0].tobytes() for r in near)
    assert all(r.tobytes() == zero[0].tobytes() for r in zero)
    assert near[0][m * m + 4] == 16777220.0 and zero[0][m * m + 4] == 16777218.0
    assert (near[0][:m * m] != zero[0][:m * m]).any()
