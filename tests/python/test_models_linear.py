"""deruzo_models: ols_fit, ridge_fit and ols_predict."""
import numpy as np
import pytest

import deruzo_models as dm
import models_reference as ref
from knn_reference import THREADS, bits, threads  # noqa: F401 (fixture)
from testutil import refusal

F = np.float32
NULL = "deruzo: null float32 buffer address"


def fit(entry, X, y, *extra, coef=None):
    n, d = X.shape
    coef = np.full(d, 7.0, F) if coef is None else coef
    getattr(dm, entry)(X.ctypes.data, y.ctypes.data, coef.ctypes.data, [n, d, *extra])
    return coef


def problem(n, d, seed=0, noise=0.1):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)).astype(F)
    y = (X.astype(float) @ rng.standard_normal(d) + noise * rng.standard_normal(n)).astype(F)
    return X, y


@pytest.mark.parametrize("n,d", [(400, 1), (600, 40), (900, 150), (64, 64)])
def test_ols_agrees_with_lstsq(n, d):
    X, y = problem(n, d, seed=d)
    if n == d:  # a well-conditioned square design
        X = (np.eye(d) * 4 + 0.3 * X).astype(F)
    want = np.linalg.lstsq(X.astype(float), y.astype(float), rcond=None)[0]
    got = fit("ols_fit", X, y)
    assert np.abs(got - want).max() <= 3e-4 * max(1.0, np.abs(want).max())


def test_ols_collinear_design_fits_the_same_values():
    rng = np.random.default_rng(3)
    base = rng.integers(-8, 9, size=(300, 3)).astype(F)
    X = np.column_stack([base, base[:, 0] + base[:, 1]]).astype(F)
    y = (base.astype(float) @ [1.0, -2.0, 0.5] + 0.01 * rng.standard_normal(300)).astype(F)
    coef = fit("ols_fit", X, y)
    want = np.linalg.lstsq(X.astype(float), y.astype(float), rcond=None)[0]
    assert np.abs(X.astype(float) @ coef - X.astype(float) @ want).max() < 1e-3


def test_ols_zero_column_gets_a_zero_coefficient():
    X = np.zeros((5, 1), F)
    assert fit("ols_fit", X, np.ones(5, F)).tolist() == [0.0]


def _ridge_ref(X, y, alpha):
    X6 = X.astype(float)
    return np.linalg.solve(X6.T @ X6 + alpha * np.eye(X.shape[1]), X6.T @ y.astype(float))


@pytest.mark.parametrize("alpha", [0.0, 0.5, 10.0, 1000.0])
@pytest.mark.parametrize("scale", [1.0, 2.0 ** 17])
def test_ridge_agrees_with_the_normal_equations(alpha, scale):
    # scale 2^17 on 64 rows puts the Gram entries near 2^40
    X, y = problem(64, 12, seed=5)
    X = (X * F(scale)).astype(F)
    a = alpha * scale * scale
    want = _ridge_ref(X, y, a)
    got = fit("ridge_fit", X, y, a)
    assert np.abs(got - want).max() <= 2e-4 * max(np.abs(want).max(), 1.0 / scale)


def test_ridge_alpha_zero_on_a_rank_deficient_design_is_finite():
    X = np.ones((6, 3), F)
    got = fit("ridge_fit", X, np.arange(6, dtype=F), 0)
    assert np.all(np.isfinite(got))
    assert abs(float(X[0] @ got) - 2.5) < 1e-4


def test_ridge_negative_zero_alpha_passes_and_nan_gives_nan():
    X, y = problem(20, 3)
    assert np.all(np.isfinite(fit("ridge_fit", X, y, -0.0)))
    assert np.all(np.isnan(fit("ridge_fit", X, y, float("nan"))))


def _nan_design():
    X, y = problem(30, 4)
    X[3, 2] = np.nan
    return X, y


@pytest.mark.parametrize("entry,extra,head", [
    ("ols_fit", (), "lstsq_eig: the device Jacobi did not converge in 15 sweeps on the 4 x 4 Gram matrix; "
                    "||offdiag(A^T A)||_F / ||A^T A||_F is still "),
    ("ridge_fit", (1.0,), "svdEig: the device Jacobi did not converge in 15 sweeps on the 4 x 4 Gram matrix; "
                          "||offdiag||_F / ||.||_F is still "),
])
def test_nan_design_reports_non_convergence(entry, extra, head):
    X, y = _nan_design()
    coef = np.full(4, 7.0, F)
    msg = refusal(lambda: fit(entry, X, y, *extra, coef=coef))
    assert msg.startswith(head)
    assert coef.tolist() == [7.0] * 4


RIDGE_D1 = ("ridgeFit: n_cols == 1 selects ridgeSVD (ridge.cuh:210), which is NOT IMPLEMENTED (raft svdQR is "
            "cuSOLVER gesvd, no equivalent). cuML's Python layer forces the same switch (ridge.pyx:355). See "
            "glm/NOT_IMPLEMENTED.tsv")
