"""deruzo_factorize: chi-squared distribution and quantile, LDA bound cells, exact sum of
squares and the PCA rank by maximum likelihood."""
import math

import numpy as np
import pytest

import deruzo_factorize as fz
from testutil import addr as A, refusal as raises, results_per_worker_count

F = np.float32


def poisson_cdf(k, x):
    """P(k/2, x/2) for even k as the Poisson tail e^-h Σ_{j >= k/2} h^j / j!, in log space;
    above the mean one minus the other tail."""
    h, a = x / 2, k // 2

    def term(j):
        return math.exp(-h + j * math.log(h) - math.lgamma(j + 1))

    if h < a:
        return math.fsum(term(j) for j in range(a, a + int(20 * h + 400)))
    return 1 - math.fsum(term(j) for j in range(a))


# (k, x, relative tolerance): the float32 prefactor's region, then the float64 log-space one.
CDF_CASES = [(2, 2, 1e-4), (10, 3, 1e-4), (4, 20, 1e-4), (100, 90, 1e-4), (30, 80, 1e-4),
             (2, 300, 1e-9), (1000, 1800, 1e-9), (1000, 500, 1e-9), (2000, 1000, 1e-9), (40, 300, 1e-9),
             (1400, 2400, 1e-9), (6, 2000, 1e-9)]


@pytest.mark.parametrize("k,x,tol", CDF_CASES)
def test_chi2_cdf_against_poisson_tail(k, x, tol):
    ref = poisson_cdf(k, x)
    got = fz.x_decomp_chi2_cdf(k, x)
    assert abs(got - ref) <= tol * ref


@pytest.mark.parametrize("x", [0.0, -0.0, -1.0, -1e300])
def test_chi2_cdf_non_positive_point_is_zero(x):
    assert math.copysign(1, fz.x_decomp_chi2_cdf(3.0, x)) == 1 and fz.x_decomp_chi2_cdf(3.0, x) == 0.0


def test_chi2_cdf_nan_goes_through():
    assert math.isnan(fz.x_decomp_chi2_cdf(3.0, float("nan")))


@pytest.mark.parametrize("k,p,ref", [(2, 0.5, 2 * math.log(2)), (1000, 0.5, 999.3334), (2000, 0.5, 1999.3334),
                                     (1000, 0.05, None), (2000, 0.95, None)])
def test_chi2_quantile_inverts_the_cdf(k, p, ref):
    q = fz.x_decomp_chi2_quantile(k, p)
    assert q == float(F(q))
    if ref is not None:
        assert abs(q - ref) <= 2e-4 * ref
    # The quantile's upper tail is p, to float32 resolution.
    assert abs(1 - poisson_cdf(k, q) - p) < 1e-3


@pytest.mark.parametrize("k,p,want", [(3.0, 1.0, (4 * 3 + 40) * 2.0**-81), (3.0, 2.0, (4 * 3 + 40) * 2.0**-81),
                                      (float("nan"), 0.3, 2.0**-81)])
def test_chi2_quantile_search_interval_ends(k, p, want):
    assert fz.x_decomp_chi2_quantile(k, p) == float(F(want))


def bound64(X, Edt, Edc, floor):
    t = Edt.astype(np.float64)[:, :, None] + Edc.astype(np.float64)[None, :, :]
    m = t.max(axis=1)
    s = np.maximum(np.exp(t - m[:, None, :]).sum(axis=1), floor)
    return X * (m + np.log(s))


def bound_run(X, Edt, Edc, floor=2.0**-126, extra=0):
    d, f = X.shape
    out = np.full(d * f + 1, -7.0, F)
    assert fz.x_decomp_lda_bound(A(X), A(Edt), A(Edc), A(out), [d, Edt.shape[1], f], [floor]) == d * f
    assert out[-1] == -7.0
    return out[:-1].reshape(d, f)


def bound_fixture(d=37, k=6, f=23, seed=0):
    rng = np.random.default_rng(seed)
    X = (rng.integers(0, 4, (d, f)) * (rng.random((d, f)) < 0.5)).astype(F)
    Edt = np.log(rng.gamma(2.0, 1.0, (d, k))).astype(F)
    Edc = np.log(rng.gamma(1.5, 1.0, (k, f))).astype(F)
    return X, Edt, Edc


def test_lda_bound_against_float64(monkeypatch):
    X, Edt, Edc = bound_fixture()
    runs = results_per_worker_count(monkeypatch, lambda: bound_run(X, Edt, Edc))
    for r in runs[1:]:
        assert r.view(np.uint32).tolist() == runs[0].view(np.uint32).tolist()
    ref = bound64(X, Edt, Edc, 2.0**-126)
    assert np.allclose(runs[0], ref, rtol=1e-5, atol=1e-5)
    assert (runs[0][X == 0] == 0).all()


def test_lda_bound_one_topic_is_the_sum():
    X, Edt, Edc = bound_fixture(k=1)
    got = bound_run(X, Edt, Edc)
    assert got.tolist() == (X * (Edt + Edc)).tolist()


def test_lda_bound_no_documents_writes_nothing():
    out = np.full(4, 3.0, F)
    x = np.zeros(4, F)
    assert fz.x_decomp_lda_bound(A(x), A(x), A(x), A(out), [0, 2, 5], [0.0]) == 0
    assert (out == 3.0).all()


@pytest.mark.parametrize("params", [[-1, 2, 3], [2, 0, 3], [2, -4, 3], [2, 2, -3], [2**16, 2, 2**15],
                                    [2**40, 1, 2**40]])
def test_lda_bound_shape_refused_before_addresses(params):
    assert raises(fz.x_decomp_lda_bound, 0, 0, 0, 0, params, [0.0]) == "x_decomp: lda_bound shape out of range"


