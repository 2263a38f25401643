"""deruzo_linmodels kinds 2 (GLM by Newton), 3 (Huber by L-BFGS) and 10 (logistic
regression cross-validation) against float64 references, and their contracts."""

import numpy as np
import pytest

from linmodels_ref import addr, fit, outputs_on_core_counts
from testutil import refusal
import deruzo_linmodels as lm



# ---- GLM ------------------------------------------------------------------------------

def unit64(power, link, y, eta):
    """Loss, first and second derivative in eta, float64."""
    if link == 0:
        r = eta - y
        return 0.5 * r * r, r, np.ones_like(r)
    if power == 0:
        mu = np.exp(eta)
        return 0.5 * (mu - y) ** 2, mu * (mu - y), mu * (2 * mu - y)
    if power == 1:
        mu = np.exp(eta)
        return mu - y * eta, mu - y, mu
    if power == 2:
        v = y * np.exp(-eta)
        return eta + v, 1 - v, v
    q1, q2 = 1 - power, 2 - power
    e1, e2 = np.exp(q1 * eta), np.exp(q2 * eta)
    return e2 / q2 - y * e1 / q1, e2 - y * e1, q2 * e2 - q1 * y * e1


def glm64(X, y, power, link, alpha, w=None, intercept=True, start=None):
    X = X.astype(np.float64)
    y = y.astype(np.float64)
    n, d = X.shape
    w = np.ones(n) if w is None else w.astype(np.float64)
    W = w.sum()
    A = np.hstack([X, np.ones((n, 1))]) if intercept else X
    p = A.shape[1]
    reg = np.r_[np.full(d, alpha), np.zeros(p - d)]

    def obj(c):
        eta = A @ c
        return np.sum(w * unit64(power, link, y, eta)[0]) / W + 0.5 * alpha * c[:d] @ c[:d]

    c = np.zeros(p) if start is None else start.astype(np.float64)
    for _ in range(100):
        _, g1, g2 = unit64(power, link, y, A @ c)
        g = A.T @ (w * g1) / W + reg * c
        if np.max(np.abs(g)) < 1e-13:
            break
        H = A.T @ (A * (w * np.maximum(g2, 0))[:, None]) / W + np.diag(reg)
        step = np.linalg.solve(H, -g)
        t, f0 = 1.0, obj(c)
        while obj(c + t * step) > f0 + 1e-4 * t * (g @ step) and t > 1e-12:
            t /= 2
        c = c + t * step
    return c


def glm_call(X, y, power, link, alpha, w=None, intercept=True, maxiter=50, tol=1e-6):
    n, d = X.shape
    p = d + 1 if intercept else d
    yy = y if w is None else np.concatenate([y, w]).astype(np.float32)
    return fit(2, X, yy, [maxiter, int(intercept), link, int(w is not None)], [power, alpha, tol], d + 3,
               3 * n + 3 * p + p * p)[1]


def glm_data(power, link, n=3000, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = (0.4 * rng.standard_normal((n, d))).astype(np.float32)
    eta = X.astype(np.float64) @ np.linspace(0.5, -0.4, d) + 0.3
    if link == 0:
        y = eta + 0.2 * rng.standard_normal(n)
    elif power == 1:
        y = rng.poisson(np.exp(eta))
    else:
        y = rng.gamma(2.0, np.exp(eta) / 2.0)
    return X, y.astype(np.float32)


# The stall rule (three accepted steps with an unchanged objective) ends a fit at the
# float32 resolution of the objective; where that resolution is coarse against the
# curvature (Gamma, an unweighted intercept-free Poisson) the tolerance is wider.
@pytest.mark.parametrize("power, link, weighted, intercept, rtol", [
    (1.0, 1, False, True, 1e-4), (2.0, 1, False, True, 2e-3), (1.5, 1, True, True, 1e-4),
    (0.0, 0, False, True, 1e-4), (0.5, 0, True, False, 1e-4), (1.0, 1, True, False, 1e-3)])
def test_glm_vs_float64_newton(power, link, weighted, intercept, rtol):
    X, y = glm_data(power, link, seed=int(power * 10) + link)
    w = np.random.default_rng(2).uniform(0.5, 2.0, len(y)).astype(np.float32) if weighted else None
    out = glm_call(X, y, power, link, 0.01, w, intercept)
    d = X.shape[1]
    ref = glm64(X, y, power, link, 0.01, w, intercept)
    got = out[:d + 1] if intercept else out[:d]
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=2e-5)
    assert out[d + 2] == 1.0 and 1 <= out[d + 1] <= 50
    if not intercept:
        assert out[d] == 0.0


