"""deruzo_featurize linear discriminant stages: the chain (priors, weights, Gram, eigen,
stage 2, eigen, stage 3) against a float64 SVD formulation, intercepts and ratios, the
documented edge cases by table, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_ops import F, INF, NAN
from testutil import worker_counts  # noqa: F401 (fixture)


class Arena:
    def __init__(self):
        self.size, self.inputs = 0, []

    def take(self, n, value=None):
        at = self.size
        self.size += int(n)
        if value is not None:
            self.inputs.append((at, np.asarray(value, np.float32)))
        return at


def lda64(X, y, K, tol=1e-4):
    """The SVD formulation in float64: within-class whitening, then the class centres."""
    N, D = X.shape
    X = X.astype(np.float64)
    means = np.array([X[y == k].mean(0) for k in range(K)])
    prior = np.array([np.mean(y == k) for k in range(K)])
    xbar = prior @ means
    Xc = X - means[y]
    std = Xc.std(0)
    std[std == 0] = 1
    _, S, Vt = np.linalg.svd(Xc / std * np.sqrt(1 / (N - K)), full_matrices=False)
    rank = int(np.sum(S > tol))
    sc = (Vt[:rank] / std).T / S[:rank]
    Z = (np.sqrt(N * prior / (K - 1)) * (means - xbar).T).T @ sc
    _, S2, Vt2 = np.linalg.svd(Z, full_matrices=False)
    rank2 = int(np.sum(S2 > tol * S2[0]))
    sc = sc @ Vt2.T[:, :rank2]
    P = (means - xbar) @ sc
    W = P @ sc.T
    b = -0.5 * np.sum(P ** 2, 1) + np.log(prior) - xbar @ W.T
    ratios = np.zeros(D)
    ratios[:len(S2)] = S2 ** 2 / np.sum(S2 ** 2)
    return W, b, ratios, rank, rank2, means, prior


@pytest.mark.parametrize("D,K", [(5, 3), (4, 2)])
def test_lda_chain_against_float64(D, K, monkeypatch):
    rng = np.random.default_rng(D * 10 + K)
    N = 3000
    y = rng.integers(0, K, N)
    centres = rng.standard_normal((K, D)) * 4
    X = (centres[y] + rng.standard_normal((N, D)) * (1 + np.arange(D) * 0.3)).astype(np.float32)
    W64, b64, r64, rank, rank2, means, prior = lda64(X, y, K)
    counts = np.array([np.sum(y == k) for k in range(K)], np.float32)
    m32 = means.astype(np.float32)
    Xc = (X - m32[y]).astype(np.float32)
    var = Xc.astype(np.float64).var(0).astype(np.float32)
    A = Arena()
    CNT, MU, VAR = A.take(K, counts), A.take(K * D, m32), A.take(D, var)
    PRI, XB, SD, WT = A.take(K), A.take(D), A.take(D), A.take(D)
    prep = Program().op(36, 1, CNT, MU, K, D, N, PRI, XB, 0, 0).op(37, D, VAR, 0, N - K, 0, SD, WT)
    first = run_arena(monkeypatch, A.size, A.inputs, prep)
    w = first[WT:WT + D]
    XW = A.take(N * D, (Xc * w).astype(np.float32))
    G, E1, V1, TOL = A.take(D * D), A.take(D), A.take(D * D), A.take(3, [1e-4, -1, -1])
    S1, M, Z = A.take(D * D), A.take(D * D), A.take(K * D)
    E2, V2, S, W, B, R, P = A.take(D), A.take(D * D), A.take(D * D), A.take(K * D), A.take(K), A.take(D), A.take(K * D)
    prog = (Program().op(36, 1, CNT, MU, K, D, N, PRI, XB, 0, 0).op(37, D, VAR, 0, N - K, 0, SD, WT)
            .op(13, D * D, XW, 1, D, XW, D, 1, G, D, N, -1, -1)
            .op(18, 1, G, D, D * D, E1, V1, 0)
            .op(38, 1, E1, V1, SD, MU, XB, PRI, K, D, N, TOL, S1, M, Z)
            .op(18, 1, M, D, D * D, E2, V2, 0)
            .op(39, 1, E2, V2, S1, MU, XB, PRI, K, D, TOL, S, W, B, R, P))
    out = run_arena(monkeypatch, A.size, A.inputs, prog)
    assert out[TOL + 1] == rank and out[TOL + 2] == rank2
    scale = np.abs(W64).max()
    assert np.max(np.abs(out[W:W + K * D].reshape(K, D) - W64)) <= 1e-4 * scale
    assert out[B:B + K] == pytest.approx(b64, rel=1e-4, abs=1e-4 * np.abs(b64).max())
    assert out[R:R + D] == pytest.approx(r64, abs=1e-5)
    assert out[PRI:PRI + K] == pytest.approx(prior, rel=1e-6)


D2 = np.array([3.0], np.float64)
CASES = [
    # op 36: p0 counts, p1 means, p2 K, p3 D, p4 N, p5 priors, p6 xbar, p7 mode, p8 given
    ("36 given priors normalised", [(36, 1, 0, 2, 2, 1, 0, 10, 12, 2, 4)], [(0, F(1, 1)), (2, F(2, 6)), (4, F(1, 3))],
     [(10, F(0.25, 0.75)), (12, F(5))]),
    ("36 given priors unchanged", [(36, 1, 0, 2, 2, 1, 0, 10, 12, 1, 4)], [(0, F(1, 1)), (2, F(2, 6)), (4, F(1, 3))],
     [(10, F(1, 3)), (12, F(20))]),
    ("36 no classes zeroes the mean", [(36, 1, 0, 2, 0, 2, 0, 10, 12, 0, 4)], [], [(12, F(0, 0))]),
    # op 37: p0 var, p2 N - K, p4 std, p5 weight
    ("37 zero variance gets std 1", [(37, 2, 0, 0, 4, 0, 10, 12)], [(0, F(0, 16))], [(10, F(1, 4)), (12, F(0.5, 0.125))]),
    # op 84: p0 means, p1 coef, p2 priors, p3 D, p4 out
    ("84 intercepts", [(84, 2, 0, 2, 4, 1, 10)], [(0, F(2, 4)), (2, F(1, 1)), (4, F(1, 0))], [(10, F(-1, -INF))]),
    # op 85: p0 values, p1 m, p2 out
    ("85 ratios, no clipping", [(85, 1, 0, 3, 10)], [(0, F(3, -1, 2))], [(10, F(0.75, -0.25, 0.5))]),
    # op 39 with D = 0: rank 0 and log priors as intercepts
    ("39 without features", [(39, 1, 0, 0, 0, 0, 0, 20, 2, 0, 30, 0, 0, 40, 0, 0)], [(20, F(0.5, 0.25)), (30, F(0.1))],
     [(32, F(0)), (40, F(np.log(np.float32(0.5)), np.log(np.float32(0.25))))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_lda_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)