def test_lda_bound_null_address_refused():
    x = np.zeros(4, F)
    for i in range(4):
        a = [A(x)] * 4
        a[i] = 0
        assert raises(fz.x_decomp_lda_bound, *a, [1, 1, 1], [0.0]) == "x_decomp: null float32 buffer address"


def tree_sum_sq(v):
    """The run-of-256 tree in Python floats (binary64, correctly rounded)."""
    level = []
    for b in range(0, len(v), 256):
        s = 0.0
        for x in v[b:b + 256]:
            w = float(x)
            s = s + w * w
        level.append(s)
    while len(level) > 1:
        nxt = []
        for b in range(0, len(level), 256):
            s = 0.0
            for x in level[b:b + 256]:
                s = s + x
            nxt.append(s)
        level = nxt
    return level[0]


@pytest.mark.parametrize("count", [1, 255, 256, 257, 70000])
def test_dsum_sq_bits_of_the_tree(count, monkeypatch):
    rng = np.random.default_rng(count)
    v = (rng.standard_normal(count) * 10.0 ** rng.integers(-20, 20, count)).astype(F)
    v[::7] = np.float32(1e-42)    # subnormals square exactly
    runs = results_per_worker_count(monkeypatch, lambda: fz.x_decomp_dsum_sq(A(v), count))
    want = tree_sum_sq(v)
    assert all(r.hex() == want.hex() for r in runs)


def test_dsum_sq_specials():
    assert fz.x_decomp_dsum_sq(A(np.array([np.float32(1e-45)], F)), 1) == float(np.float32(1e-45)) ** 2
    assert math.isnan(fz.x_decomp_dsum_sq(A(np.array([1, np.nan, np.inf], F)), 3))
    assert fz.x_decomp_dsum_sq(A(np.array([1, -np.inf], F)), 2) == math.inf
    assert fz.x_decomp_dsum_sq(0, 0) == 0.0 and fz.x_decomp_dsum_sq(0, -5) == 0.0
    assert raises(fz.x_decomp_dsum_sq, 0, 1) == "x_decomp: null float32 buffer address"


def minka_ll(lam, n_samples):
    """Minka's log-likelihood per rank as the entry defines it, in float64 numpy."""
    n = len(lam)
    eps, tiny = 1e-15, 2.0**-126
    ell = np.log(np.maximum(lam, tiny))
    lgam = [math.lgamma((n - t) / 2) for t in range(n)]
    N = float(n_samples)
    ll = [-math.inf]
    for r in range(1, n):
        if lam[r - 1] < eps:
            ll.append(-math.inf)
            continue
        pu = -r * math.log(2) + sum(lgam[j] - math.log(math.pi) * (n - j) / 2 for j in range(r))
        pl = -ell[:r].sum() * N / 2
        v = max(lam[r:].sum() / (n - r), eps)
        pv = -math.log(v) * N * (n - r) / 2
        m = n * r - r * (r + 1) / 2
        pp = math.log(2 * math.pi) * (m + r) / 2
        inv = np.where(np.arange(n) < r, 1 / lam, 1 / v)
        pa = 0.0
        for i in range(r):
            P = (lam[i] - lam[i + 1:]) * (inv[i + 1:] - 1 / lam[i])
            pa += (np.log(np.maximum(P, tiny)) + math.log(N)).sum()
        ll.append(pu + pl + pv + pp - pa / 2 - r * math.log(N) / 2)
    return np.array(ll)


@pytest.mark.parametrize("rank,n,n_samples,seed", [(3, 12, 500, 0), (7, 40, 2000, 1), (1, 5, 300, 2),
                                                   (20, 150, 5000, 3)])
def test_pca_mle_rank_against_minka(rank, n, n_samples, seed, monkeypatch):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n_samples, rank)) @ rng.standard_normal((rank, n)) * 3 + rng.standard_normal((n_samples, n))
    lam = np.linalg.eigvalsh(np.cov(X.T))[::-1].copy()
    ll = minka_ll(lam, n_samples)
    runs = results_per_worker_count(monkeypatch, lambda: fz.x_decomp_pca_mle_rank(A(lam), (n, n_samples)))
    assert runs == [int(np.argmax(ll))] * 3
    assert runs[0] == rank


@pytest.mark.parametrize("lam,want", [([0.0] * 6, 0), ([5.0, 1e-16, 1e-16], 1), ([3.0, 2.0], 1),
                                      ([1.0, 0.0], 1), ([float("nan")] * 3, 0)])
def test_pca_mle_rank_edges(lam, want):
    v = np.array(lam, np.float64)
    assert fz.x_decomp_pca_mle_rank(A(v), (len(lam), 50)) == want


def test_pca_mle_rank_reader_order():
    assert fz.x_decomp_pca_mle_rank(0, (1, 5)) == 0 and fz.x_decomp_pca_mle_rank(0, (0, 5)) == 0
    assert raises(fz.x_decomp_pca_mle_rank, 0, (3, 5)) == "x_decomp: null float32 buffer address"
    assert raises(fz.x_decomp_pca_mle_rank, 0, (2**31, 5)) == "x_decomp: dimension dst of range"
    assert raises(fz.x_decomp_pca_mle_rank, 0, (3, -1)) == "x_decomp: dimension dst of range"


@pytest.mark.parametrize("params", [[5, 2**62, 7], [1, 2**63 - 1, 2]])
def test_lda_bound_unaddressable_tables_refused(params):
    assert raises(fz.x_decomp_lda_bound, 0, 0, 0, 0, params, [0.0]) == "x_decomp: lda_bound shape out of range"