def test_glm_start_and_iteration_flags():
    X, y = glm_data(1.0, 1, seed=5)
    d = X.shape[1]
    out = glm_call(X, y, 1.0, 1, 0.01, maxiter=0)
    np.testing.assert_array_equal(out[:d], 0.0)
    np.testing.assert_allclose(out[d], np.log(np.float32(np.mean(y.astype(np.float64)))), rtol=3e-7)
    assert out[d + 1] == 0.0 and out[d + 2] == 0.0
    # A fit stopped at the first gradient test reports 0 iterations and converged.
    out = glm_call(X, y, 1.0, 1, 0.01, tol=1e9)
    assert out[d + 1] == 0.0 and out[d + 2] == 1.0
    # The limit: iterations = maxiter, not converged.
    out = glm_call(X, y, 1.0, 1, 0.01, maxiter=1, tol=0.0)
    assert out[d + 1] == 1.0 and out[d + 2] == 0.0


def test_glm_zero_column_takes_gradient_step():
    X, y = glm_data(0.0, 0, n=500, seed=6)
    X[:, 2] = 0.0
    out = glm_call(X, y, 0.0, 0, 0.0, maxiter=1, tol=0.0)
    # Identity link, start b = mean(y), w = 0: the step is -g, accepted at t = 1 or a halving.
    d = X.shape[1]
    g = -(X.astype(np.float64).T @ (y - np.float32(np.mean(y)))) / len(y)
    assert out[2] == 0.0
    ratio = out[:d][[0, 1, 3]] / -g[[0, 1, 3]]
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-3)
    assert out[d + 1] == 1.0


@pytest.mark.parametrize("power, ys", [(1.5, [0, 0, 0]), (2.0, [1, 0, 2]), (1.0, [1, -1, 2]), (2.0, [1, -0.0, 2])])
def test_glm_domain(power, ys):
    X = np.ones((3, 1), np.float32)
    y = np.array(ys, np.float32)
    r, out = fit(2, X, y, [5, 1, 1, 0], [power, 0.0, 1e-6], 4, 3 * 3 + 6 + 4)
    assert r == 4
    np.testing.assert_array_equal(out, [0, 0, 0, -1.0])


def test_glm_domain_power_below_one_fits_anything():
    X = np.ones((3, 1), np.float32)
    y = np.array([-1, 0, 2], np.float32)
    out = fit(2, X, y, [5, 1, 0, 0], [0.5, 0.0, 1e-6], 4, 3 * 3 + 6 + 4)[1]
    assert out[3] != -1.0


# ---- Huber ----------------------------------------------------------------------------

def huber_grad64(X, y, params, eps, alpha, intercept, w=None):
    X = X.astype(np.float64)
    y = y.astype(np.float64)
    n, d = X.shape
    v = np.ones(n) if w is None else w.astype(np.float64)
    th = params[:d].astype(np.float64)
    b = float(params[d]) if intercept else 0.0
    sigma = np.exp(float(params[-1]))
    r = y - X @ th - b
    out = np.abs(r) > eps * sigma
    cin = np.where(out, 0.0, -2.0 * v * r / sigma)
    cout = np.where(out, -2.0 * eps * v * np.sign(r), 0.0)
    g_th = X.T @ (cin + cout) + 2 * alpha * th
    g_b = np.sum(cin + cout)
    g_s = sigma * (np.sum(v) - eps ** 2 * np.sum(v[out]) - np.sum((v * r * r / sigma ** 2)[~out]))
    return np.r_[g_th, [g_b] if intercept else [], g_s]


