"""deruzo_gaussproc: the regression fit, the predictive covariance, the Cholesky calls, and
the prediction entries it shares with deruzo_gausspred."""
import numpy as np
import pytest

import deruzo_gaussproc as gp
import deruzo_gausspred as gpred
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from test_gausspred import KERNELS, RBF, WHITE, Classification, Kernel, Regression, data
from test_gausspred import serial_blas  # noqa: F401 (autouse fixture)
from testutil import addr, refusal

F = np.float32
JITTER = 2.0 ** -20


def test_probes():
    assert [gp.gp_host_numeric_mode(), gp.gp_host_vendor(), gp.gp_host_column(), gp.gp_host_sabotage(),
            gp.gp_vendor(), gp.gp_numeric_mode(), gp.gp_py2dizu()] == [1, "cpu", "cpu", False, "cpu", 1, 1]
    j = gp.cholesky_profile_jitter()
    assert type(j) is float and j == JITTER and np.float32(j).view(np.uint32) == 0x35800000
    assert refusal(gp.gp_host_vendor, 1) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"
    assert refusal(gp.cholesky_factor, [1]) == "TypeError: <dizu function>() missing 1 required positional argument"


class Fit:
    def __init__(self, kernel, n=50, d=3, seed=0):
        self.kernel = kernel
        self.x = data(n, d, seed)
        self.y = np.sin(self.x.sum(1)).astype(F)
        self.n, self.d = n, d
        self.l = np.zeros((n, n), F)
        self.dual = np.full(n, 5, F)
        self.scalars = np.full(5, -1.0)

    def addrs(self, **over):
        a = [addr(self.x), addr(self.y)] + self.kernel.addrs() + [addr(self.l), addr(self.dual), addr(self.scalars)]
        for i, v in over.items():
            a[int(i[1:])] = v
        return a

    def params(self, alpha=JITTER, n=None):
        return [self.n if n is None else n, self.d, len(self.kernel.nodes), self.kernel.n_ls, alpha]

    def call(self, **kw):
        return gp.gpr_fit(self.addrs(), self.params(**kw))


@pytest.mark.parametrize("name", ["rbf_ard", "const_rbf_prod_white_sum", "matern15_ard", "rbf_plus_matern"])
def test_fit_matches_numpy(name):
    f = Fit(Kernel(KERNELS[name]))
    assert f.call() == 0
    K = f.kernel.matrix(f.x, f.x, same=True) + JITTER * np.eye(f.n)
    L = np.linalg.cholesky(K)
    dual = np.linalg.solve(K, f.y.astype(np.float64))
    logdet = 2 * np.log(np.diag(L)).sum()
    ydot = f.y @ dual
    lml = -0.5 * ydot - 0.5 * logdet - 0.5 * f.n * np.log(2 * np.pi)
    cond = np.linalg.cond(K)
    np.testing.assert_allclose(np.tril(f.l), L, atol=1e-4)
    assert not np.triu(f.l, 1).any()
    # Backward error of the solve (the forward error grows with the condition number).
    assert np.abs(K @ f.dual - f.y).max() <= 1e-5 * (1 + np.abs(f.dual).max())
    np.testing.assert_allclose(f.dual, dual, atol=2e-7 * cond * np.abs(dual).max())
    assert f.scalars[0] == 0 and f.scalars[1] == 32
    np.testing.assert_allclose(f.scalars[2], logdet, rtol=1e-4, atol=1e-3)
    np.testing.assert_allclose(f.scalars[3:], [ydot, lml], rtol=1e-5 * cond)
    assert all(np.float32(v) == v for v in f.scalars)


