"""deruzo_featurize class statistics, centring, matrix product and softmax ops: edge cases
by table, numpy float64 references, the product bit for bit against a float32 chain."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import DNAN, assert_table_case, run_arena
from test_featurize_ops import F, INF, NAN
from testutil import worker_counts  # noqa: F401 (fixture)

LN2 = np.float32(0.6931472)

# (id, records, inputs, expected (offset, values)); every other slot keeps the fill.
CASES = [
    # op 16: p0 X, p1 rows, p2 columns, p3 labels, p5 counts, p6 means, p7 variances, p8 sums
    ("16 label rules, absent class", [(16, 3, 0, 4, 1, 10, 3, 20, 23, 26, 29)], [(0, F(1, 5, 3, 9)), (10, F(2.9, NAN, 2, -0.5))],
     [(20, F(1, 0, 2)), (23, F(9, 0, 2)), (26, F(0, 0, 1)), (29, F(9, 0, 4))]),
    ("16 no variance word", [(16, 3, 0, 4, 1, 10, 3, 20, 23, -1, 29)], [(0, F(1, 5, 3, 9)), (10, F(2.9, NAN, 2, -0.5))],
     [(20, F(1, 0, 2)), (23, F(9, 0, 2)), (29, F(9, 0, 4))]),
    ("16 count from column 0 only", [(16, 2, 0, 2, 2, 10, 1, 20, 23, 26, 29)], [(0, F(1, 10, 3, 30)), (10, F(0, 0))],
     [(20, F(2)), (23, F(2, 20)), (26, F(1, 100)), (29, F(4, 40))]),
    ("16 NaN value kept", [(16, 1, 0, 2, 1, 10, 1, 20, 21, 22, 23)], [(0, F(1, NAN)), (10, F(0, 0))],
     [(20, F(2, NAN, NAN, NAN))]),
    ("16 label +inf in no class", [(16, 1, 0, 2, 1, 10, 1, 20, 21, 22, 23)], [(0, F(1, 7)), (10, F(INF, 0))],
     [(20, F(1, 7, 0, 7))]),
    # op 86: as 16, p9 weights
    ("86 weighted, zero weight changes nothing", [(86, 1, 0, 3, 1, 10, 0, 20, 21, 22, 23, 30)],
     [(0, F(0, 4, 100)), (10, F(0, 0, 0)), (30, F(1, 3, 0))], [(20, F(4, 3, 3, 12))]),
    ("86 weights summing to 0", [(86, 1, 0, 2, 1, 10, 0, 20, 21, 22, 23, 30)], [(0, F(2, 5)), (10, F(0, 0)), (30, F(1, -1))],
     [(20, F(0, 0, 0, -3))]),
    ("86 empty class", [(86, 2, 0, 2, 1, 10, 0, 20, 22, 24, 26, 30)], [(0, F(2, 5)), (10, F(0, 0)), (30, F(1, 1))],
     [(20, F(2, 0, 3.5, 0, 2.25, 0, 7, 0))]),
    # op 17: p0 X, p2 columns, p3 means, p4 row codes, p5 factors, p6 out
    ("17 by row class", [(17, 4, 0, 0, 2, 10, 20, -1, 30)], [(0, F(5, 7, 9, 11)), (10, F(1, 2, 3, 4)), (20, F(1, 0))],
     [(30, F(2, 3, 8, 9))]),
    ("17 without codes", [(17, 4, 0, 0, 2, 10, -1, -1, 30)], [(0, F(5, 7, 9, 11)), (10, F(1, 2, 3, 4))], [(30, F(4, 5, 8, 9))]),
    ("17 column factors", [(17, 4, 0, 0, 2, 10, -1, 22, 30)], [(0, F(5, 7, 9, 11)), (10, F(1, 2, 3, 4)), (22, F(2, 0.5))],
     [(30, F(8, 2.5, 16, 4.5))]),
    ("17 NaN or negative code reads nothing", [(17, 6, 0, 0, 2, 10, 20, -1, 30)],
     [(0, F(5, 7, 9, 11, 1, 1)), (10, F(1, 2, 3, 4)), (20, F(NAN, -0.5, -1))], [(30, F(DNAN, DNAN, 8, 9, DNAN, DNAN))]),
    # op 13: p0 A, p1 A row stride, p2 A inner stride, p3 B, p4 B inner stride, p5 B column stride, p6 out,
    # p7 out columns, p8 inner length, p9 bias, p10 scale cell
    ("13 scale then bias", [(13, 4, 0, 3, 1, 10, 2, 1, 20, 2, 3, 30, 32)],
     [(0, F(1, 2, 3, 4, 5, 6)), (10, F(1, 0, 0, 1, 1, 1)), (30, F(100, 200, 2))], [(20, F(108, 210, 120, 222))]),
    ("13 plain", [(13, 4, 0, 3, 1, 10, 2, 1, 20, 2, 3, -1, -1)], [(0, F(1, 2, 3, 4, 5, 6)), (10, F(1, 0, 0, 1, 1, 1))],
     [(20, F(4, 5, 10, 11))]),
    ("13 empty inner gives the bias", [(13, 2, 0, 3, 1, 10, 2, 1, 20, 2, 0, 30, -1)], [(30, F(100, 200))], [(20, F(100, 200))]),
    ("13 empty inner, no bias", [(13, 2, 0, 3, 1, 10, 2, 1, 20, 2, 0, -1, -1)], [], [(20, F(0, 0))]),
    # op 14: p0 input, p2 row length, p3 log-probabilities, p4 probabilities (offsets within the row block)
    ("14 even row", [(14, 1, 0, 0, 2, 10, 20)], [(0, F(0, 0))], [(10, F(-LN2, -LN2)), (20, F(0.5, 0.5))]),
    ("14 -inf row is uniform", [(14, 1, 0, 0, 3, 10, 20)], [(0, F(-INF, -INF, -INF))],
     [(10, F(-1.0986123, -1.0986123, -1.0986123)), (20, F(1 / 3, 1 / 3, 1 / 3))]),
    ("14 -inf entry", [(14, 1, 0, 0, 2, -1, 20)], [(0, F(-INF, 0))], [(20, F(0, 1))]),
    ("14 -inf then NaN is uniform", [(14, 1, 0, 0, 2, 10, -1)], [(0, F(-INF, NAN))], [(10, F(-LN2, -LN2))]),
    ("14 two rows", [(14, 2, 0, 0, 2, 10, 20)], [(0, F(0, 0, -INF, 5))], [(10, F(-LN2, -LN2, -INF, 0)), (20, F(0.5, 0.5, 0, 1))]),
    ("14 empty row", [(14, 2, 0, 0, 0, 10, 20)], [], []),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_op_edge_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


@pytest.mark.parametrize("row", [F(1, NAN), F(NAN, 1), F(INF, 0), F(NAN, -INF)])
def test_softmax_nan_rows(row):
    a = np.zeros(8, np.float32)
    a[:2] = row
    Program().op(14, 1, 0, 0, 2, 2, 4).run(a)
    assert np.isnan(a[2:6]).all()


def test_class_stats_against_bincount(monkeypatch):
    rng = np.random.default_rng(5)
    rows, cols, k = 3000, 4, 5
    X = (rng.standard_normal((rows, cols)) * 3 + 1).astype(np.float32)
    y = rng.integers(0, k - 1, rows).astype(np.float32) + rng.choice(F(0, 0.7), rows)  # class k - 1 empty
    y[rng.random(rows) < 0.05] = np.nan
    w = rng.uniform(0, 2, rows).astype(np.float32)
    lab, wb = X.size, X.size + rows
    o = wb + rows
    n = k * cols
    prog = (Program().op(16, n, 0, rows, cols, lab, k, o, o + k, o + k + n, o + k + 2 * n)
            .op(86, n, 0, rows, cols, lab, 0, o + k + 3 * n, o + 2 * k + 3 * n, o + 2 * k + 4 * n, o + 2 * k + 5 * n, wb))
    a = run_arena(monkeypatch, o + 2 * k + 6 * n, [(0, X), (lab, y), (wb, w)], prog)
    g = np.where(np.isnan(y), k, np.trunc(np.nan_to_num(y))).astype(int)
    X64 = X.astype(np.float64)
    for weighted, base in ((False, o), (True, o + k + 3 * n)):
        ww = w.astype(np.float64) if weighted else np.ones(rows)
        tot = np.bincount(g, ww, k + 1)[:k]
        cnt, mean, var, s = a[base:base + k], *a[base + k:base + k + 3 * n].reshape(3, k, cols)
        if weighted:
            np.testing.assert_allclose(cnt, tot, rtol=1e-5)
        else:
            assert cnt.tolist() == tot.tolist()
        for c in range(cols):
            sums = np.bincount(g, ww * X64[:, c], k + 1)[:k]
            m = np.divide(sums, tot, out=np.zeros(k), where=tot > 0)
            v = np.bincount(g, ww * (X64[:, c] - m[np.minimum(g, k - 1)]) ** 2, k + 1)[:k]
            v = np.divide(v, tot, out=np.zeros(k), where=tot > 0)
            np.testing.assert_allclose(s[:, c], sums, rtol=1e-4, atol=1e-2)
            np.testing.assert_allclose(mean[:, c], m, rtol=1e-4, atol=1e-5)
            np.testing.assert_allclose(var[:, c], v, rtol=1e-4)
        assert (a[base + k - 1] == 0) and (mean[k - 1] == 0).all() and (var[k - 1] == 0).all()


def test_matmul_softmax_and_centring_against_numpy(monkeypatch):
    rng = np.random.default_rng(11)
    m, inner, ncol = 37, 50, 6
    A = rng.standard_normal((m, inner)).astype(np.float32)
    B = rng.standard_normal((inner, ncol)).astype(np.float32)
    bias = rng.standard_normal(ncol).astype(np.float32)
    b0, bb, o = A.size, A.size + B.size, A.size + B.size + ncol
    lp, pr, means, codes, cen = o + m * ncol, o + 2 * m * ncol, o + 3 * m * ncol, o + 3 * m * ncol + 3 * ncol, o + 3 * m * ncol + 3 * ncol + m
    M = rng.standard_normal((3, ncol)).astype(np.float32)
    cls = rng.integers(0, 3, m).astype(np.float32)
    prog = (Program().op(13, m * ncol, 0, inner, 1, b0, ncol, 1, o, ncol, inner, bb, -1)
            .op(14, m, o, 0, ncol, lp, pr)
            .op(17, m * ncol, o, 0, ncol, means, codes, -1, cen))
    a = run_arena(monkeypatch, cen + m * ncol, [(0, A), (b0, B), (bb, bias), (means, M), (codes, cls)], prog)
    C = a[o:o + m * ncol].reshape(m, ncol)
    acc = np.zeros((m, ncol), np.float32)
    for t in range(inner):
        acc = acc + A[:, t, None] * B[None, t, :]
    assert C.tobytes() == (acc + bias).tobytes()
    np.testing.assert_allclose(C, A.astype(np.float64) @ B + bias, rtol=1e-4, atol=1e-4)
    C64 = C.astype(np.float64)
    ref_lp = C64 - C64.max(1, keepdims=True)
    ref_lp -= np.log(np.exp(ref_lp).sum(1, keepdims=True))
    np.testing.assert_allclose(a[lp:lp + m * ncol].reshape(m, ncol), ref_lp, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(a[pr:pr + m * ncol].reshape(m, ncol), np.exp(ref_lp), rtol=1e-5, atol=1e-6)
    assert a[cen:cen + m * ncol].reshape(m, ncol).tobytes() == (C - M[cls.astype(int)]).tobytes()