@pytest.mark.parametrize("intercept, weighted", [(True, False), (False, False), (True, True)])
def test_huber_gradient_vanishes(intercept, weighted):
    rng = np.random.default_rng(11)
    n, d = 1500, 3
    X = rng.standard_normal((n, d)).astype(np.float32)
    y = (X @ np.array([1.0, -2.0, 0.5]) + (1.0 if intercept else 0.0) + 0.3 * rng.standard_normal(n))
    y[:60] += rng.choice([-15, 15], 60)
    y = y.astype(np.float32)
    w = rng.uniform(0.5, 2.0, n).astype(np.float32) if weighted else None
    yy = y if w is None else np.concatenate([y, w])
    p = d + 2 if intercept else d + 1
    out = fit(3, X, yy, [200, int(intercept), int(weighted)], [1.35, 1e-3, 1e-5], d + 4 + p, 24 * p + 20 + n)[1]
    params = out[d + 4:d + 4 + p]
    g = huber_grad64(X, y, params, 1.35, 1e-3, intercept, w)
    assert np.max(np.abs(g)) < 2e-3 * n
    np.testing.assert_allclose(out[:d], params[:d])
    assert out[d] == (params[d] if intercept else 0.0)
    np.testing.assert_allclose(out[d + 1], np.exp(params[-1]), rtol=1e-6)
    np.testing.assert_allclose(out[:d], [1.0, -2.0, 0.5], atol=0.05)
    assert out[d + 2] >= 1


def test_huber_no_iterations_and_threshold_inlier():
    X = np.zeros((4, 1), np.float32)
    y = np.array([1.0, -1.0, 0.5, 2.0], np.float32)
    out = fit(3, X, y, [0, 1, 0], [1.0, 0.0, 1e-6], 1 + 4 + 3, 24 * 3 + 20 + 4)[1]
    np.testing.assert_array_equal(out, [0, 0, 1, 0, 0, 0, 0, 0])
    # At theta = b = 0 and sigma = 1, |r| = 1 = T is an inlier: the gradient of s is
    # N - eps^2 m - sum_in r^2 = 4 - 1 * 1 - (1 + 1 + 0.25) = 0.75 (only 2.0 is an outlier).
    assert np.isclose(huber_grad64(X, y, np.zeros(3), 1.0, 0.0, True)[-1], 0.75)


# ---- logistic CV ----------------------------------------------------------------------

def logistic64(X, codes, K, C, intercept=True, w=None):
    """Newton optimum of (1/N) sum w l + |coef|^2 / (2 C N) in float64; K = 1 binary."""
    X = X.astype(np.float64)
    n, d = X.shape
    v = np.ones(n) if w is None else w.astype(np.float64)
    N = v.sum()
    A = np.hstack([X, np.ones((n, 1))]) if intercept else np.hstack([X, np.zeros((n, 1))])
    Kc = max(K, 1)
    Y = (codes[:, None] == (np.arange(Kc) if K > 1 else np.array([1]))).astype(np.float64)
    reg = np.tile(np.r_[np.ones(d), 0.0], Kc) / (C * N)
    Wt = np.zeros((d + 1) * Kc)
    for _ in range(100):
        S = A @ Wt.reshape(Kc, d + 1).T
        if K == 1:
            P = 1 / (1 + np.exp(-S))
            E = P - Y
            Hs = [(P * (1 - P))[:, 0]]
        else:
            P = np.exp(S - S.max(1, keepdims=True))
            P /= P.sum(1, keepdims=True)
            E = P - Y
        g = (A.T @ (v[:, None] * E)).T.ravel() / N + reg * Wt
        if np.max(np.abs(g)) < 1e-12:
            break
        H = np.zeros((len(Wt), len(Wt)))
        for a in range(Kc):
            for b in range(Kc):
                c = (P[:, a] * ((a == b) - P[:, b])) if K > 1 else Hs[0]
                H[a * (d + 1):(a + 1) * (d + 1), b * (d + 1):(b + 1) * (d + 1)] = A.T @ (A * (v * c)[:, None]) / N
        H += np.diag(reg) + np.diag(np.where(reg == 0, 1e-9, 0))  # softmax intercepts: a common shift is free
        if not intercept:
            idx = np.arange(d, len(Wt), d + 1)
            H[idx, idx] = 1.0
            g[idx] = 0.0
        Wt = Wt - np.linalg.solve(H, g)
    return Wt.reshape(Kc, d + 1)


def logcv_call(X, codes, K, grid, F, maxiter=100, intercept=True, weights=None, tol=1e-6):
    n, d = X.shape
    G = len(grid)
    P = (d + 1) * K
    y = [codes.astype(np.float32), np.full(n, 9.0, np.float32)]
    if weights is not None:
        y += [weights[0], weights[1]]
    y = np.concatenate(y).astype(np.float32)
    out = fit(10, X, y, [maxiter, int(intercept), K, G, F, int(weights is not None)], [tol] + list(grid) or [tol, 1.0],
              K * d + K + 2 + F * G, 25 * P + (K + 1) * n + 11, 4)[1]
    np.testing.assert_array_equal(y[n:2 * n], 9.0)  # the fold ids go into the binding's copy
    return out