def test_fit_singular_and_alpha():
    f = Fit(Kernel([(RBF, 0, 1.0)]), n=6)
    f.x[3] = f.x[1]
    info = f.call(alpha=0.0)
    assert info > 0 and f.scalars.tolist() == [info, 32, 0, 0, 0] and not f.dual.any()
    unpinned = ("gpr_fit_host: NUMERIC_IDENTICAL refuses the unpinned alpha 0x{}. The ridge is part of profile "
                "deruzo.identical.gp.fp32.v1, which CONTAINS deruzo.identical.cholesky.fp32.v1, and alpha IS that "
                "profile's jitter passed through unchanged (DEVIATION 1751). The two pinned values are 0x00000000 "
                "(no ridge) and 0x35800000 (2^-20). scikit-learn's default alpha=1e-10 is a NO-OP on a unit float32 "
                "diagonal (DEVIATION 1752). DEVIATION 1637")
    g = Fit(Kernel([(RBF, 0, 1.0)]), n=6)
    for alpha, message in [(1e-10, unpinned.format("2edbe6ff")), (-0.0, unpinned.format("80000000")),
                           (-1.0, "gpr_fit_host: alpha must be non-negative, got bits 0xbf800000. alpha is a RIDGE "
                            "added to the diagonal of the kernel matrix (scikit-learn _gpr.py:350); a negative one "
                            "subtracts from the diagonal and turns a positive-definite kernel matrix indefinite")]:
        assert refusal(gp.gpr_fit, g.addrs(), g.params(alpha=alpha)) == message
    assert (g.dual == 5).all() and (g.scalars == -1).all()
    assert g.call(alpha=0.0) == 0 and g.call(alpha=JITTER) == 0


def test_fit_refusal_order():
    f = Fit(Kernel([(RBF, 0, 1.0)]), n=6)
    a, p = f.addrs, f.params
    cases = [
        (a()[:8], p(), "gpr_fit: addrs must contain 9 addresses (x, y, kinds, kparams, ls_len, ls, l_out, dual_out, "
         "scalars_out), got 8"),
        (a(), p()[:4], "gpr_fit: params must contain 5 values (n_train, n_features, n_nodes, n_ls, alpha), got 4"),
        (a(a6=0, a0=0), p(), "deruzo: null float32 buffer address"),
        (a(a8=0, a0=0), p(), "deruzo: null float64 buffer address"),
        (a(a0=0), p(n=0), "deruzo: null float32 buffer address"),
        (a(), p(n=0), "gpr: X must have at least one row, got 0"),
        (a(), p(n=2**32), "gpr_fit: size product overflows int64"),
    ]
    for aa, pp, message in cases:
        assert refusal(gp.gpr_fit, aa, pp) == message
    f.y[2] = np.nan
    assert refusal(gp.gpr_fit, a(), p()) == "gpr_fit_host: y contains NaN at index 2; refused by name (DEVIATION 1768)"
    assert (f.dual == 5).all()


def test_fit_then_predict_in_both_modules(threads):
    f = Fit(Kernel(KERNELS["const_rbf_prod_white_sum"]), n=80)
    outs = []
    for t in THREADS:
        threads(t)
        f.call()
        r = Regression(f.kernel, n_train=80, n_star=40)
        r.xtrain, r.l, r.dual = f.x, f.l, f.dual
        gp.gpr_predict(r.addrs(), r.params())
        one = r.mean.tobytes() + r.var.tobytes()
        gpred.gpr_predict(r.addrs(), r.params())
        assert r.mean.tobytes() + r.var.tobytes() == one
        outs.append(f.l.tobytes() + f.dual.tobytes() + f.scalars.tobytes() + one)
    assert outs[0] == outs[1] == outs[2]
    c = Classification(Kernel(KERNELS["rbf_ard"]))
    gp.gpc_predict(c.addrs(), c.params())
    m = c.mean.tobytes() + c.proba.tobytes()
    gpred.gpc_predict(c.addrs(), c.params())
    assert c.mean.tobytes() + c.proba.tobytes() == m


