"""deruzo_featurize column statistics, quantile and scaling ops: edge cases by table, numpy
references, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_ops import F, INF, K, NAN, NAN2, SUB, as_bits, run_case
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

DNAN = np.array([0x7FC00000], np.uint32).view(np.float32)[0]
XNAN = np.array([0xFFC00000], np.uint32).view(np.float32)[0]  # what an invalid operation makes

# (id, records, inputs, expected (offset, values)); every other slot keeps the fill.
CASES = [
    # op 1: p0 input, p1 rows, p2 row stride, p3 block; planes count, mean, var, min, max, max |x|
    ("1 only NaN", [(1, 1, 0, 3, 1, 10)], [(0, F(NAN, NAN2, NAN))], [(10, F(0, 0, 0, 0, 0, 0))]),
    ("1 no rows", [(1, 1, 0, 0, 1, 10)], [], [(10, F(0, 0, 0, 0, 0, 0))]),
    ("1 -0 then +0 keeps the earlier", [(1, 1, 0, 2, 1, 10)], [(0, F(-0.0, 0.0))],
     [(10, F(2, 0, 0, -0.0, -0.0, 0))]),
    ("1 divides by the count", [(1, 1, 0, 2, 1, 10)], [(0, F(1, 3))], [(10, F(2, 2, 1, 1, 3, 3))]),
    ("1 one value", [(1, 1, 0, 2, 1, 10)], [(0, F(NAN, -5))], [(10, F(1, -5, 0, -5, -5, 5))]),
    ("1 strided columns, subnormal flushed", [(1, 2, 0, 2, 2, 10)], [(0, F(1, SUB, NAN, -2))],
     [(10, F(1, 2, 1, -1, 0, 1, 1, -2, 1, 0, 1, 2))]),
    ("1 opposite infinities", [(1, 1, 0, 2, 1, 10)], [(0, F(INF, -INF))], [(10, F(2, XNAN, XNAN, -INF, INF, INF))]),
    # op 2: p0 sorted, p1 length, p3 levels, p4 levels per column, p5 out, p6 counts
    ("2 interpolates both forms", [(2, 3, 0, 5, 0, 10, 3, 20, -1)], [(0, F(0, 10, 20, 30, 40)), (10, F(0.5, 0.3, 0.9))],
     [(20, F(20, 12, 36))]),
    ("2 levels outside [0, 1] and NaN", [(2, 3, 0, 5, 0, 10, 3, 20, -1)], [(0, F(0, 10, 20, 30, 40)), (10, F(2, -0.25, NAN))],
     [(20, F(40, -10, NAN))]),
    ("2 one value", [(2, 2, 0, 1, 0, 10, 2, 20, -1)], [(0, F(7)), (10, F(0.8, 0))], [(20, F(7, 7))]),
    ("2 counts from the arena", [(2, 4, 0, 4, 0, 10, 2, 20, 30)],
     [(0, F(1, 2, NAN, NAN, 5, NAN, NAN, NAN)), (10, F(1, 0.5)), (30, F(2, 1))], [(20, F(2, 1.5, 5, 5))]),
    ("2 count <= 0 or NaN gives +0", [(2, 2, 0, 2, 0, 10, 1, 20, 30)], [(0, F(1, 2, 3, 4)), (10, F(0.5)), (30, F(0, NAN))],
     [(20, F(0, 0))]),
    # op 3: p0 input, p2 columns, p3 centres, p4 scales, p5 out
    ("3 centre and scale per column", [(3, 4, 0, 0, 2, 10, 12, 20)], [(0, F(1, 5, NAN2, 9)), (10, F(1, 1, 2, 4))],
     [(20, F(0, 1, NAN2, 2))]),
    ("3 both absent flushes", [(3, 2, 0, 0, 2, -1, -1, 20)], [(0, F(SUB, 3))], [(20, F(0, 3))]),
    # op 4: given (p5 != 0) and derived (p6 low, p7 high, p8 centre in records of stride p1)
    ("4 given scales", [(4, 4, 0, 0, 0, -1, 10, 1)], [(0, F(1e-7, -2, 1.2e-6, NAN))], [(10, F(1, 1, 1.2e-6, NAN))]),
    ("4 derived from a statistics block", [(4, 2, 0, 1, 0, 20, 22, 0, 6, 8, 2)],
     [(0, F(2, 2, 5, 7, 0, 0, 1, 3, 3, 3))], [(20, F(5, 7, 2, 1))]),
    ("4 derived, centre only", [(4, 2, 0, 1, 0, 20, -1, 0, 6, 8, 2)],
     [(0, F(2, 2, 5, SUB, 0, 0, 1, 3, 3, 3))], [(20, F(5, 0))]),
    # op 62: p0 block, p1 stride, p2 out, p3 flag
    ("62 range below variance", [(62, 1, 0, 1, 10, 1)], [(0, F(0, 0, 4, 2, 3))], [(10, F(1))]),
    ("62 range above variance", [(62, 1, 0, 1, 10, 1)], [(0, F(0, 0, 4, 0, 5))], [(10, F(4))]),
    ("62 NaN range keeps variance", [(62, 1, 0, 1, 10, 1)], [(0, F(0, 0, 4, NAN, 5))], [(10, F(4))]),
    ("62 flag clear", [(62, 1, 0, 1, 10, 0)], [(0, F(0, 0, 4, 2, 3))], [(10, F(4))]),
    # op 71: p0 input, p1 rows, p2 stride, p3 out
    ("71 sums squares, NaN kept", [(71, 2, 0, 3, 2, 10)], [(0, F(1, NAN, 2, 1, SUB, 1))], [(10, F(5, NAN))]),
    ("71 no rows", [(71, 1, 0, 0, 2, 10)], [], [(10, F(0))]),
    # op 101: p0 input, p1 rows, p2 stride, p3 weights, p4 out
    ("101 unweighted, constant column exact", [(101, 2, 0, 3, 2, -1, 20)], [(0, F(1, 5, NAN, 5, 3, 5))],
     [(20, F(2, 3, 2, 5, 1, 0))]),
    ("101 constant 0.1 keeps its bits", [(101, 1, 0, 3, 1, -1, 20)], [(0, F(0.1, 0.1, 0.1))], [(20, F(3, 0.1, 0))]),
    ("101 -0 equals +0", [(101, 1, 0, 2, 1, -1, 20)], [(0, F(-0.0, 0.0))], [(20, F(2, -0.0, 0))]),
    ("101 weighted skips zero weights", [(101, 1, 0, 3, 1, 10, 20)], [(0, F(100, 1, 4)), (10, F(0, 2, 1))],
     [(20, F(3, 2, 2))]),
    ("101 zero weights in the constant test", [(101, 1, 0, 3, 1, 10, 20)], [(0, F(100, 4, 4)), (10, F(-0.0, 1, 2))],
     [(20, F(3, 4, 0))]),
    ("101 all weights zero", [(101, 1, 0, 2, 1, 10, 20)], [(0, F(1, 2)), (10, F(0, 0))], [(20, F(0, DNAN, DNAN))]),
    ("101 all NaN", [(101, 1, 0, 2, 1, -1, 20)], [(0, F(NAN2, NAN))], [(20, F(0, DNAN, DNAN))]),
    ("101 NaN weight is used", [(101, 1, 0, 2, 1, 10, 20)], [(0, F(1, 2)), (10, F(NAN, 1))], [(20, F(NAN, NAN, NAN))]),
    # op 102: p0 variances, p1 out
    ("102 roots", [(102, 6, 0, 10)], [(0, F(NAN2, 0, 4, -1, -0.0, SUB))], [(10, F(NAN2, 1, 2, DNAN, 1, 1))]),
]


def assert_table_case(records, inputs, expected, size=64):
    """Runs the records over a filled arena: the expected cells change, every other keeps its bits."""
    arena = run_case(size, records, inputs)
    want = np.full(size, np.float32(K), np.float32).view(np.uint32).copy()
    for off, vals in list(inputs) + list(expected):
        want[off:off + len(vals)] = as_bits(vals)
    assert arena.view(np.uint32).tolist() == want.tolist()


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_op_edge_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


def nan_matrix(rows, cols, seed, frac=0.05):
    rng = np.random.default_rng(seed)
    X = (rng.standard_normal((rows, cols)) * rng.uniform(0.1, 50, cols) + rng.uniform(-20, 20, cols)).astype(np.float32)
    X[rng.random((rows, cols)) < frac] = np.nan
    X[:, -1] = np.nan  # a column without values
    return X


def run_arena(monkeypatch, size, inputs, prog):
    def run():
        arena = np.zeros(size, np.float32)
        for off, vals in inputs:
            arena[off:off + vals.size] = vals.ravel()
        prog.run(arena)
        return arena

    results = results_per_worker_count(monkeypatch, run)
    for other in results[1:]:
        assert other.tobytes() == results[0].tobytes()
    return results[0]


@pytest.mark.parametrize("rows,cols", [(3000, 7), (1, 3), (50, 33)])
def test_col_stats_against_numpy(rows, cols, monkeypatch):
    X = nan_matrix(rows, cols, rows + cols)
    out = rows * cols
    st = run_arena(monkeypatch, out + 6 * cols, [(0, X)], Program().op(1, cols, 0, rows, cols, out))
    st = st[out:].reshape(6, cols)
    X64 = X.astype(np.float64)
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning):
        ref = [np.sum(~np.isnan(X), 0), np.nanmean(X64, 0), np.nanvar(X64, 0), np.nanmin(X64, 0),
               np.nanmax(X64, 0), np.nanmax(np.abs(X64), 0)]
    live = ~np.isnan(ref[1])
    for k in (0, 3, 4, 5):
        assert np.array_equal(st[k][live], ref[k][live].astype(np.float32))
    for k in (1, 2):
        np.testing.assert_allclose(st[k][live], ref[k][live], rtol=1e-5, atol=1e-6 * np.abs(ref[1][live]).max())
    assert (st[:, ~live] == 0).all()
    for c in np.flatnonzero(live):
        v = X[:, c][~np.isnan(X[:, c])]
        mean = np.float32(np.add.accumulate(v)[-1] / np.float32(v.size))
        assert st[1, c].view(np.uint32) == mean.view(np.uint32)


def test_scaler_stats_against_float64(monkeypatch):
    rows, cols = 2000, 5
    X = nan_matrix(rows, cols, 9)
    rng = np.random.default_rng(1)
    w = rng.uniform(0, 3, rows).astype(np.float32)
    w[rng.random(rows) < 0.1] = 0
    out, wb = rows * cols + rows, rows * cols
    for weights in (False, True):
        prog = Program().op(101, cols, 0, rows, cols, wb if weights else -1, out)
        st = run_arena(monkeypatch, out + 3 * cols, [(0, X), (wb, w)], prog)[out:].reshape(3, cols)
        for c in range(cols - 1):
            keep = ~np.isnan(X[:, c]) & ((w != 0) if weights else True)
            x, ww = X[keep, c].astype(np.float64), (w[keep] if weights else np.ones(keep.sum())).astype(np.float64)
            mean = np.sum(ww * x) / ww.sum()
            np.testing.assert_allclose(st[:, c], [ww.sum(), mean, np.sum(ww * (x - mean) ** 2) / ww.sum()], rtol=2e-5)
        assert as_bits(st[:, -1]).tolist() == as_bits(F(0, DNAN, DNAN)).tolist()


def test_scaling_chain_against_float64(monkeypatch):
    """Column statistics, then range scales, variance floors, roots, affine scaling and sums of squares."""
    rows, cols = 500, 6
    X = nan_matrix(rows, cols, 4)[:, :-1]
    cols -= 1
    n = rows * cols
    st, sc, ce, vp, sd, sq, lv, qo = (k * 6 * cols for k in range(1, 9))
    z, qs = 60 * cols, 60 * cols + n
    st, sc, ce, vp, sd, sq, lv, qo, z, qs = (v + n for v in (st, sc, ce, vp, sd, sq, lv, qo, z, qs))
    Xs = np.sort(X, axis=0).T.copy()  # column-major sorted, NaN last
    cnt = np.sum(~np.isnan(X), 0).astype(np.float32)
    levels = F(0, 0.25, 0.5, 0.9, 1)
    prog = (Program().op(1, cols, 0, rows, cols, st)
            .op(4, cols, st, 1, 0, ce, sc, 0, 3 * cols, 4 * cols, cols)
            .op(62, cols, st, cols, vp, 1)
            .op(102, cols, st + 2 * cols, sd)
            .op(3, n, 0, 0, cols, ce, sc, z)
            .op(71, cols, 0, rows, cols, sq)
            .op(2, cols * 5, qs, rows, 0, lv, 5, qo, qo + 5 * cols))
    a = run_arena(monkeypatch, qs + n, [(0, X), (qs, Xs), (lv, levels), (qo + 5 * cols, cnt)], prog)
    X64 = X.astype(np.float64)
    mean, var = np.nanmean(X64, 0), np.nanvar(X64, 0)
    rng_ = np.nanmax(X64, 0) - np.nanmin(X64, 0)
    np.testing.assert_allclose(a[ce:ce + cols], mean, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(a[sc:sc + cols], rng_, rtol=1e-6)
    np.testing.assert_allclose(a[vp:vp + cols], np.minimum(var, rng_), rtol=1e-5)
    np.testing.assert_allclose(a[sd:sd + cols], np.sqrt(var), rtol=1e-5)
    Z = a[z:z + n].reshape(rows, cols)
    ref = (X64 - a[ce:ce + cols]) / a[sc:sc + cols]
    assert np.array_equal(np.isnan(Z), np.isnan(X))
    np.testing.assert_allclose(Z[~np.isnan(X)], ref[~np.isnan(X)], rtol=1e-5, atol=1e-6)
    assert np.isnan(a[sq:sq + cols]).all()  # sums of squares keep NaN
    q = np.nanquantile(X64, levels.astype(np.float64), axis=0).T.ravel()
    np.testing.assert_allclose(a[qo:qo + 5 * cols], q, rtol=1e-5, atol=1e-4)


def test_sqsum_against_float64():
    X = np.random.default_rng(2).standard_normal((700, 3)).astype(np.float32)
    a = np.zeros(X.size + 3, np.float32)
    a[:X.size] = X.ravel()
    Program().op(71, 3, 0, 700, 3, X.size).run(a)
    np.testing.assert_allclose(a[X.size:], (X.astype(np.float64) ** 2).sum(0), rtol=1e-5)