def blobs(K, n=600, d=3, seed=0, spread=1.0):
    rng = np.random.default_rng(seed)
    Kc = max(K, 2)
    codes = rng.integers(0, Kc, n)
    centres = 2.0 * rng.standard_normal((Kc, d))
    X = (centres[codes] + spread * rng.standard_normal((n, d))).astype(np.float32)
    return X, codes


@pytest.mark.parametrize("K, intercept", [(1, True), (3, True), (1, False), (4, True)])
def test_logcv_refit_vs_float64(K, intercept):
    X, codes = blobs(K, seed=K, spread=2.0)
    grid = np.array([0.05, 0.5, 5.0], np.float32)
    out = logcv_call(X, codes, K, grid, 3, maxiter=500, intercept=intercept, tol=1e-7)
    d = X.shape[1]
    C = out[K * d + K]
    ref = logistic64(X, codes, K, float(C), intercept)
    np.testing.assert_allclose(out[:K * d].reshape(K, d), ref[:, :d], rtol=1e-3, atol=1e-3)
    icpt = out[K * d:K * d + K].astype(np.float64)
    if K > 1:  # softmax intercepts are defined up to a common shift
        icpt, ref[:, d] = icpt - icpt.mean(), ref[:, d] - ref[:, d].mean()
    np.testing.assert_allclose(icpt, ref[:, d] if intercept else 0.0, rtol=1e-3, atol=1e-3)
    # The chosen grid point has the first largest mean fold score.
    means = out[K * d + K + 2:].reshape(3, 3).sum(0, dtype=np.float32) / np.float32(3)
    assert list(grid).index(C) == int(np.argmax(means))


def test_logcv_fold_scores_on_separated_classes():
    X, codes = blobs(3, n=300, seed=9, spread=0.05)
    out = logcv_call(X, codes, 3, [1.0, 10.0], 4)
    scores = out[3 * 3 + 3 + 2:]
    np.testing.assert_array_equal(scores, 1.0)
    assert out[3 * 3 + 3] == 1.0  # equal means: the first grid value


def test_logcv_weighted_scores():
    X, codes = blobs(1, n=400, seed=4, spread=3.0)
    rng = np.random.default_rng(3)
    tw, sw = rng.uniform(0.5, 2, 400).astype(np.float32), rng.uniform(0.5, 2, 400).astype(np.float32)
    out = logcv_call(X, codes, 1, [1.0], 2, weights=(tw, sw))
    ref = logistic64(X, codes, 1, 1.0, True, tw)
    np.testing.assert_allclose(out[:3], ref[0, :3], rtol=1e-3, atol=1e-3)
    assert 0.5 < out[1 * 3 + 1 + 2] <= 1.0


@pytest.mark.parametrize("F, grid", [(0, [0.7, 3.0]), (3, [])])
def test_logcv_no_folds_or_no_grid_refits_first_value(F, grid):
    X, codes = blobs(1, n=200, seed=2)
    n, d = X.shape
    y = np.concatenate([codes, np.zeros(n)]).astype(np.float32)
    fp = [1e-7] + (grid or [0.7])
    out = fit(10, X, y, [100, 1, 1, len(grid), F, 0], fp, d + 3 + F * len(grid), 25 * (d + 1) + 2 * n + 11, 4)[1]
    assert out[d + 1] == np.float32(0.7)
    ref = logistic64(X, codes, 1, 0.7)
    np.testing.assert_allclose(out[:d + 1], ref[0], rtol=1e-3, atol=1e-3)


# ---- contracts ------------------------------------------------------------------------