class Cov:
    def __init__(self, kernel, n_train=40, n_star=25):
        self.fit = Fit(kernel, n=n_train)
        assert self.fit.call() == 0
        self.xstar = data(n_star, 3, 9)
        self.n_star = n_star
        self.mean = np.zeros(n_star, F)
        self.cov = np.zeros((n_star, n_star), F)

    def addrs(self, **over):
        f = self.fit
        a = [addr(f.x), addr(f.l), addr(f.dual), addr(self.xstar)] + f.kernel.addrs() + [addr(self.mean),
                                                                                          addr(self.cov)]
        for i, v in over.items():
            a[int(i[1:])] = v
        return a

    def params(self, info=0, extra=None):
        f = self.fit
        return [f.n, f.d, self.n_star, len(f.kernel.nodes), f.kernel.n_ls, info] + (extra or [])


@pytest.mark.parametrize("name", ["rbf_ard", "const_rbf_prod_white_sum"])
def test_predict_cov_matches_numpy(name, threads):
    c = Cov(Kernel(KERNELS[name]))
    outs = []
    for t in THREADS:
        threads(t)
        assert gp.gpr_predict_cov(c.addrs(), c.params()) == c.n_star
        outs.append(c.mean.tobytes() + c.cov.tobytes())
    assert outs[0] == outs[1] == outs[2]
    k, f = c.fit.kernel, c.fit
    ks = k.matrix(f.x, c.xstar)
    V = np.linalg.solve(f.l.astype(np.float64), ks)
    ref = k.matrix(c.xstar, c.xstar, same=True) - V.T @ V
    np.testing.assert_allclose(c.cov, ref, atol=2e-4)
    np.testing.assert_allclose(c.mean, ks.T @ f.dual.astype(np.float64), atol=2e-4)
    assert c.cov.tobytes() == c.cov.T.copy().tobytes()
    # The diagonal matches gpr_predict's variance before clamping.
    r = Regression(k, n_train=f.n, n_star=c.n_star)
    r.xtrain, r.l, r.dual, r.xstar = f.x, f.l, f.dual, c.xstar
    gp.gpr_predict(r.addrs(), r.params())
    np.testing.assert_allclose(np.maximum(np.diag(c.cov), 0), r.var, atol=1e-5)
    mean, cov = c.mean.copy(), c.cov.copy()
    gp.gpr_predict_cov(c.addrs(), c.params(extra=[0, 5.0, 7.0]))
    assert c.mean.tobytes() == mean.tobytes() and c.cov.tobytes() == cov.tobytes()
    gp.gpr_predict_cov(c.addrs(), c.params(extra=[1, 2.0, 3.0]))
    np.testing.assert_array_equal(c.mean, (F(2) * mean + F(3)).astype(F))
    np.testing.assert_array_equal(c.cov, (F(4) * cov).astype(F))


def test_predict_cov_refusals():
    c = Cov(Kernel([(RBF, 0, 1.0), (WHITE, 0.1), (4,)]))
    c.xstar[0, 0] = np.nan
    cases = [
        (c.addrs()[:9], c.params(), "gpr_predict_cov: addrs must contain 10 addresses, got 9"),
        (c.addrs(), c.params()[:5], "gpr_predict_cov: params must contain 6 or 9 values, got 5"),
        (c.addrs(a9=0), c.params(), "deruzo: null float32 buffer address"),
        (c.addrs(), c.params(info=3), "gpr_predict_cov_host: refusing to predict from a FAILED fit (info=3). "
         "DEVIATION 1634"),
        (c.addrs(), c.params(), "gpr: X_star contains NaN at row 0, feature 0; refused by name before any launch, "
         "because a NaN carries the VENDOR's payload and every stage here is a certified card stage (IDENTITY_PATHS "
         "row 39)"),
    ]
    for a, p, message in cases:
        assert refusal(gp.gpr_predict_cov, a, p) == message
    assert not c.mean.any() and not c.cov.any()