DEV550 = ("olsFit: n_cols > n_rows selects lstsq_min_norm (DEVIATION 550), which has no CPU restatement yet; the "
          "host OLS fit covers the tall shape (lstsq_eig) only.")
X8 = np.ones((8, 8), F)
Y8 = np.ones(8, F)


@pytest.mark.parametrize("entry,x,y,coef,params,want", [
    ("ols_fit", 1, 1, 1, [2, 2, 0], "ols_fit: params must contain n_rows, n_features"),
    ("ridge_fit", 1, 1, 1, [2, 2], "ridge_fit: params must contain n_rows, n_features, alpha"),
    ("ols_predict", 1, 1, 1, [2, 2], "ols_predict: params must contain n_rows, n_features, intercept"),
    # the output address is refused before any params slot is read
    ("ols_fit", 1, 1, 0, ["bad", 2], NULL),
    ("ridge_fit", 1, 1, 0, ["bad", 2, 0.5], NULL),
    ("ols_predict", 1, 1, 0, ["bad", 2, 0.5], NULL),
    # a null input only after the counts
    ("ols_fit", 0, 0, None, [0, 2], "estimators host: n_rows must be at least 1, got 0"),
    ("ols_fit", 0, None, None, [2, 0], "estimators host: n_features must be at least 1, got 0"),
    ("ols_fit", 0, None, None, [2, 2], NULL),
    ("ols_fit", None, 0, None, [2, 2], NULL),
    ("ols_predict", 0, None, None, [-1, 2, 0.0], "estimators host: n_rows must be at least 1, got -1"),
    ("ols_predict", 0, None, None, [2, 2, 0.0], NULL),
    ("ols_predict", None, 0, None, [2, 2, 0.0], NULL),
    ("ols_fit", None, None, None, [1, 1], "olsFit: number of rows cannot be less than two"),
    ("ols_fit", None, None, None, [3, 4], DEV550),
    ("ridge_fit", None, None, None, [1, 1, 0.5], "ridgeFit: number of rows cannot be less than two"),
    ("ridge_fit", None, None, None, [4, 2, -0.5], "ridgeFit: alpha must be non-negative"),
    ("ridge_fit", None, None, None, [4, 1, 0.5], RIDGE_D1),
    ("ols_fit", None, None, None, [2 ** 62, 4], "ols_fit: size product overflows int64"),
    ("ridge_fit", None, None, None, [4, 2 ** 62, 1.0], "ridge_fit: size product overflows int64"),
    ("ols_predict", None, None, None, [2 ** 62, 4, 1.0], "ols_predict: size product overflows int64"),
    ("ols_fit", None, None, None, [2, True], "estimators host: integers expected, not booleans"),
])
def test_refusals_in_order(entry, x, y, coef, params, want):
    out = np.full(8, 7.0, F)
    a = [X8.ctypes.data if x is None else x, Y8.ctypes.data if y is None else y,
         out.ctypes.data if coef is None else coef]
    if entry == "ols_predict":
        a[1] = Y8.ctypes.data if y is None else y
    assert refusal(getattr(dm, entry), *a, params) == want
    assert out.tolist() == [7.0] * 8


def test_ols_fit_square_design_is_accepted():
    X = np.eye(3, dtype=F) * F(2)
    assert fit("ols_fit", X, np.array([2, 4, 6], F)).tolist() == [1.0, 2.0, 3.0]


def _predict_data():
    rng = np.random.default_rng(11)
    X = rng.standard_normal((301, 37)).astype(F)
    X[::7, 3] = F(1e-40)  # subnormal inputs are flushed
    X[5, :] = -0.0
    coef = rng.standard_normal(37).astype(F)
    coef[9] = F(-2e-39)
    return X, coef


@pytest.mark.parametrize("intercept", [0.0, -0.0, 1.5, 1e-40, float("nan")])
@pytest.mark.parametrize("t", THREADS)
def test_ols_predict_bits(threads, intercept, t):
    threads(t)
    X, coef = _predict_data()
    out = np.full(X.shape[0], 7.0, F)
    assert dm.ols_predict(X.ctypes.data, coef.ctypes.data, out.ctypes.data, [X.shape[0], 37, intercept]) == 0
    want = ref.ols_predict(X, coef, intercept)
    assert np.array_equal(bits(out), bits(want))


def test_ols_predict_one_row():
    X, coef = _predict_data()
    out = np.zeros(2, F)
    dm.ols_predict(X.ctypes.data, coef.ctypes.data, out.ctypes.data, [1, 37, 0.0])
    assert bits(out[:1]) == bits(ref.ols_predict(X[:1], coef, 0.0)) and out[1] == 0