def test_smooth_kind_contracts():
    X = np.zeros((100, 2), np.float32)
    y = np.zeros(400, np.float32)
    out = np.full(40, 7.0, np.float32)

    def call(kind, sizes, ip, fp):
        return refusal(lm.x_linear_fit, kind, addr(X), addr(y), sizes, ip, fp, addr(out))

    assert call(2, [100, 2, 200, 100, 5, 309 + 9, 0, 4, 3], [5, 1, 2, 0], [1, 0, 0]) == \
        "x_linear: kind 2: ip[2] (link) must be 0 or 1, got 2"
    assert call(2, [100, 2, 200, 100, 4, 318, 0, 4, 3], [5, 1, 1, 0], [1, 0, 0]) == (
        "x_linear: kind 2 needs ip >= 4, fp >= 3, y >= 100, out >= 5, float work >= 318 and int work >= 0; "
        "got ip 4, fp 3, y 100, out 4, float work 318, int work 0 at n = 100, d = 2")
    assert call(2, [100, 2, 200, 100, 5, 318, 0, 4, 0], [5, 1, 1, 0], []).startswith("x_linear: kind 2 needs")
    assert call(3, [100, 2, 200, 100, 10, 24 * 4 + 20 + 100, 0, 3, 3], [5, 1, 1], [1, 0, 0]) == (
        "x_linear: kind 3 needs ip >= 3, fp >= 3, y >= 200, out >= 10, float work >= 216 and int work >= 0; "
        "got ip 3, fp 3, y 100, out 10, float work 216, int work 0 at n = 100, d = 2")
    ok10 = [100, 2, 200, 400, 40, 25 * 9 + 400 + 11, 4, 6, 3]
    assert call(10, ok10, [5, 1, 0, 2, 3, 0], [1, 1, 1]) == "x_linear: kind 10: ip[2] (classes) must be >= 1, got 0"
    assert call(10, ok10, [5, 1, 2, -1, 3, 0], [1, 1, 1]) == \
        "x_linear: kind 10: ip[3] (grid points) must be >= 0, got -1"
    assert call(10, ok10, [5, 1, 2, 2, -3, 0], [1, 1, 1]) == "x_linear: kind 10: ip[4] (folds) must be >= 0, got -3"
    assert call(10, ok10[:3] + [199] + ok10[4:], [5, 1, 2, 2, 3, 0], [1, 1, 1]).startswith(
        "x_linear: kind 10 needs ip >= 6, fp >= 3, y >= 200, out >= 14")
    assert call(10, ok10[:3] + [399] + ok10[4:], [5, 1, 2, 2, 3, 1], [1, 1, 1]).startswith(
        "x_linear: kind 10 needs ip >= 6, fp >= 3, y >= 400")
    y[7] = 3.0
    assert call(10, ok10, [5, 1, 3, 2, 3, 0], [1, 1, 1]) == \
        "x_linear: kind 10: class code of row 7 truncates to 3, outside [0, 3)"
    y[7] = -1.0
    assert call(10, ok10, [5, 1, 1, 2, 3, 0], [1, 1, 1]) == \
        "x_linear: kind 10: class code of row 7 truncates to -1, outside [0, 2)"
    y[7] = 1.9
    ok10[4] = 30
    assert lm.x_linear_fit(10, addr(X), addr(y), ok10, [1, 1, 1, 2, 3, 0], [1, 1, 1], addr(out)) == 30
    np.testing.assert_array_equal(out[30:], 7.0)  # out beyond n_out untouched


# ---- the same bits on any core count ---------------------------------------------------

CHILD = r"""
import sys, numpy as np
from linmodels_ref import fit
rng = np.random.default_rng(1)
n, d = 9000, 5
X = (0.3 * rng.standard_normal((n, d))).astype(np.float32)
yp = rng.poisson(np.exp(X @ np.linspace(1, -1, d))).astype(np.float32)
w = rng.uniform(0.5, 2, n).astype(np.float32)
codes = rng.integers(0, 3, n).astype(np.float32)
outs = [fit(2, X, np.concatenate([yp, w]), [6, 1, 1, 1], [1.0, 0.01, 0.0], d + 3, 3 * n + 3 * (d + 1) + (d + 1) ** 2)[1],
        fit(3, X, np.concatenate([yp, w]), [15, 1, 1], [1.35, 0.01, 0.0], d + 4 + d + 2, 24 * (d + 2) + 20 + n)[1],
        fit(10, X, np.concatenate([codes, codes, w, w]), [8, 1, 3, 2, 2, 1], [0.0, 0.5, 2.0], 3 * d + 3 + 2 + 4,
            25 * 3 * (d + 1) + 4 * n + 11, 4)[1]]
sys.stdout.write(np.concatenate(outs).view(np.uint32).tobytes().hex())
"""



def test_same_bits_on_1_3_and_all_cores():
    one, three, every = outputs_on_core_counts(CHILD)
    assert one == three == every
