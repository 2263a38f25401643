"""deruzo_featurize univariate scores (ANOVA F, regression F, chi-squared): float64 numpy
references, the float32 chains bit for bit, and the degenerate cases by table."""
import numpy as np
import pytest

from featurize_ref import Program
from scores_ref import f_sf, gamma_q
from test_featurize_colstats import DNAN, assert_table_case, run_arena
from test_featurize_ops import F, INF, NAN
from testutil import worker_counts  # noqa: F401 (fixture)

FMAX = np.float32(3.4028235e38)

# (id, records, inputs, expected (offset, values)); every other slot keeps the fill.
CASES = [
    # op 63: p0 X, p1 rows, p2 stride, p3 labels, p4 k, p5 counts, p6 means, p7 F, p8 p
    ("63 rows equal their class means", [(63, 1, 0, 4, 1, 10, 2, 20, 22, 30, 31)],
     [(0, F(1, 1, 3, 3)), (10, F(0, 0, 1, 1)), (20, F(2, 2)), (22, F(1, 3))], [(30, F(INF, 0))]),
    ("63 three rows of 0.1 in classes of 1 and 2", [(63, 1, 0, 3, 1, 10, 2, 20, 22, 30, 31)],
     [(0, F(0.1, 0.1, 0.1)), (10, F(0, 1, 1)), (20, F(1, 2)), (22, F(0.1, 0.1))], [(30, F(DNAN, DNAN))]),
    ("63 seven rows of 0.1 in classes of 3 and 4", [(63, 1, 0, 7, 1, 10, 2, 20, 22, 30, 31)],
     [(0, F(*[0.1] * 7)), (10, F(0, 0, 0, 1, 1, 1, 1)), (20, F(3, 4)), (22, F(0.1, 0.1))], [(30, F(INF, 0))]),
    ("63 one class", [(63, 1, 0, 3, 1, 10, 1, 20, 22, 30, 31)],
     [(0, F(1, 2, 3)), (10, F(0, 0, 0)), (20, F(3)), (22, F(2))], [(30, F(DNAN, DNAN))]),
    ("63 no spread between classes", [(63, 1, 0, 4, 1, 10, 2, 20, 22, 30, 31)],
     [(0, F(1, 3, 1, 3)), (10, F(0, 0, 1, 1)), (20, F(2, 2)), (22, F(2, 2))], [(30, F(0, 1))]),
    ("63 counts off the row count: the grand mean divides by rows", [(63, 1, 0, 2, 1, 10, 2, 20, 22, 30, 31)],
     [(0, F(2, 4)), (10, F(0, 1)), (20, F(2, 2)), (22, F(2, 4))], [(30, F(INF, 0))]),
    ("63 NaN label makes SSW NaN", [(63, 1, 0, 3, 1, 10, 2, 20, 22, 30, 31)],
     [(0, F(1, 2, 5)), (10, F(0, 1, NAN)), (20, F(1, 1)), (22, F(1, 2))], [(30, F(INF, 0))]),
    ("63 label past k reads no mean", [(63, 1, 0, 3, 1, 10, 2, 20, 22, 30, 31)],
     [(0, F(1, 1, 1)), (10, F(0, 1, 7)), (20, F(1, 2)), (22, F(1, 1))], [(30, F(DNAN, DNAN))]),
    ("63 negative label reads no mean", [(63, 1, 0, 3, 1, 10, 2, 20, 22, 30, 31)],
     [(0, F(1, 1, 1)), (10, F(0, 1, -3)), (20, F(1, 2)), (22, F(1, 1))], [(30, F(DNAN, DNAN))]),
    # op 64: p0 X, p1 rows, p2 stride, p3 y, p4 centre, p5 F, p6 p, p7 R, p8 finite flag
    ("64 constant 2.5, finite", [(64, 1, 0, 7, 1, 10, 1, 30, 31, 32, 1)], [(0, F(*[2.5] * 7)), (10, F(*range(7)))],
     [(30, F(0, 1, 0))]),
    ("64 constant 2.5, NaN", [(64, 1, 0, 7, 1, 10, 1, 30, 31, 32, 0)], [(0, F(*[2.5] * 7)), (10, F(*range(7)))],
     [(30, F(DNAN, DNAN, DNAN))]),
    ("64 affine, finite", [(64, 1, 0, 4, 1, 10, 1, 30, 31, 32, 1)], [(0, F(1, 1, 9, 9)), (10, F(0, 0, 4, 4))],
     [(30, F(FMAX, 0, 1))]),
    ("64 affine, NaN", [(64, 1, 0, 4, 1, 10, 1, 30, 31, 32, 0)], [(0, F(1, 1, 9, 9)), (10, F(0, 0, 4, 4))],
     [(30, F(INF, 0, 1))]),
    ("64 anti-affine", [(64, 1, 0, 4, 1, 10, 1, 30, 31, 32, 0)], [(0, F(0, 0, -4, -4)), (10, F(0, 0, 4, 4))],
     [(30, F(INF, 0, -1))]),
    ("64 no correlation slot", [(64, 1, 0, 4, 1, 10, 1, 30, 31, -1, 1)], [(0, F(1, 1, 9, 9)), (10, F(0, 0, 4, 4))],
     [(30, F(FMAX, 0))]),
    ("64 uncentred zero column", [(64, 1, 0, 3, 1, 10, 0, 30, 31, 32, 1)], [(0, F(0, 0, 0)), (10, F(1, 2, 3))],
     [(30, F(0, 1, 0))]),
    ("64 NaN target gives the defaults", [(64, 1, 0, 3, 1, 10, 1, 30, 31, 32, 1)], [(0, F(1, 2, 4)), (10, F(1, NAN, 3))],
     [(30, F(0, 1, 0))]),
    # op 65: p0 observed, p1 k, p2 stride, p3 counts, p4 N, p5 statistic, p6 p
    ("65 observed equal to expected", [(65, 1, 0, 2, 1, 10, 10, 30, 31)], [(0, F(2, 2)), (10, F(5, 5))], [(30, F(0, 1))]),
    ("65 zero column", [(65, 1, 0, 2, 1, 10, 10, 30, 31)], [(0, F(0, 0)), (10, F(5, 5))], [(30, F(DNAN, DNAN))]),
    ("65 one class", [(65, 1, 0, 1, 1, 10, 10, 30, 31)], [(0, F(3)), (10, F(10))], [(30, F(0, 1))]),
    ("65 no classes", [(65, 1, 0, 0, 1, 10, 10, 30, 31)], [], [(30, F(DNAN, DNAN))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_score_edge_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


def seq_sum(v):
    """A float32 chain in index order."""
    return np.cumsum(np.asarray(v, np.float32), dtype=np.float32)[-1] if len(v) else np.float32(0)


def test_constant_tenths_under_regression():
    a = np.zeros(64, np.float32)
    a[:7] = 0.1
    a[10:17] = (0.3, 1, 0.7, 5, 2, 2.2, 9)  # centred target sums that do not cancel exactly
    for flag in (0, 1):
        Program().op(64, 1, 0, 7, 1, 10, 1, 30, 31, 32, flag).run(a)
        # F near 3e-15 on 1 and 5 degrees of freedom: p = 1 - 4e-8, the float32 below 1.
        assert 0 < a[30] < 1e-6 and a[31] == np.float32(1 - 2**-24)


def test_empty_class_adds_nothing():
    a = np.zeros(64, np.float32)
    a[:3] = (2, 2, 4)   # the empty class's total still counts in the grand total
    a[10:13] = (5, 5, 0)
    Program().op(65, 1, 0, 3, 1, 10, 10, 30, 31).run(a)
    assert a[30] == 2
    np.testing.assert_allclose(a[31], gamma_q(1.0, 1.0), rtol=1e-6)


# 37 columns: one worker takes them in op 64's column groups of 16, 16 and 5 and in one
# 37-lane pass of op 63. 16500 x 70 has 2^20 cells or more: op 63's items are whole passes,
# of 64 and 6 lanes.
@pytest.mark.parametrize("rows,cols", [(15, 5), (16, 5), (17, 5), (31, 5), (32, 5), (33, 5), (2000, 5), (40, 37),
                                       (16500, 70)])
def test_f_statistics_bit_for_bit(rows, cols, monkeypatch):
    rng = np.random.default_rng(rows)
    k = 3
    X = rng.standard_normal((rows, cols)).astype(np.float32)
    labels = (np.arange(rows) % k).astype(np.float32)
    y = (X[:, 0] * 0.5 + rng.standard_normal(rows)).astype(np.float32)
    lab, cnt, means, yo, out = X.size, X.size + rows, X.size + rows + k, X.size + rows + k + k * cols, 0
    out = yo + rows
    prog = (Program().op(16, k * cols, 0, rows, cols, lab, k, cnt, means, -1, -1)
            .op(63, cols, 0, rows, cols, lab, k, cnt, means, out, out + cols))
    for centre in (0, 1):
        prog.op(64, cols, 0, rows, cols, yo, centre, out + (2 + 3 * centre) * cols, out + (3 + 3 * centre) * cols,
                out + (4 + 3 * centre) * cols, 0)
    a = run_arena(monkeypatch, out + 8 * cols, [(0, X), (lab, labels), (yo, y)], prog)
    c32, m32 = a[cnt:cnt + k], a[means:means + k * cols].reshape(k, cols)
    g = labels.astype(int)
    n32 = np.float32(rows)
    for c in range(cols):
        gm = seq_sum(c32 * m32[:, c]) / n32
        ssb = seq_sum(c32 * (m32[:, c] - gm) ** 2)
        ssw = seq_sum((X[:, c] - m32[g, c]) ** 2)
        want = (ssb / np.float32(k - 1)) / (ssw / np.float32(rows - k))
        assert a[out + c].view(np.uint32) == want.view(np.uint32)
        for centre in (0, 1):
            x, yy = X[:, c], y
            mx = seq_sum(x) / n32 if centre else np.float32(0)
            my = seq_sum(yy) / n32 if centre else np.float32(0)
            xc, yc = x - mx, yy - my
            sxx, syy, sxy = seq_sum(xc * xc), seq_sum(yc * yc), seq_sum(xc * yc)
            R = sxy / (np.sqrt(sxx) * np.sqrt(syy))
            r2 = R * R
            Fr = np.float32(rows - 1 - centre) * (r2 / (np.float32(1) - r2))
            base = out + (2 + 3 * centre) * cols
            assert a[base + c].view(np.uint32) == Fr.view(np.uint32)
            assert a[base + 2 * cols + c].view(np.uint32) == R.view(np.uint32)


def test_scores_against_float64(monkeypatch):
    rng = np.random.default_rng(3)
    rows, cols, k = 4000, 6, 4
    g = rng.integers(0, k, rows)
    shift = np.array([0, 0.02, 0.05, 0.1, 0.3, 1.0])
    X = (rng.standard_normal((rows, cols)) + shift[None, :] * g[:, None]).astype(np.float32)
    Xc = rng.poisson(3 + shift[None, :] * g[:, None] * 4).astype(np.float32)  # integer counts: exact class sums
    y = (X @ np.array([0, 0.01, 0.03, 0.1, 0.5, -1]) + rng.standard_normal(rows) * 2).astype(np.float32)
    labels = g.astype(np.float32)
    xc, lab = X.size, 2 * X.size
    cnt = lab + rows
    means = cnt + k
    sums = means + k * cols
    yo = sums + k * cols
    out = yo + rows
    prog = (Program().op(16, k * cols, 0, rows, cols, lab, k, cnt, means, -1, -1)
            .op(63, cols, 0, rows, cols, lab, k, cnt, means, out, out + cols)
            .op(64, cols, 0, rows, cols, yo, 1, out + 2 * cols, out + 3 * cols, out + 4 * cols, 1)
            .op(64, cols, 0, rows, cols, yo, 0, out + 5 * cols, out + 6 * cols, out + 7 * cols, 1)
            .op(16, k * cols, xc, rows, cols, lab, k, cnt, means, -1, sums)
            .op(65, cols, sums, k, cols, cnt, rows, out + 8 * cols, out + 9 * cols))
    a = run_arena(monkeypatch, out + 10 * cols, [(0, X), (xc, Xc), (lab, labels), (yo, y)], prog)
    r = a[out:].reshape(10, cols)
    X64, y64 = X.astype(np.float64), y.astype(np.float64)
    cnt64 = np.bincount(g, minlength=k).astype(np.float64)
    for c in range(cols):
        x = X64[:, c]
        m = np.bincount(g, x, k) / cnt64
        ssb = (cnt64 * (m - x.mean()) ** 2).sum()
        ssw = ((x - m[g]) ** 2).sum()
        Fa = (ssb / (k - 1)) / (ssw / (rows - k))
        np.testing.assert_allclose(r[0, c], Fa, rtol=1e-4)
        np.testing.assert_allclose(r[1, c], f_sf(k - 1, rows - k, Fa), rtol=0, atol=1e-3)
        for row, centre in ((2, True), (5, False)):
            xc_, yc = (x - x.mean(), y64 - y64.mean()) if centre else (x, y64)
            R = (xc_ * yc).sum() / np.sqrt((xc_ * xc_).sum() * (yc * yc).sum())
            dof = rows - 2 if centre else rows - 1
            Fr = R * R / (1 - R * R) * dof
            np.testing.assert_allclose(r[row, c], Fr, rtol=1e-4)
            np.testing.assert_allclose(r[row + 1, c], f_sf(1, dof, Fr), rtol=0, atol=1e-3)
            np.testing.assert_allclose(r[row + 2, c], R, rtol=1e-4)
        obs = np.bincount(g, Xc[:, c].astype(np.float64), k)
        exp = cnt64 / rows * obs.sum()
        chi = ((obs - exp) ** 2 / exp).sum()
        np.testing.assert_allclose(r[8, c], chi, rtol=1e-5)
        np.testing.assert_allclose(r[9, c], gamma_q((k - 1) / 2, chi / 2), rtol=1e-3, atol=1e-6)
    assert r[1].min() < 1e-3 < r[1].max()  # both ends of the p scale are exercised