def test_cholesky_factor_and_solve():
    a = np.eye(2, dtype=F)
    l_out = np.full((2, 2), 9, F)
    s = np.zeros(4)
    assert gp.cholesky_factor([addr(a), addr(l_out), addr(s)], [2, 0.0]) == 0
    assert l_out.tolist() == [[1, 0], [0, 1]] and s.tolist() == [0, 32, 0, 0]
    rng = np.random.default_rng(2)
    g = rng.standard_normal((30, 30))
    A = (g @ g.T / 30 + np.eye(30)).astype(F)
    A = ((A + A.T) / 2).astype(F)
    L = np.zeros_like(A)
    s = np.zeros(4)
    assert gp.cholesky_factor([addr(A), addr(L), addr(s)], (30, gp.cholesky_profile_jitter())) == 0
    assert s[3] == JITTER and s[1] == 32
    np.testing.assert_allclose(L, np.linalg.cholesky(A.astype(np.float64) + JITTER * np.eye(30)), atol=1e-5)
    np.testing.assert_allclose(s[2], np.linalg.slogdet(A.astype(np.float64))[1], rtol=1e-5)
    b = rng.standard_normal((30, 5)).astype(F)
    x = np.zeros_like(b)
    assert gp.cholesky_solve([addr(L), addr(b), addr(x)], [30, 5] + s.tolist()) == 0
    np.testing.assert_allclose(x, np.linalg.solve(A.astype(np.float64), b), atol=1e-4)
    # A failed factor comes back with its info, and the solve refuses it.
    z = np.array([[0, 1], [1, 1]], F)
    s2 = np.zeros(4)
    assert gp.cholesky_factor([addr(z), addr(l_out), addr(s2)], [2, 0.0]) == 1
    assert s2.tolist() == [1, 32, 0, 0]
    x2 = np.zeros(2, F)
    assert refusal(gp.cholesky_solve, [addr(l_out), addr(np.ones(2, F)), addr(x2)], [2, 1] + s2.tolist()).startswith(
        "cholesky_solve_host: refusing to solve against a FAILED factorization (info=1). The leading minor of order 1")
    assert not x2.any()


def test_cholesky_refusals():
    a = np.eye(2, dtype=F)
    l_out = np.zeros((2, 2), F)
    s = np.zeros(4)
    nan = np.array([[np.nan, 0], [0, 1]], F)
    cases = [
        ([addr(a), addr(l_out)], [2, 0.0], "cholesky_factor: addrs must contain 3 addresses (a, l_out, scalars_out), "
         "got 2"),
        ([addr(a), addr(l_out), addr(s)], [2, 0.0, 1], "cholesky_factor: params must contain 2 values (n, jitter), "
         "got 3"),
        ([0, 0, addr(s)], [2, 0.0], "deruzo: null float32 buffer address"),
        ([0, addr(l_out), 0], [2, 0.0], "deruzo: null float64 buffer address"),
        ([addr(a), addr(l_out), addr(s)], [0, 0.0], "cholesky: the matrix must have a positive dimension, got n=0"),
        ([addr(a), addr(l_out), addr(s)], [2, 1e-6], "add_jitter: NUMERIC_IDENTICAL refuses the unpinned jitter "
         "0x358637bd. The ridge is part of profile deruzo.identical.cholesky.fp32.v1 and not a caller's free choice. "
         "The two pinned values are 0x00000000 (no ridge) and 0x35800000 (2^-20). DEVIATION 1637. For a larger "
         "ridge, apply the pinned one more than once and record how many times; to change the value, that is a v2."),
        ([addr(nan), addr(l_out), addr(s)], [2, -1.0], "cholesky: the matrix contains NaN at [0, 0]; refused by name "
         "before any launch (IDENTITY_PATHS row 39)"),
        ([addr(a), addr(l_out), addr(s)], [2, "7"], "must be real number, not str"),
    ]
    for ad, p, message in cases:
        assert message in refusal(gp.cholesky_factor, ad, p)
    assert not l_out.any() and not s.any()
    x = np.zeros(2, F)
    b = np.array([1, np.nan], F)
    base = [2, 1, 0, 32, 0.0, 0.0]
    solve_cases = [
        ([addr(a), addr(b)], base, "cholesky_solve: addrs must contain 3 addresses (l, b, x_out), got 2"),
        ([addr(a), addr(b), addr(x)], base[:5], "cholesky_solve: params must contain 6 values (n, nrhs, info, nb, "
         "logdet, jitter), got 5"),
        ([addr(a), addr(b), 0], base, "deruzo: null float32 buffer address"),
        ([addr(a), addr(b), addr(x)], [2, 0, 0, 32, 0.0, 0.0], "cholesky_solve_host: nrhs must be positive, got 0"),
        ([addr(a), addr(b), addr(x)], base, "cholesky_solve_host: the right-hand side contains NaN at flat index 1; "
         "refused by name (DEVIATION 1638)"),
    ]
    for ad, p, message in solve_cases:
        assert refusal(gp.cholesky_solve, ad, p) == message
    assert not x.any()
    # True reads as 1, 3.9 as 3, "7" as 7 where an integer is expected.
    eye3 = np.eye(3, dtype=F)
    l3 = np.zeros((3, 3), F)
    assert gp.cholesky_factor([addr(eye3), addr(l3), addr(s)], ["3", 0.0]) == 0 and l3.trace() == 3
    assert gp.cholesky_factor([addr(eye3), addr(l3), addr(s)], [True, 0.0]) == 0
    assert gp.cholesky_factor([addr(eye3), addr(l3), addr(s)], [3.9, 0.0]) == 0


