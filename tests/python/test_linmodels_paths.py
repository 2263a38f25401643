"""deruzo_linmodels kinds 7 (quantile regression by ADMM) and 6 (LARS and Lasso-LARS)
against float64 references, their contracts, and the same bits on any core count."""
import itertools

import numpy as np
import pytest

import deruzo_linmodels as lm
from linmodels_ref import addr, fit, outputs_on_core_counts
from testutil import refusal


# ---- quantile regression ---------------------------------------------------------------

def quantile_call(X, y, tau, alpha=0.0, iters=2000, intercept=True, w=None, tol=(1e-6, 1e-5), scaled=1):
    n, d = X.shape
    p = d + 1 if intercept else d
    yy = y if w is None else np.concatenate([y, w])
    return fit(7, X, yy.astype(np.float32), [iters, int(intercept), int(w is not None)],
               [tau, alpha, tol[0], tol[1], scaled], d + 3, p * p + 3 * p + 4 * n + 3 * d)[1]


def pinball(r, tau):
    return np.sum(np.where(r >= 0, tau * r, (tau - 1) * r))


# ADMM with residual balancing reaches the pinball optimum to the resolution its
# tolerances allow, wandering slowly inside the flat set of minimisers; the checks are on
# the objective.
@pytest.mark.parametrize("tau", [0.1, 0.3, 0.5, 0.9])
def test_intercept_only_fit_is_the_quantile(tau):
    rng = np.random.default_rng(int(tau * 10))
    y = rng.standard_normal(301).astype(np.float32)
    out = quantile_call(np.zeros((301, 0), np.float32), y, tau, tol=(1e-4, 1e-4))
    q = np.quantile(y.astype(np.float64), tau, method="inverted_cdf")
    assert pinball(y - out[0], tau) <= pinball(y - q, tau) * (1 + 1e-3)
    assert abs(out[0] - q) < 0.05


@pytest.mark.parametrize("tau", [0.25, 0.5, 0.8])
def test_one_feature_objective_near_the_best_line(tau):
    rng = np.random.default_rng(3)
    n = 40
    x = rng.uniform(-2, 2, n)
    y = 1.5 * x + 0.5 + rng.standard_normal(n) * (1 + 0.5 * np.abs(x))
    X = x.reshape(-1, 1).astype(np.float32)
    out = quantile_call(X, y.astype(np.float32), tau, tol=(1e-4, 1e-4))
    xf, yf = X[:, 0].astype(np.float64), y.astype(np.float32).astype(np.float64)
    best = min(pinball(yf - (yf[j] + (yf[k] - yf[j]) / (xf[k] - xf[j]) * (xf - xf[j])), tau)
               for j, k in itertools.combinations(range(n), 2) if xf[k] != xf[j])
    got = pinball(yf - (out[0] * xf + out[1]), tau)
    assert got <= best * (1 + 1e-3), (got, best)


def admm64(X, y, tau, alpha, iters, eabs, erel, intercept=True):
    """Float64 replay of the same ADMM (diagonal metric, balancing every 10 iterations)."""
    n, d = X.shape
    X = X.astype(np.float64)
    y = y.astype(np.float64)
    A = np.hstack([X, np.ones((n, 1))]) if intercept else X
    p = A.shape[1]
    H = A.T @ A
    D = np.array([H[j, j] if H[j, j] > 0 else 1.0 for j in range(d)])
    H[np.arange(d), np.arange(d)] += D
    Hinv = np.linalg.inv(H)
    z, u, v, t = np.zeros(n), np.zeros(n), np.zeros(d), np.zeros(d)
    rho = 1 / (n * max(np.mean(np.abs(y - y.mean())), 1e-6))
    for k in range(1, iters + 1):
        c = A.T @ (y - z - u)
        c[:d] += D * (v - t)
        beta = Hinv @ c
        kap = 1 / (rho * n)
        f = A @ beta
        r = y - f - u
        zn = np.where(r > tau * kap, r - tau * kap, np.where(r < -(1 - tau) * kap, r + (1 - tau) * kap, 0))
        dz, z = zn - z, zn
        e = f + z - y
        u = u + e
        atdz = A.T @ dz
        w = beta[:d] + t
        kj = alpha / (rho * D)
        vn = np.where(kj < w, w - kj, np.where(w < -kj, w + kj, 0))
        dv, v = vn - v, vn
        delta = beta[:d] - v
        t = t + delta
        rr = np.sqrt(e @ e + np.sum(D * delta * delta))
        s = rho * np.sqrt(np.sum(D * dv * dv) + np.sum(atdz[:d] ** 2 / D) + (atdz[d] ** 2 if intercept else 0))
        epri = np.sqrt(n + d) * eabs + erel * max(np.linalg.norm(f), np.linalg.norm(z), np.linalg.norm(y),
                                                  np.sqrt(np.sum(D * beta[:d] ** 2)), np.sqrt(np.sum(D * v ** 2)))
        edual = np.sqrt(p) * eabs + rho * erel * np.sqrt(u @ u + np.sum(D * t * t))
        if rr <= epri and s <= edual:
            return v, beta, k
        if k % 10 == 0:
            R, S = rr * edual, s * epri
            fac = 2 if 10 * S < R else (0.5 if 10 * R < S else 1)
            rho, t, u = rho * fac, t / fac, u / fac
    return v, beta, iters


