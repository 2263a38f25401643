"""deruzo_featurize quadratic discriminant ops, covariance shrinkage, pooling and symmetric
matrix functions: the two covariance forms bit for bit, decisions against float64 numpy,
the documented edge cases by table, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_lda import Arena
from test_featurize_ops import F, NAN
from testutil import worker_counts  # noqa: F401 (fixture)


def classes(N, D, K, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, K, N)
    centres = rng.standard_normal((K, D)) * 3
    mix = rng.standard_normal((K, D, D)) * (0.6 / np.sqrt(D)) + np.eye(D)   # well conditioned
    X = (centres[y] + np.einsum("nd,nde->ne", rng.standard_normal((N, D)), mix[y])).astype(np.float32)
    means = np.array([X[y == k].astype(np.float64).mean(0) for k in range(K)], np.float32)
    counts = np.array([np.sum(y == k) for k in range(K)], np.float32)
    return X, y.astype(np.float32), means, counts


def fl(v):
    """Subnormals to the zero of their sign."""
    v = np.asarray(v, np.float32)
    return np.where(np.abs(v) < np.finfo(np.float32).tiny, np.copysign(np.float32(0), v), v).astype(np.float32)


# The host rows run the columns in eight-lane registers: D = 7 and 17 end in a part register,
# 64 fills eight; subnormal entries and a row of tiny differences take the flushes.
@pytest.mark.parametrize("D", [7, 17, 64])
def test_covariance_forms_bit_identical(D, monkeypatch):
    N, K = 900, 3
    X, y, means, counts = classes(N, D, K, D)
    y[:4] = [-0.5, 1.9, np.nan, K]
    X[5, ::2] = np.float32(3e-39)
    # The last column of class 0 lies just above its mean near the smallest normal: those
    # differences are subnormal and count as zero even against a large first column.
    X[:, 0] *= np.float32(1e6)
    means[:, 0] *= np.float32(1e6)
    X[np.trunc(y) == 0, -1], means[0, -1] = np.float32(2e-38), np.float32(1.5e-38)
    A = Arena()
    XS, LB, MU, DV = A.take(N * D, X), A.take(N, y), A.take(K * D, means), A.take(K, counts - 1)
    C1, C2 = A.take(K * D * D), A.take(K * D * D)
    prog = (Program().op(40, K * D * D, XS, N, D, LB, MU, DV, C1)
            .op(40, K * D * D - 1, XS, N, D, LB, MU, DV, C2))
    out = run_arena(monkeypatch, A.size, A.inputs, prog)
    c1, c2 = out[C1:C1 + K * D * D], out[C2:C2 + K * D * D]
    assert c1[:-1].view(np.uint32).tolist() == c2[:-1].view(np.uint32).tolist()
    lab = np.trunc(y)
    for k in range(K):
        Z = X[lab == k].astype(np.float64) - means[k]
        Z[np.abs(Z) < np.finfo(np.float32).tiny] = 0
        want = Z.T @ Z / (counts[k] - 1)
        assert c1[k * D * D:(k + 1) * D * D].reshape(D, D) == pytest.approx(want, rel=1e-4, abs=1e-5 * np.abs(want).max())


@pytest.mark.parametrize("D,reg", [(64, 0.0), (65, 0.0), (6, 0.3)])
def test_qda_decisions_against_float64(D, reg, monkeypatch):
    N, K, R = 4000 if D > 10 else 600, 2, 50
    X, y, means, counts = classes(N, D, K, D)
    Q = np.random.default_rng(9).standard_normal((R, D)).astype(np.float32) * 2
    A = Arena()
    XS, LB, MU, DV, CNT = A.take(N * D, X), A.take(N, y), A.take(K * D, means), A.take(K, counts - 1), A.take(K, counts)
    COV, E, V, REG = A.take(K * D * D), A.take(K * D), A.take(K * D * D), A.take(1, [reg])
    WH, CON, SC, QS, DEC = A.take(K * D * D), A.take(K), A.take(K * D), A.take(R * D, Q), A.take(R * K)
    prog = (Program().op(40, K * D * D, XS, N, D, LB, MU, DV, COV)
            .op(18, K, COV, D, D * D, E, V, 0)
            .op(41, K, E, V, 0, D, REG, CNT, N, WH, CON, SC, 0, 0)
            .op(42, R * K, QS, 0, D, MU, WH, CON, K, DEC))
    out = run_arena(monkeypatch, A.size, A.inputs, prog)
    dec = out[DEC:DEC + R * K].reshape(R, K)
    for k in range(K):
        Z = X[y == k].astype(np.float64) - means[k]
        cov = Z.T @ Z / (counts[k] - 1)
        lam, vec = np.linalg.eigh(cov)
        s = reg + (1 - reg) * np.maximum(lam, 0)
        s = np.maximum(s, s.max() * 2.0 ** -23)
        z = (Q.astype(np.float64) - means[k]) @ vec / np.sqrt(s)
        want = np.log(counts[k] / N) - 0.5 * np.log(s).sum() - 0.5 * (z ** 2).sum(1)
        assert dec[:, k] == pytest.approx(want, rel=1e-4, abs=1e-4 * np.abs(want).max())


def dec_rule(Q, means, W, const):
    """Op 42's element rule in float32: z_j summed over d ascending, each step flushed, then
    the norm over j and the class constant."""
    R, D = Q.shape
    out = np.empty((R, len(means)), np.float32)
    for k in range(len(means)):
        e = fl(fl(Q) - fl(means[k]))
        z = np.zeros((R, D), np.float32)
        for d in range(D):
            z = fl(z + fl(e[:, d:d + 1] * fl(W[k, d])))
        n2 = np.zeros(R, np.float32)
        for j in range(D):
            n2 = fl(n2 + fl(z[:, j] * z[:, j]))
        out[:, k] = fl(fl(const[k]) - fl(np.float32(0.5) * n2))
    return out


# D up to 64 keeps z in up to eight eight-lane registers (1, 7, 9 and 33 end in a part
# register); 65 completes one z_j at a time.
@pytest.mark.parametrize("D", [1, 7, 8, 9, 33, 64, 65])
def test_qda_decisions_follow_the_element_rule(D, monkeypatch):
    rng = np.random.default_rng(D)
    R, K = 37, 3
    Q = (rng.standard_normal((R, D)) * 2).astype(np.float32)
    means = rng.standard_normal((K, D)).astype(np.float32)
    W = (rng.standard_normal((K, D, D)) / np.sqrt(D)).astype(np.float32)
    const = rng.standard_normal(K).astype(np.float32)
    Q[0, 0], W[1, 0, -1], W[2, -1, 0] = np.float32(2e-39), np.float32(-3e-39), np.float32(1e-30)
    # Class 2's mean and row 1 sit near the smallest normal: their differences are subnormal
    # and count as zero, also before a whitening scaled far up (constant 0, so the row's
    # decision is -0.5·‖z‖² alone).
    means[2], Q[1], W[2], const[2] = np.float32(1.5e-38), np.float32(2e-38), W[2] * np.float32(1e30), 0
    A = Arena()
    QS, MU, WH, CON, DEC = A.take(R * D, Q), A.take(K * D, means), A.take(K * D * D, W), A.take(K, const), A.take(R * K)
    out = run_arena(monkeypatch, A.size, A.inputs, Program().op(42, R * K, QS, 0, D, MU, WH, CON, K, DEC))
    got = out[DEC:DEC + R * K].reshape(R, K)
    with np.errstate(over="ignore", invalid="ignore"):  # class 2's other rows overflow to -inf
        want = dec_rule(Q, means, W, const)
    assert got.view(np.uint32).tolist() == want.view(np.uint32).tolist()


def test_shrink_pool_and_matrix_functions(monkeypatch):
    N, D, K = 800, 4, 2
    X, y, means, counts = classes(N, D, K, 5)
    var = np.array([X[y == k].astype(np.float64).var(0) for k in range(K)], np.float32)
    covs = np.array([np.cov(X[y == k].T, bias=True) for k in range(K)], np.float32)
    w = np.array([0.25, 0.75], np.float32)
    total = np.eye(D, dtype=np.float32) * 5
    A = Arena()
    XS, LB, MU, VA, CNT = A.take(N * D, X), A.take(N, y), A.take(K * D, means), A.take(K * D, var), A.take(K, counts)
    CF, CA, SF, SA, AMT, AUTO = A.take(K * D * D, covs), A.take(K * D * D, covs), A.take(K), A.take(K), A.take(1, [0.3]), \
        A.take(1, [-1])
    W, TOT, POOL, DIFF = A.take(K, w), A.take(D * D, total), A.take(D * D), A.take(D * D)
    E, V, F0, F1, F2 = A.take(K * D), A.take(K * D * D), A.take(K * D * D), A.take(K * D * D), A.take(K * D * D)
    SYM = A.take(K * D * D, covs)
    prog = (Program().op(81, K, XS, N, D, LB, MU, VA, CNT, CF, AMT, SF)
            .op(81, K, XS, N, D, LB, MU, VA, CNT, CA, AUTO, SA)
            .op(82, D * D, CF, K, D, W, POOL, TOT, DIFF)
            .op(18, K, SYM, D, D * D, E, V, 0)
            .op(83, K * D * D, E, V, D, 0, F0).op(83, K * D * D, E, V, D, 1, F1).op(83, K * D * D, E, V, D, 2, F2))
    out = run_arena(monkeypatch, A.size, A.inputs, prog)
    shrunk = []
    for k in range(K):
        C = covs[k].astype(np.float64)
        mu = np.trace(C) / D
        fixed = 0.7 * C + 0.3 * mu * np.eye(D)
        shrunk.append(fixed)
        assert out[CF + k * D * D:CF + (k + 1) * D * D].reshape(D, D) == pytest.approx(fixed, rel=1e-5, abs=1e-6)
        sd = np.sqrt(var[k].astype(np.float64))
        Cs = C / sd[:, None] / sd[None, :]
        m = np.trace(Cs) / D
        Z = (X[y == k].astype(np.float64) - means[k]) / sd
        beta_p = np.sum(np.sum(Z ** 2, 1) ** 2)
        dp = np.sum(Cs ** 2)
        delta = (D * m * m + dp - 2 * m * np.trace(Cs)) / D
        beta = (beta_p / counts[k] - dp) / (D * counts[k])
        b = min(delta, beta) / delta
        assert out[SA + k] == pytest.approx(b, rel=1e-4)
        want = ((1 - b) * Cs + b * m * np.eye(D)) * sd[:, None] * sd[None, :]
        assert out[CA + k * D * D:CA + (k + 1) * D * D].reshape(D, D) == pytest.approx(want, rel=1e-4, abs=1e-5)
        assert out[SF + k] == np.float32(0.3)
        cov64 = covs[k].astype(np.float64)
        assert out[F2 + k * D * D:F2 + (k + 1) * D * D].reshape(D, D) == pytest.approx(cov64, rel=1e-4, abs=1e-5)
        assert out[F0 + k * D * D:F0 + (k + 1) * D * D].reshape(D, D) == pytest.approx(np.linalg.inv(cov64), rel=1e-4,
                                                                                        abs=1e-4)
        lam, vec = np.linalg.eigh(cov64)
        isq = vec @ np.diag(lam ** -0.5) @ vec.T
        assert out[F1 + k * D * D:F1 + (k + 1) * D * D].reshape(D, D) == pytest.approx(isq, rel=1e-4, abs=1e-4)
    pooled = 0.25 * shrunk[0] + 0.75 * shrunk[1]
    assert out[POOL:POOL + D * D].reshape(D, D) == pytest.approx(pooled, rel=1e-5, abs=1e-6)
    assert out[DIFF:DIFF + D * D].reshape(D, D) == pytest.approx(total - pooled, rel=1e-5, abs=1e-5)


CASES = [
    # op 41: p0 eigenvalues, p1 vectors, p3 D, p4 reg, p5 counts, p6 N, p7 whitening, p8 const, p9 scalings
    ("41 all eigenvalues <= 0 floor at 1", [(41, 1, 0, 2, 0, 2, 6, 7, 4, 10, 20, 30)],
     [(0, F(-1, 0)), (2, F(1, 0, 0, 1)), (6, F(0)), (7, F(2))], [(10, F(1, 0, 0, 1)), (20, F(np.log(0.5))), (30, F(1, 1))]),
    # op 81: fixed amounts 0 and 1 on a 2 x 2 block (p7), amount p8, out p9
    ("81 s = 1 keeps signed zeros off the diagonal", [(81, 1, 0, 0, 2, 0, 0, 0, 0, 10, 20, 21)],
     [(10, F(2, -1, -1, 4)), (20, F(1))], [(10, F(3, -0.0, -0.0, 3)), (21, F(1))]),
    ("81 s = 0 rewrites unchanged", [(81, 1, 0, 0, 2, 0, 0, 0, 0, 10, 20, 21)],
     [(10, F(2, -1, -1, 4)), (20, F(0))], [(21, F(0))]),
    # op 82 without a total
    ("82 pooled only", [(82, 1, 0, 2, 1, 10, 20, -1, 30)], [(0, F(2, 6)), (10, F(0.5, 0.25))], [(20, F(2.5))]),
    # op 83: p0 values, p1 vectors, p2 D, p3 mode, p4 out
    ("83 pseudo-inverse skips zeros", [(83, 4, 0, 2, 2, 0, 10)], [(0, F(0, 4)), (2, F(1, 0, 0, 1))],
     [(10, F(0, 0, 0, 0.25))]),
    ("83 inverse square root", [(83, 4, 0, 2, 2, 1, 10)], [(0, F(4, -1)), (2, F(1, 0, 0, 1))], [(10, F(0.5, 0, 0, 0))]),
]


def test_floor_rule_writes_the_raised_value(monkeypatch):
    """A zero eigenvalue beside 4 is raised to 4·2^-23, and the raised value is stored."""
    out = run_arena(monkeypatch, 40, [(0, F(4, 0)), (2, F(1, 0, 0, 1)), (7, F(4))],
                    Program().op(41, 1, 0, 2, 0, 2, 6, 7, 4, 10, 20, 30))
    assert out[30:32].tolist() == [4.0, np.float32(4 * 2.0 ** -23)]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_qda_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)
