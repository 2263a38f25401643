"""deruzo_featurize blocked column statistics (2048-row block partials, fold, squared
deviations, variance): edge cases by table, against numpy and against the per-column op."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, nan_matrix, run_arena
from test_featurize_ops import F, NAN, NAN2, SUB
from testutil import worker_counts  # noqa: F401 (fixture)

# (id, records, inputs, expected (offset, values)); every other slot keeps the fill.
CASES = [
    # op 124: p0 matrix, p1 rows, p2 A, p3 partials, p4 nb; planes count, sum, min, max, max |x|
    ("124 empty second block", [(124, 2, 0, 2, 1, 10, 2)], [(0, F(1, 3))],
     [(10, F(2, 0, 4, 0, 1, 0, 3, 0, 3, 0))]),
    ("124 negative subnormal", [(124, 1, 0, 1, 1, 10, 1)], [(0, F(-SUB))], [(10, F(1, 0, -0.0, -0.0, 0))]),
    ("124 +0 then -0 keeps +0", [(124, 1, 0, 2, 1, 10, 1)], [(0, F(0.0, -0.0))], [(10, F(2, 0, 0, 0, 0))]),
    ("124 only NaN", [(124, 1, 0, 2, 1, 10, 1)], [(0, F(NAN, NAN2))], [(10, F(0, 0, 0, 0, 0))]),
    ("124 two columns", [(124, 2, 0, 2, 2, 10, 1)], [(0, F(1, NAN, -2, 5))],
     [(10, F(2, 1, -1, 5, -2, 5, 1, 5, 2, 5))]),
    # op 125: p0 partials, p1 nb, p2 A, p3 statistics block (plane 2 left alone)
    ("125 skips the extremes of an empty block", [(125, 1, 0, 3, 1, 20)],
     [(0, F(1, 0, 2, -4, 0, 10, -4, 99, -0.0, -4, 99, 5, 4, 99, 5))], [(20, F(3, 2)), (23, F(-4, 5, 5))]),
    ("125 first of equal extremes across blocks", [(125, 1, 0, 2, 1, 20)],
     [(0, F(1, 1, 0, 0, 0.0, -0.0, -0.0, 0.0, 0, 0))], [(20, F(2, 0)), (23, F(0.0, -0.0, 0))]),
    ("125 nb = 0", [(125, 1, 0, 0, 1, 20)], [], [(20, F(0, 0)), (23, F(0, 0, 0))]),
    # op 126: p0 matrix, p1 rows, p2 A, p3 statistics block, p4 squared-deviation cells
    ("126 sums squared deviations", [(126, 1, 0, 3, 1, 10, 20)], [(0, F(1, NAN, 3)), (10, F(2, 2))], [(20, F(2))]),
    ("126 subnormal count", [(126, 1, 0, 3, 1, 10, 20)], [(0, F(1, NAN, 3)), (10, F(SUB, 2))], [(20, F(0))]),
    ("126 NaN count", [(126, 1, 0, 3, 1, 10, 20)], [(0, F(1, NAN, 3)), (10, F(NAN, 2))], [(20, F(0))]),
    ("126 empty block", [(126, 2, 0, 3, 1, 10, 20)], [(0, F(1, NAN, 3)), (10, F(2, 2))], [(20, F(2, 0))]),
    # op 127: p0 squared-deviation cells, p1 nb, p2 A, p3 statistics block
    ("127 variance", [(127, 1, 0, 2, 1, 10)], [(0, F(3, 5)), (10, F(2))], [(12, F(4))]),
    ("127 NaN cell is added", [(127, 1, 0, 2, 1, 10)], [(0, F(3, NAN)), (10, F(2))], [(12, F(NAN))]),
    ("127 nb = 0, positive count", [(127, 1, 0, 0, 1, 10)], [(10, F(2))], [(12, F(0))]),
    ("127 subnormal count", [(127, 1, 0, 1, 1, 10)], [(0, F(3)), (10, F(SUB))], [(12, F(0))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_op_edge_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


def blocked_program(rows, A, x0, part, st, sq):
    nb = -(-rows // 2048)
    return (Program().op(124, nb * A, x0, rows, A, part, nb)
            .op(125, A, part, nb, A, st)
            .op(126, nb * A, x0, rows, A, st, sq)
            .op(127, A, sq, nb, A, st))


@pytest.mark.parametrize("rows,A", [(1, 3), (2048, 5), (2049, 4), (4097, 3), (9000, 17)])
def test_blocked_chain_against_numpy_and_op_1(rows, A, monkeypatch):
    X = nan_matrix(rows, A, rows * A)
    X[:3, 0] = [1e-41, -1e-42, np.float32(2.5)] if rows >= 3 else X[:3, 0]
    nb = -(-rows // 2048)
    st, one, part = X.size, X.size + 6 * A, X.size + 12 * A
    sq = part + 5 * nb * A
    prog = blocked_program(rows, A, 0, part, st, sq).op(1, A, 0, rows, A, one)
    a = run_arena(monkeypatch, sq + nb * A, [(0, X)], prog)
    got, ref1 = a[st:st + 6 * A].reshape(6, A), a[one:one + 6 * A].reshape(6, A)
    Xf = np.where(np.abs(X) < np.finfo(np.float32).tiny, np.float32(0), X).astype(np.float64)
    live = ~np.isnan(Xf).all(0)
    with np.errstate(all="ignore"):
        ref = [np.sum(~np.isnan(X), 0), np.nanmean(Xf[:, live], 0), np.nanvar(Xf[:, live], 0),
               np.nanmin(Xf[:, live], 0), np.nanmax(Xf[:, live], 0), np.nanmax(np.abs(Xf[:, live]), 0)]
    assert np.array_equal(got[0], ref[0].astype(np.float32))
    for k in (3, 4, 5):
        assert np.array_equal(got[k][live], ref[k].astype(np.float32))
    for k in (1, 2):
        np.testing.assert_allclose(got[k][live], ref[k], rtol=1e-5, atol=1e-6 * np.abs(ref[1]).max())
    assert (got[:, ~live] == 0).all()
    if rows <= 2048:
        assert got.tobytes() == ref1.tobytes()