@pytest.mark.parametrize("tau, alpha, intercept", [(0.5, 0.0, True), (0.3, 0.02, True), (0.7, 0.01, False)])
def test_quantile_matches_a_float64_replay(tau, alpha, intercept):
    rng = np.random.default_rng(11)
    X = rng.standard_normal((80, 3)).astype(np.float32)
    y = (X @ np.array([1.0, -0.5, 0.0]) + 0.7 + rng.standard_normal(80)).astype(np.float32)
    out = quantile_call(X, y, tau, alpha=alpha, iters=60, intercept=intercept, tol=(0.0, 0.0))
    v, beta, k = admm64(X, y, tau, alpha, 60, 0.0, 0.0, intercept)
    np.testing.assert_allclose(out[:3], v, rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(out[3], beta[3] if intercept else 0.0, rtol=1e-3, atol=1e-4)
    assert out[4] == 60 and out[5] == 0.0


def test_quantile_edges_and_weights():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((60, 3)).astype(np.float32)
    y = (X @ np.array([1.0, 0.0, -1.0]) + rng.standard_normal(60)).astype(np.float32)
    np.testing.assert_array_equal(quantile_call(X, y, 0.5, iters=0), 0.0)
    out = quantile_call(X, y, 0.5, intercept=False)
    assert out[3] == 0.0 and out[5] == 1.0
    # A heavy L1 penalty zeroes the coefficients; the intercept is then the median.
    out = quantile_call(X, y, 0.5, alpha=100.0)
    np.testing.assert_array_equal(out[:3], 0.0)
    # Integer weights act as repeated rows.
    w = rng.integers(1, 4, 60).astype(np.float32)
    ow = quantile_call(X, y, 0.3, w=w)
    rep = np.repeat(np.arange(60), w.astype(int))
    orp = quantile_call(X[rep], y[rep], 0.3)
    obj = lambda o, XX, yy: pinball(yy - XX.astype(np.float64) @ o[:3] - o[3], 0.3)
    assert abs(obj(ow, X[rep], y[rep]) - obj(orp, X[rep], y[rep])) <= 2e-3 * obj(orp, X[rep], y[rep])


# ---- LARS ------------------------------------------------------------------------------

def lars_call(X, y, lasso=0, alpha_min=0.0, max_iter=100, intercept=1, positive=0):
    n, d = X.shape
    return fit(6, X, y.astype(np.float32), [max_iter, intercept, lasso, positive], [alpha_min], 2 * d + 4,
               2 * d * d + 6 * d, 2 * d)[1]


def test_lars_to_zero_penalty_is_least_squares():
    rng = np.random.default_rng(1)
    n, d = 200, 6
    X = rng.standard_normal((n, d)).astype(np.float32)
    y = (X @ rng.standard_normal(d) + 0.3 + 0.2 * rng.standard_normal(n)).astype(np.float32)
    out = lars_call(X, y)
    Xd = X.astype(np.float64)
    A = np.hstack([Xd, np.ones((n, 1))])
    ref = np.linalg.lstsq(A, y.astype(np.float64), rcond=None)[0]
    np.testing.assert_allclose(out[:d + 1], ref, rtol=1e-3, atol=1e-4)
    assert out[d + 3] == d and sorted(out[d + 4:2 * d + 4].astype(int).tolist()) == list(range(d))


def test_orthogonal_design_soft_thresholds():
    n, d = 64, 4
    H = np.linalg.qr(np.random.default_rng(2).standard_normal((n, d + 1)))[0]
    Q = H - H.mean(0)  # centred, nearly orthogonal columns; made exactly orthogonal below
    Q = np.linalg.qr(Q[:, :d])[0] * np.sqrt(n)
    Q -= Q.mean(0)
    X = Q.astype(np.float32)
    y = (X @ np.array([3.0, -2.0, 0.5, 0.1]) + 0.05 * np.random.default_rng(3).standard_normal(n)).astype(np.float32)
    alpha = 0.4
    out = lars_call(X, y, lasso=1, alpha_min=alpha)
    Xd = X.astype(np.float64)
    c = Xd.T @ (y - y.mean())
    nrm = np.sum(Xd * Xd, 0)
    soft = np.sign(c) * np.maximum(np.abs(c) - n * alpha, 0) / nrm
    np.testing.assert_allclose(out[:d], soft, rtol=2e-3, atol=2e-3)
    assert out[d + 2] == np.float32(alpha)


def test_lasso_lars_meets_the_optimality_conditions():
    rng = np.random.default_rng(4)
    n, d = 150, 8
    X = rng.standard_normal((n, d)).astype(np.float32)
    X[:, 3] = X[:, 1] * 0.7 + 0.3 * X[:, 3]
    y = (X @ np.array([2, 0, 0, -1.5, 0, 0.7, 0, 0]) + 0.5 * rng.standard_normal(n)).astype(np.float32)
    alpha = 0.05
    out = lars_call(X, y, lasso=1, alpha_min=alpha)
    w = out[:d].astype(np.float64)
    Xc = X.astype(np.float64) - X.mean(0, dtype=np.float64)
    grad = Xc.T @ (y - y.mean() - Xc @ w) / n
    active = w != 0
    assert np.all(np.abs(grad) <= alpha * (1 + 1e-3) + 1e-5)
    np.testing.assert_allclose(grad[active], alpha * np.sign(w[active]), rtol=1e-3, atol=1e-5)


def test_lars_duplicate_feature_is_excluded_and_edges():
    rng = np.random.default_rng(6)
    n = 100
    a = rng.standard_normal(n)
    X = np.stack([a, a, rng.standard_normal(n)], 1).astype(np.float32)
    y = (2 * a + 0.5 * X[:, 2] + 0.1 * rng.standard_normal(n)).astype(np.float32)
    out = lars_call(X, y)
    d = 3
    assert out[d + 3] == 2 and out[d + 4 + 2] == -1.0
    assert sorted(out[d + 4:d + 6].astype(int).tolist()) in ([0, 2], [1, 2])
    # d = 0: the intercept is the mean; the final penalty is alpha_min above 2^-23.
    y1 = np.array([1.0, 2.0, 6.0], np.float32)
    out = lars_call(np.zeros((3, 0), np.float32), y1, alpha_min=0.5)
    assert out.tolist() == [3.0, 0.0, 0.5, 0.0]
    # max_iter = 0 stops at the first pass with zero coefficients and C / n.
    out = lars_call(X, y, max_iter=0)
    np.testing.assert_array_equal(out[:3], 0.0)
    assert out[4] == 0 and out[5] > 0


def test_path_kind_contracts():
    X = np.zeros((10, 3), np.float32)
    y = np.zeros(20, np.float32)
    o = np.full(20, 7.0, np.float32)
    assert refusal(lm.x_linear_fit, 6, addr(X), addr(y), [10, 3, 30, 10, 10, 36, 5, 4, 1], [5, 1, 0, 0], [0.0],
                   addr(o)).endswith("int work 5 at n = 10, d = 3")
    assert refusal(lm.x_linear_fit, 7, addr(X), addr(y), [10, 3, 30, 10, 6, 16 + 12 + 40 + 9, 0, 3, 5],
                   [5, 1, 1], [0.5, 0, 0, 0, 0], addr(o)).startswith(
        "x_linear: kind 7 needs ip >= 3, fp >= 5, y >= 20, out >= 6, float work >= 77")
    np.testing.assert_array_equal(o, 7.0)


CHILD = r"""
import sys, numpy as np
from linmodels_ref import fit
rng = np.random.default_rng(8)
n, d = 9000, 5
X = rng.standard_normal((n, d)).astype(np.float32)
y = (X @ np.linspace(-1, 1, d) + rng.standard_normal(n)).astype(np.float32)
w = rng.uniform(0.5, 2, n).astype(np.float32)
p = d + 1
out = fit(7, X, np.concatenate([y, w]), [60, 1, 1], [0.3, 0.01, 1e-7, 1e-6, 1], d + 3, p * p + 3 * p + 4 * n + 3 * d)[1]
sys.stdout.write(out.view(np.uint32).tobytes().hex())
"""


def test_quantile_same_bits_on_1_3_and_all_cores():
    one, three, every = outputs_on_core_counts(CHILD)
    assert one == three == every
