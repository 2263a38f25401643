"""deruzo_featurize blocked Gram and class scatter matrices: the element rule written out in
float32 (bit for bit), float64 references, a short last block, labels, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_lda import Arena
from test_featurize_ops import F, NAN
from testutil import worker_counts  # noqa: F401 (fixture)


def fl(v):
    """Subnormals to the zero of their sign."""
    v = np.asarray(v, np.float32)
    return np.where(np.abs(v) < np.finfo(np.float32).tiny, np.copysign(np.float32(0), v), v).astype(np.float32)


def chain_blocks(X, B, rows_of=None):
    """Per block, the unfused flushed chain in row order, in float32 (all cells at once)."""
    N, d = X.shape
    out = []
    for lo in range(0, N, B):
        acc = np.zeros((d, d), np.float32)
        for row in range(lo, min(N, lo + B)):
            x = X[row] if rows_of is None else rows_of(row)
            if x is None:
                continue
            x = fl(x)
            acc = fl(acc + fl(np.outer(x, x).astype(np.float32)))
        out.append(acc)
    return out


@pytest.mark.parametrize("N,d,B", [(300, 11, 64), (130, 3, 50), (40, 20, 7), (300, 50, 97), (150, 67, 150)])
def test_gram_bits_and_float64(N, d, B, monkeypatch):
    # d past 48 takes several row panels; a row of tiny values gives subnormal products
    # (flushed alone, adding nothing) and a subnormal entry counts as zero.
    rng = np.random.default_rng(N + d)
    X = (rng.standard_normal((N, d)) * 3).astype(np.float32)
    X[5] *= np.float32(1e-21)
    X[7, d // 2] = 1e-39
    nb = -(-N // B)
    A = Arena()
    FILLV = np.float32(-7.25)
    XS, P, G = A.take(N * d, X), A.take(nb * d * d, np.full(nb * d * d, FILLV)), A.take(d * d)
    prog = Program().op(236, nb * d * d, XS, N, d, P, 0, B).op(238, d * d, P, nb, d, G)
    out = run_arena(monkeypatch, A.size, A.inputs, prog)
    parts = chain_blocks(X, B)
    upper_mask = np.triu(np.ones((d, d), bool))
    for b, part in enumerate(parts):
        got_part = out[P + b * d * d:P + (b + 1) * d * d].reshape(d, d)
        assert got_part[upper_mask].view(np.uint32).tolist() == part[upper_mask].view(np.uint32).tolist()
        assert (got_part[~upper_mask] == FILLV).all()
    want = np.zeros((d, d), np.float32)
    for part in parts:
        want = (want + part).astype(np.float32)
    got = out[G:G + d * d].reshape(d, d)
    upper = np.triu(want) + np.triu(want, 1).T
    assert got.view(np.uint32).tolist() == upper.view(np.uint32).tolist()
    ref = X.astype(np.float64).T @ X.astype(np.float64)
    assert np.max(np.abs(got - ref)) <= 1e-5 * np.abs(ref).max()


@pytest.mark.parametrize("N,d,K,B", [(1000, 6, 3, 128), (700, 53, 4, 256)])
def test_class_scatter_bits_and_float64(N, d, K, B, monkeypatch):
    rng = np.random.default_rng(3 + d)
    X = (rng.standard_normal((N, d)) * 2 + 1).astype(np.float32)
    X[9, 1] = 1e-39
    y = rng.integers(0, K, N).astype(np.float32)
    y[:6] = [2.7, -0.5, -1, K, NAN, np.inf]
    lab = np.where(np.isfinite(y), np.trunc(np.nan_to_num(y)), -1)
    means = np.array([X[lab == k].astype(np.float64).mean(0) for k in range(K)], np.float32)
    div = np.array([np.sum(lab == k) - 1 for k in range(K)], np.float32)
    nb = -(-N // B)
    A = Arena()
    XS, LB, MU, DV = A.take(N * d, X), A.take(N, y), A.take(K * d, means), A.take(K, div)
    FILLV = np.float32(3.5)
    P, S = A.take(nb * K * d * d, np.full(nb * K * d * d, FILLV)), A.take(K * d * d)
    prog = Program().op(239, nb * d * d, XS, N, d, LB, K, MU, P, 0, B).op(240, K * d * d, P, nb, K, d, DV, S)
    out = run_arena(monkeypatch, A.size, A.inputs, prog)
    upper_mask = np.triu(np.ones((d, d), bool))
    for k in range(K):
        centred = lambda row: fl(fl(X[row]) - fl(means[k])) if lab[row] == k else None  # noqa: E731
        for b, part in enumerate(chain_blocks(X, B, centred)):
            at = P + (b * K + k) * d * d
            got_part = out[at:at + d * d].reshape(d, d)
            assert got_part[upper_mask].view(np.uint32).tolist() == part[upper_mask].view(np.uint32).tolist()
            assert (got_part[~upper_mask] == FILLV).all()
    for k in range(K):
        Z = X[lab == k].astype(np.float64) - means[k]
        ref = Z.T @ Z / div[k]
        got = out[S + k * d * d:S + (k + 1) * d * d].reshape(d, d)
        assert np.max(np.abs(got - ref)) <= 1e-5 * np.abs(ref).max()
        assert (got == got.T).all()


CASES = [
    # op 236: p0 X, p1 N, p2 d, p3 partials, p5 B; lower cells keep the fill
    ("236 -0 terms give +0, lower cell untouched", [(236, 4, 0, 2, 2, 10, 0, 2)], [(0, F(-0.0, 1, 0.0, 2))],
     [(10, F(0.0)), (11, F(0.0)), (13, F(5))]),
    ("236 empty block", [(236, 4, 0, 0, 2, 10, 0, 2)], [], [(10, F(0.0, 0.0)), (13, F(0.0))]),
    # op 238 with nb = 0
    ("238 no blocks", [(238, 4, 0, 0, 2, 10)], [], [(10, F(0, 0, 0, 0))]),
    # op 240 with nb = 0: 0 / w
    ("240 no blocks", [(240, 1, 0, 0, 1, 1, 5, 10)], [(5, F(2))], [(10, F(0))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_gram_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)
