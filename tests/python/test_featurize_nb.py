"""deruzo_featurize naive Bayes: Gaussian parameters, merge and likelihoods against numpy
float64, the multinomial, Bernoulli, complement and categorical variants against float64
formulas, the binary64 row softmax, the documented edge cases by table, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_lda import Arena
from test_featurize_ops import F, INF, NAN, SUB
from testutil import worker_counts  # noqa: F401 (fixture)

LOG2PI = float(np.log(np.float32(6.2831855)))
XNAN = np.array([0xFFC00000], np.uint32).view(np.float32)[0]  # what an invalid operation makes
DXNAN = np.array([0xFFF8000000000000], np.uint64).view(np.float64)[0]


def D(*v):
    """binary64 values as float32 cell pairs."""
    return np.array(v, np.float64).view(np.float32)


CASES = [
    # op 27: p0 variances, p1 count, p2 out, p3 factor
    ("27 NaN and negatives pass over", [(27, 1, 0, 3, 10, 11)], [(0, F(NAN, -2, NAN)), (11, F(1e-9))], [(10, F(0))]),
    ("27 largest times factor", [(27, 1, 0, 3, 10, 11)], [(0, F(2, 8, NAN)), (11, F(0.5))], [(10, F(4))]),
    # op 28: p0 counts, p1 var (in place), p3 F, p4 total, p5 eps, p6 prior, p7 const
    ("28 non-positive variance becomes 1", [(28, 1, 0, 1, 0, 2, 4, 10, 11, 12)],
     [(0, F(2)), (1, F(-1, 0)), (10, F(0))], [(1, F(1, 1)), (11, F(0.5)), (12, F(np.log(0.5) - LOG2PI))]),
    ("28 given priors", [(28, 1, 0, 1, 0, 1, 4, 10, 11, 12, 1, 20)],
     [(0, F(2)), (1, F(1)), (10, F(0)), (20, F(0.25))], [(11, F(0.25)), (12, F(np.float32(np.log(np.float32(0.25)))
                                                                               - np.float32(0.5) * np.float32(LOG2PI)))]),
    # op 91: p0..p5 stored/new counts means vars, p7 F, p8 p9 p10 outputs, p11 exact rule
    ("91 zero new count keeps the stored", [(91, 1, 0, 1, 2, 3, 4, 5, 0, 1, 10, 11, 12)],
     [(0, F(3, 1.5, 2, 0, 9, 9))], [(10, F(3, 1.5, 2))]),
    ("91 zero stored count takes the new", [(91, 1, 0, 1, 2, 3, 4, 5, 0, 1, 10, 11, 12)],
     [(0, F(0, 1.5, 2, 4, 9, 7))], [(10, F(4, 9, 7))]),
    ("91 both zero", [(91, 1, 0, 1, 2, 3, 4, 5, 0, 1, 10, 11, 12)], [(0, F(0, 1.5, 2, 0, 9, 7))], [(10, F(0, 1.5, 2))]),
    ("91 exact constant rule", [(91, 1, 0, 1, 2, 3, 4, 5, 0, 1, 10, 11, 12, 1)], [(0, F(3, 0.1, 0, 7, 0.1, 0))],
     [(10, F(10, 0.1, 0))]),
    # op 30: p0 counts, p1 C, p2 out
    ("30 zero count is -inf", [(30, 2, 0, 2, 10)], [(0, F(0, 4))], [(10, F(-INF, 0))]),
    ("30 all zero is NaN", [(30, 2, 0, 2, 10)], [(0, F(0, 0))], [(10, F(XNAN, XNAN))]),
    # op 33: p0 counts, p1 C, p2 F, p3 alpha, p4 norm, p5 out; l_j = 0 gives +0
    ("33 zero weight is +0", [(33, 1, 0, 2, 1, 10, 0, 20)], [(0, F(0, 1)), (10, F(0))], [(20, F(0.0))]),
    # op 92: p0 X, p1 N, p2 stride, p3 labels, p4 C, p5 ncat, p6 K, p7 weights, p8 out
    ("92 truncated code, NaN code and label, cells past n_j", [(92, 3, 0, 4, 1, 10, 1, 20, 3, -1, 30)],
     [(0, F(-0.5, 0, NAN, 1)), (10, F(0, 0, 0, NAN)), (20, F(2))], [(30, F(2, 0))]),
    # op 35: p0 X, p2 F, p3 table, p4 C, p5 K, p6 priors, p7 out
    ("35 codes outside [0, K) contribute nothing", [(35, 4, 0, 0, 1, 10, 1, 2, 20, 30)],
     [(0, F(-0.5, 2, -1, NAN)), (10, F(5, 7)), (20, F(1))], [(30, F(6, 1, 1, 1))]),
    # op 72: p0 in, p1 out
    ("72 special values", [(72, 6, 0, 10)], [(0, F(-0.0, -SUB, NAN, INF, -1, 1))],
     [(10, F(-INF, -INF, NAN, INF, NAN, 0))]),
    # op 213: p0 scores, p2 K, p3 out
    ("213 all -inf gives the float32 third", [(213, 1, 0, 0, 3, 10)], [(0, F(-INF, -INF, -INF))],
     [(10, D(*[float(np.float32(1) / np.float32(3))] * 3))]),
    ("213 K = 1", [(213, 1, 0, 0, 1, 10)], [(0, F(-3))], [(10, D(1.0))]),
    ("213 tie gives 0.5 twice", [(213, 1, 0, 0, 2, 10)], [(0, F(2, 2))], [(10, D(0.5, 0.5))]),
    ("213 one +inf", [(213, 1, 0, 0, 3, 10)], [(0, F(1, INF, 5))], [(10, D(0, 1, 0))]),
    ("213 two +inf", [(213, 1, 0, 0, 2, 10)], [(0, F(INF, INF))], [(10, D(DXNAN, DXNAN))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_nb_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


def gaussian_data(N, Fe, C, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, C, N)
    X = (rng.standard_normal((N, Fe)) * (1 + np.arange(Fe)) + y[:, None] * 2.0).astype(np.float32)
    return X, y


def class_stats(X, y, C):
    n = np.array([np.sum(y == k) for k in range(C)], np.float32)
    mu = np.array([X[y == k].astype(np.float64).mean(0) for k in range(C)], np.float32)
    var = np.array([X[y == k].astype(np.float64).var(0) for k in range(C)], np.float32)
    return n, mu, var


def test_gaussian_fit_and_likelihoods_against_float64(monkeypatch):
    N, Fe, C = 3000, 5, 3
    X, y = gaussian_data(N, Fe, C, 1)
    n, mu, var = class_stats(X, y, C)
    allvar = X.astype(np.float64).var(0).astype(np.float32)
    XS, CNT, MU, VAR, AV, EPS, FAC, PRI, CON, OUT = (0, N * Fe, N * Fe + C, N * Fe + C + C * Fe, N * Fe + C + 2 * C * Fe,
                                                      N * Fe + C + 2 * C * Fe + Fe, 0, 0, 0, 0)
    FAC, PRI = EPS + 1, EPS + 2
    CON, OUT = PRI + C, PRI + 2 * C
    prog = (Program().op(27, 1, AV, Fe, EPS, FAC).op(28, C, CNT, VAR, 0, Fe, N, EPS, PRI, CON, 0, 0)
            .op(29, N * C, XS, 0, Fe, MU, VAR, CON, C, OUT))
    out = run_arena(monkeypatch, OUT + N * C, [(XS, X), (CNT, n), (MU, mu), (VAR, var), (AV, allvar),
                                               (FAC, F(1e-9))], prog)
    eps = 1e-9 * allvar.max()
    v64 = var.astype(np.float64) + eps
    assert out[EPS] == pytest.approx(eps, rel=1e-6)
    assert out[VAR:VAR + C * Fe].reshape(C, Fe) == pytest.approx(v64, rel=1e-6)
    prior = n / N
    const = np.log(prior) - 0.5 * np.log(2 * np.pi * v64).sum(1)
    assert out[PRI:PRI + C] == pytest.approx(prior, rel=1e-6)
    assert out[CON:CON + C] == pytest.approx(const, rel=1e-6)
    jll = const[None, :] - 0.5 * (((X.astype(np.float64)[:, None, :] - mu[None]) ** 2) / v64[None]).sum(2)
    assert out[OUT:OUT + N * C].reshape(N, C) == pytest.approx(jll, rel=1e-5, abs=1e-5)


def fl(v):
    """Subnormals to the zero of their sign."""
    v = np.asarray(v, np.float32)
    return np.where(np.abs(v) < np.finfo(np.float32).tiny, np.copysign(np.float32(0), v), v).astype(np.float32)


def jll_rule(X, mu, var, con):
    """Op 29's element rule in float32: Q summed over the features in order, each step flushed."""
    R, Fe = X.shape
    out = np.empty((R, len(mu)), np.float32)
    for k in range(len(mu)):
        Q = np.zeros(R, np.float32)
        for j in range(Fe):
            d = fl(fl(X[:, j]) - fl(mu[k, j]))
            Q = fl(Q + fl(fl(d * d) / fl(var[k, j])))
        out[:, k] = fl(fl(con[k]) - fl(np.float32(0.5) * Q))
    return out