# ---- posterior samples ----------------------------------------------------------------------

def philox_np(c0, c1, c2, c3, k0, k1):
    """Philox4x32-10 on numpy uint64 arrays holding 32-bit words; words 0 and 1 of the output."""
    M = np.uint64(0xFFFFFFFF)
    c0, c1, c2, c3 = (np.asarray(c, np.uint64) & M for c in (c0, c1, c2, c3))
    k0, k1 = np.uint64(k0), np.uint64(k1)
    for _ in range(10):
        p0, p1 = np.uint64(0xD2511F53) * c0, np.uint64(0xCD9E8D57) * c2
        c0, c1, c2, c3 = ((p1 >> np.uint64(32)) ^ c1 ^ k0) & M, p1 & M, ((p0 >> np.uint64(32)) ^ c3 ^ k1) & M, p0 & M
        k0, k1 = (k0 + np.uint64(0x9E3779B9)) & M, (k1 + np.uint64(0xBB67AE85)) & M
    return c0, c1


def normals_np(n_star, n_samples, seed):
    i, j = np.meshgrid(np.arange(n_star), np.arange(n_samples), indexing="ij")
    o0, o1 = philox_np(j, j >> 32, i // 2, np.full_like(i, 0x47505359), seed & 0xFFFFFFFF, seed >> 32)
    u1 = (o0 >> np.uint64(8)).astype(np.float64) * 2.0 ** -24
    u1[u1 == 0] = 2.0 ** -24
    u2 = (o1 >> np.uint64(8)).astype(np.float64) * 2.0 ** -24
    r, th = np.sqrt(-2 * np.log(u1)), u2 * 2 * np.pi
    return np.where(i % 2 == 0, r * np.cos(th), r * np.sin(th))


class Sample:
    def __init__(self, kernel, n_star, n_samples, n_train=30):
        self.fit = Fit(kernel, n=n_train)
        assert self.fit.call() == 0
        self.xstar = data(n_star, 3, 4)
        self.n_star, self.n_samples = n_star, n_samples
        self.y = np.zeros((n_star, n_samples), F)

    def call(self, seed_lo=5, seed_hi=0, info=0, extra=None, **over):
        f = self.fit
        a = [addr(f.x), addr(f.l), addr(f.dual), addr(self.xstar)] + f.kernel.addrs() + [addr(self.y)]
        for i, v in over.items():
            a[int(i[1:])] = v
        p = [f.n, f.d, self.n_star, len(f.kernel.nodes), f.kernel.n_ls, info, self.n_samples, seed_lo, seed_hi]
        return gp.gpr_sample_y(a, p + (extra or []))


def test_sample_normals_match_numpy():
    # A white kernel: zero mean, identity covariance, so the draws are the normals times
    # sqrt(1 + 2^-20), the factor of the ridged identity.
    s = Sample(Kernel([(WHITE, 1.0)]), n_star=7, n_samples=50)
    seed = 5 + (9 << 32)
    assert s.call(seed_lo=5, seed_hi=9) == 50
    np.testing.assert_allclose(s.y, normals_np(7, 50, seed) * np.sqrt(1 + 2.0 ** -20), atol=1e-6, rtol=1e-6)
    first = s.y.copy()
    # Rows 2k and 2k + 1 keep their draws when n_star grows; columns when n_samples grows.
    t = Sample(Kernel([(WHITE, 1.0)]), n_star=9, n_samples=60)
    t.call(seed_lo=5, seed_hi=9)
    assert t.y[:6, :50].tobytes() == first[:6].tobytes()
    # Seed halves.
    s.call(seed_lo=2**32 + 5, seed_hi=9)
    assert s.y.tobytes() == first.tobytes()
    s.call(seed_lo=5 + 2**32, seed_hi=0)
    b = s.y.copy()
    s.call(seed_lo=5, seed_hi=1)
    assert s.y.tobytes() == b.tobytes()
    s.call(seed_lo=5, seed_hi=0)
    assert s.y.tobytes() != b.tobytes()


def test_samples_approach_the_posterior(threads):
    kernel = Kernel([(RBF, 0, [1.0, 1.5, 2.0]), (WHITE, 0.05), (4,)])
    s = Sample(kernel, n_star=4, n_samples=20000)
    outs = []
    for t in THREADS:
        threads(t)
        s.call(seed_lo=123, seed_hi=4)
        outs.append(s.y.tobytes())
    assert outs[0] == outs[1] == outs[2]
    c = Cov(kernel, n_train=30, n_star=4)
    c.fit, c.xstar = s.fit, s.xstar
    gp.gpr_predict_cov(c.addrs(), c.params())
    y = s.y.astype(np.float64)
    scale = np.sqrt(np.diag(c.cov)).max()
    np.testing.assert_allclose(y.mean(1), c.mean, atol=0.05 * scale)
    np.testing.assert_allclose(np.cov(y), c.cov, atol=0.05 * scale ** 2)
    # Normalised targets: flush(flush(2 s) + 10) of the unnormalised sample.
    raw = s.y.copy()
    s.call(seed_lo=123, seed_hi=4, extra=[1, 2.0, 10.0])
    np.testing.assert_array_equal(s.y, (F(2) * raw + F(10)).astype(F))


def test_sample_refusals():
    s = Sample(Kernel([(RBF, 0, 1.0)]), n_star=3, n_samples=4)
    y0 = s.y.copy()
    assert refusal(lambda: s.call(info=3)) == ("gpr_sample_y: refusing to sample from a FAILED fit (info=3). The factor's "
                                       "columns from 2 onward are unfinished. DEVIATION 1634")
    s.n_samples = 0
    assert refusal(s.call) == "gpr_sample_y: n_samples must be at least 1, got 0"
    s.n_samples = 4
    assert refusal(lambda: s.call(a8=0)) == "deruzo: null float32 buffer address"
    # A factor that overstates the data makes K** - V^T V negative: no draw.
    s.xstar[:] = s.fit.x[:3]
    s.fit.l[:] = 0.1 * np.eye(s.fit.n, dtype=F)
    msg = refusal(s.call)
    assert msg.startswith("gpr_sample_y: the posterior covariance of the 3 query rows did not factor (info=1: the "
                          "leading minor of order 1 of K(X, X) - V^T V + 2^-20 I is not positive definite)") and \
        msg.endswith("add one, or sample fewer, distinct rows. DEVIATION 2793")
    assert s.y.tobytes() == y0.tobytes()
    with pytest.raises(Exception, match="params must contain 9 values"):
        gp.gpr_sample_y([0] * 9, [1] * 10)
