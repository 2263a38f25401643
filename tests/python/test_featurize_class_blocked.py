"""deruzo_featurize class-blocked first passes (one cell per item, or all classes of a
block's column at once): edge cases by table, per-block numpy references, the two passes bit
for bit across the register and in-place forms."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_ops import F, INF, NAN, SUB
from testutil import worker_counts  # noqa: F401 (fixture)

# words: p0 X, p1 rows, p2 A, p3 labels, p4 K, p5 sums, p6 counts, p7 unused, p8 weights,
# (162 only) p9 threshold slot, p10 flags
CASES = [
    ("129 two classes", [(129, 2, 0, 4, 1, 10, 2, 20, 22, 0, -1)], [(0, F(1, 2, 3, 4)), (10, F(0, 1, 0, 1))],
     [(20, F(4, 6, 2, 2))]),
    ("162 two classes", [(162, 1, 0, 4, 1, 10, 2, 20, 22, 0, -1, -1, -1)], [(0, F(1, 2, 3, 4)), (10, F(0, 1, 0, 1))],
     [(20, F(4, 6, 2, 2))]),
    ("129 label rules", [(129, 3, 0, 6, 1, 10, 3, 20, 23, 0, -1)],
     [(0, F(1, 2, 4, 8, 16, 32)), (10, F(2.9, -0.5, -1, NAN, INF, 3))], [(20, F(2, 0, 1, 1, 0, 1))]),
    ("162 label rules", [(162, 1, 0, 6, 1, 10, 3, 20, 23, 0, -1, -1, 30)],
     [(0, F(1, 2, 4, 8, 16, 32)), (10, F(2.9, -0.5, -1, NAN, INF, 3))], [(20, F(2, 0, 1, 1, 0, 1)), (30, F(0))]),
    ("129 NaN value, counted row", [(129, 1, 0, 2, 1, 10, 1, 20, 21, 0, -1)], [(0, F(1, NAN)), (10, F(0, 0))],
     [(20, F(NAN, 2))]),
    ("129 weights", [(129, 1, 0, 3, 1, 10, 1, 20, 21, 0, 30)], [(0, F(1, 2, 3)), (10, F(0, 0, 0)), (30, F(2, 2, 2))],
     [(20, F(12, 6))]),
    ("162 weights", [(162, 1, 0, 3, 1, 10, 1, 20, 21, 0, 30, -1, -1)], [(0, F(1, 2, 3)), (10, F(0, 0, 0)), (30, F(2, 2, 2))],
     [(20, F(12, 6))]),
    ("129 NaN weight", [(129, 1, 0, 2, 1, 10, 1, 20, 21, 0, 30)], [(0, F(1, 2)), (10, F(0, 0)), (30, F(NAN, 1))],
     [(20, F(NAN, NAN))]),
    ("129 subnormal product is a signed zero", [(129, 1, 0, 1, 1, 10, 1, 20, 21, 0, 30)],
     [(0, F(-1e-20)), (10, F(0)), (30, F(1e-20))], [(20, F(0.0, 1e-20))]),
    ("162 threshold", [(162, 1, 0, 4, 1, 10, 2, 20, 22, 0, -1, 16, 30)],
     [(0, F(0.7, 0.5, -3, NAN)), (10, F(0, 0, 1, 1)), (16, F(0.5))], [(20, F(1, NAN, 2, 2)), (30, F(0))]),
    ("162 flag: -inf in no class", [(162, 1, 0, 2, 1, 10, 1, 20, 21, 0, -1, -1, 30)], [(0, F(-INF, 1)), (10, F(NAN, 0))],
     [(20, F(1, 1)), (30, F(1))]),
    ("162 flag: negative subnormal", [(162, 1, 0, 2, 1, 10, 1, 20, 21, 0, -1, -1, 30)], [(0, F(-SUB, -0.0)), (10, F(0, 0))],
     [(20, F(0, 2)), (30, F(0))]),
    ("162 empty block", [(162, 2, 0, 1, 1, 10, 1, 20, 22, 0, -1, -1, 30)], [(0, F(5)), (10, F(0))],
     [(20, F(5, 0, 1, 0)), (30, F(0, 0))]),
    ("162 K = 0 writes the flag only", [(162, 1, 0, 2, 1, 10, 0, 20, 22, 0, -1, -1, 30)], [(0, F(-1, 2)), (10, F(0, 0))],
     [(30, F(1))]),
    ("162 K = 9 in place", [(162, 1, 0, 2, 1, 10, 9, 20, 40, 0, -1, -1, -1)], [(0, F(3, 4)), (10, F(8, 8.5))],
     [(20, F(0, 0, 0, 0, 0, 0, 0, 0, 7)), (40, F(0, 0, 0, 0, 0, 0, 0, 0, 2))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_op_edge_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


@pytest.mark.parametrize("k", [1, 8, 9, 40])
@pytest.mark.parametrize("weighted", [False, True])
def test_both_passes_against_per_block_bincount(k, weighted, monkeypatch):
    rng = np.random.default_rng(k + 100 * weighted)
    rows, A = 5000, 3
    nb = -(-rows // 2048)
    X = rng.standard_normal((rows, A)).astype(np.float32)
    X[rng.random((rows, A)) < 0.001] = np.nan
    y = rng.uniform(-1.5, k + 1, rows).astype(np.float32)
    y[rng.random(rows) < 0.02] = np.nan
    w = rng.uniform(0, 2, rows).astype(np.float32)
    lab, wb = X.size, X.size + rows
    P = nb * k * A
    s1, c1, s2, c2 = (wb + rows + m * P for m in range(4))
    flags = s1 + 4 * P
    wword = wb if weighted else -1
    prog = (Program().op(129, nb * k * A, 0, rows, A, lab, k, s1, c1, 0, wword)
            .op(162, nb * A, 0, rows, A, lab, k, s2, c2, 0, wword, -1, flags))
    a = run_arena(monkeypatch, flags + nb * A, [(0, X), (lab, y), (wb, w)], prog)
    assert a[s1:s1 + 2 * P].tobytes() == a[s2:s2 + 2 * P].tobytes()
    g = np.trunc(np.nan_to_num(y, nan=-5)).astype(int)
    g = np.where((g >= 0) & (g < k), g, k)
    ww = w.astype(np.float64) if weighted else np.ones(rows)
    sums = a[s1:s1 + P].reshape(nb, k, A)
    counts = a[c1:c1 + P].reshape(nb, k, A)
    for b in range(nb):
        sl = slice(2048 * b, 2048 * (b + 1))
        tot = np.bincount(g[sl], ww[sl], k + 1)[:k]
        for j in range(A):
            if weighted:
                np.testing.assert_allclose(counts[b, :, j], tot, rtol=1e-5)
            else:
                assert counts[b, :, j].tolist() == tot.tolist()
            ref = np.bincount(g[sl], ww[sl] * X[sl, j].astype(np.float64), k + 1)[:k]
            np.testing.assert_allclose(sums[b, :, j], ref, rtol=1e-4, atol=1e-3)
    flag_ref = [[bool((X[2048 * b:2048 * (b + 1), j] < 0).any()) for j in range(A)] for b in range(nb)]
    assert a[flags:flags + nb * A].reshape(nb, A).astype(bool).tolist() == flag_ref


def test_threshold_pass_against_numpy(monkeypatch):
    rng = np.random.default_rng(3)
    rows, A, k = 3000, 2, 3
    X = rng.standard_normal((rows, A)).astype(np.float32)
    y = rng.integers(0, k, rows).astype(np.float32)
    lab, t = X.size, X.size + rows
    s, c, f = t + 1, t + 1 + 2 * k * A, t + 1 + 4 * k * A
    prog = Program().op(162, 2 * A, 0, rows, A, lab, k, s, c, 0, -1, t, f)
    a = run_arena(monkeypatch, f + 2 * A, [(0, X), (lab, y), (t, F(0.25))], prog)
    B = (X > np.float32(0.25)).astype(np.float64)
    for b in range(2):
        sl = slice(2048 * b, 2048 * (b + 1))
        for j in range(A):
            ref = np.bincount(y[sl].astype(int), B[sl, j], k)
            assert a[s + b * k * A + j:s + (b + 1) * k * A:A].tolist() == ref.tolist()
    assert (a[f:f + 2 * A] == 0).all()