# A row's classes run side by side in eight-lane registers (1, 3, 10 and 17 classes end in
# a part register); rows cut by a worker's range, a zero and a subnormal variance, a NaN,
# subnormal data and differences take the item-by-item form and the flushes.
@pytest.mark.parametrize("C,Fe", [(1, 5), (3, 64), (8, 7), (10, 64), (17, 1)])
def test_gaussian_likelihoods_follow_the_element_rule(C, Fe, monkeypatch):
    rng = np.random.default_rng(C * 100 + Fe)
    R = 41
    X = (rng.standard_normal((R, Fe)) * 2).astype(np.float32)
    mu = rng.standard_normal((C, Fe)).astype(np.float32)
    var = (rng.random((C, Fe)) + 0.1).astype(np.float32)
    con = rng.standard_normal(C).astype(np.float32)
    X[0, 0], X[1, -1], var[0, 0], var[-1, -1] = np.float32(3e-39), np.nan, np.float32(0), np.float32(2e-39)
    mu[-1, 0], X[2, 0] = np.float32(1.5e-38), np.float32(2e-38)
    if C > 2:  # a subnormal square counts as zero even over a tiny variance
        X[3, 0], mu[C // 2, 0], var[C // 2, 0] = np.float32(1e-20), 0, np.float32(1e-10)
    A = Arena()
    XS, MU, VAR, CON, OUT = A.take(R * Fe, X), A.take(C * Fe, mu), A.take(C * Fe, var), A.take(C, con), A.take(R * C)
    out = run_arena(monkeypatch, A.size, A.inputs, Program().op(29, R * C, XS, 0, Fe, MU, VAR, CON, C, OUT))
    with np.errstate(divide="ignore", invalid="ignore"):
        want = jll_rule(X, mu, var, con)
    got = out[OUT:OUT + R * C].reshape(R, C)
    nan = np.isnan(want)
    assert (np.isnan(got) == nan).all()
    assert got[~nan].view(np.uint32).tolist() == want[~nan].view(np.uint32).tolist()


def test_gaussian_merge_matches_the_union(monkeypatch):
    N, Fe, C = 2000, 4, 3
    X, y = gaussian_data(N, Fe, C, 2)
    a, b = slice(0, 700), slice(700, N)
    na, ma, va = class_stats(X[a], y[a], C)
    nb, mb, vb = class_stats(X[b], y[b], C)
    nu, mu, vu = class_stats(X, y, C)
    cells = C * Fe
    offs = np.cumsum([0, C, cells, cells, C, cells, cells, C, cells, cells])
    prog = Program().op(91, cells, *offs[:6], 0, Fe, *offs[6:9])
    out = run_arena(monkeypatch, int(offs[-1]), [(offs[0], na), (offs[1], ma), (offs[2], va), (offs[3], nb),
                                                 (offs[4], mb), (offs[5], vb)], prog)
    assert out[offs[6]:offs[6] + C].tolist() == nu.tolist()
    assert out[offs[7]:offs[7] + cells] == pytest.approx(mu.ravel(), rel=1e-5, abs=1e-6)
    assert out[offs[8]:offs[8] + cells] == pytest.approx(vu.ravel(), rel=1e-5)


def test_discrete_variants_against_float64(monkeypatch):
    rng = np.random.default_rng(3)
    C, Fe, alpha = 3, 6, 0.7
    cnt = rng.integers(0, 30, (C, Fe)).astype(np.float32)
    ccount = (cnt.sum(1) + rng.integers(0, 5, C)).astype(np.float32)
    lp = np.log(ccount / ccount.sum()).astype(np.float32)
    CN, CC, AL, LP = 0, C * Fe, C * Fe + C, C * Fe + C + 1
    M, B1, B2, B3, CO, CN2 = (LP + C, LP + C + C * Fe, LP + C + 2 * C * Fe, LP + C + 3 * C * Fe, LP + 2 * C + 3 * C * Fe,
                              LP + 2 * C + 4 * C * Fe)
    prog = (Program().op(31, C, CN, 0, Fe, AL, M).op(32, C, CN, CC, 0, Fe, AL, LP, B1, B2, B3)
            .op(33, C, CN, C, Fe, AL, 0, CO).op(33, C, CN, C, Fe, AL, 1, CN2))
    out = run_arena(monkeypatch, CN2 + C * Fe, [(CN, cnt), (CC, ccount), (AL, F(alpha)), (LP, lp)], prog)
    c64 = cnt.astype(np.float64)
    mnb = np.log(c64 + alpha) - np.log((c64 + alpha).sum(1, keepdims=True))
    assert out[M:M + C * Fe].reshape(C, Fe) == pytest.approx(mnb, rel=1e-5, abs=1e-6)
    f = np.log(c64 + alpha) - np.log(ccount.astype(np.float64) + 2 * alpha)[:, None]
    g = np.log(1 - np.exp(f))
    assert out[B1:B1 + C * Fe].reshape(C, Fe) == pytest.approx(f, rel=1e-5, abs=1e-6)
    assert out[B2:B2 + C * Fe].reshape(C, Fe) == pytest.approx(f - g, rel=1e-5, abs=1e-5)
    assert out[B3:B3 + C] == pytest.approx(g.sum(1) + lp, rel=1e-5)
    comp = alpha + c64.sum(0)[None, :] - c64
    logw = np.log(comp / comp.sum(1, keepdims=True))
    assert out[CO:CO + C * Fe].reshape(C, Fe) == pytest.approx(-logw, rel=1e-5, abs=1e-6)
    assert out[CN2:CN2 + C * Fe].reshape(C, Fe) == pytest.approx(logw / logw.sum(1, keepdims=True), rel=1e-5)


def test_categorical_fit_and_likelihoods(monkeypatch):
    rng = np.random.default_rng(4)
    N, Fe, C, K, alpha = 900, 3, 2, 5, 1.0
    ncat = np.array([5, 3, 4], np.float32)
    X = np.stack([rng.integers(0, int(n), N) for n in ncat], 1).astype(np.float32)
    y = rng.integers(0, C, N).astype(np.float32)
    w = rng.uniform(0.5, 2, N).astype(np.float32)
    tot = np.array([np.sum(y == k) for k in range(C)], np.float32)
    lp = np.log(tot / N).astype(np.float32)
    cells = Fe * C * K
    XS, LB, NC, W, TOT, AL, LP = 0, N * Fe, N * Fe + N, N * Fe + N + Fe, N * Fe + 2 * N + Fe, N * Fe + 2 * N + Fe + C, 0
    LP = AL + 1
    T92, T93, T34, T34W, J = LP + C, LP + C + cells, LP + C + 2 * cells, LP + C + 3 * cells, LP + C + 4 * cells
    fill = np.full(cells, -9, np.float32)
    prog = (Program().op(92, cells, XS, N, Fe, LB, C, NC, K, -1, T92).op(93, cells, T92, C, NC, K, TOT, AL, T93)
            .op(34, cells, XS, N, Fe, LB, C, NC, K, TOT, AL, T34, -1)
            .op(34, cells, XS, N, Fe, LB, C, NC, K, TOT, AL, T34W, W)
            .op(35, N * C, XS, 0, Fe, T93, C, K, LP, J))
    out = run_arena(monkeypatch, J + N * C, [(XS, X), (LB, y), (NC, ncat), (W, w), (TOT, tot), (AL, F(alpha)),
                                             (LP, lp), (T92, fill), (T93, fill), (T34, fill), (T34W, fill)], prog)
    t93 = out[T93:T93 + cells].reshape(Fe, C, K)
    assert out[T34:T34 + cells].tolist() == out[T93:T93 + cells].tolist()
    for j in range(Fe):
        nj = int(ncat[j])
        for k in range(C):
            cnt = np.array([np.sum((y == k) & (X[:, j] == c)) for c in range(nj)], np.float64)
            wsum = np.array([w[(y == k) & (X[:, j] == c)].astype(np.float64).sum() for c in range(nj)])
            want = np.log(cnt + alpha) - np.log(tot[k] + nj * alpha)
            assert t93[j, k, :nj] == pytest.approx(want, rel=1e-6)
            assert (t93[j, k, nj:] == -9).all()
            wantw = np.log(wsum + alpha) - np.log(tot[k] + nj * alpha)
            assert out[T34W:T34W + cells].reshape(Fe, C, K)[j, k, :nj] == pytest.approx(wantw, rel=1e-5, abs=1e-6)
    jll = np.array([[sum(t93[j, k, int(X[r, j])] for j in range(Fe)) + lp[k] for k in range(C)] for r in range(N)])
    assert out[J:J + N * C].reshape(N, C) == pytest.approx(jll, rel=1e-6, abs=1e-6)


def test_softmax_against_float64(monkeypatch):
    rng = np.random.default_rng(6)
    R, K = 400, 7
    S = (rng.standard_normal((R, K)) * 4).astype(np.float32)
    S[:5, 3] = -np.inf
    out = run_arena(monkeypatch, R * K * 3, [(0, S)], Program().op(213, R, 0, 0, K, R * K))
    P = out[R * K:].view(np.float64).reshape(R, K)
    s64 = S.astype(np.float64)
    ref = np.exp(s64 - s64.max(1, keepdims=True))
    ref /= ref.sum(1, keepdims=True)
    assert np.max(np.abs(P - ref)) <= 2e-7
