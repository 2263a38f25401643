"""deruzo_models: quasi-Newton GLM fits and their prediction entries."""
import numpy as np
import pytest

import deruzo_models as dm
import models_reference as ref
from knn_reference import THREADS, bits, threads  # noqa: F401 (fixture)
from testutil import refusal

F = np.float32
NULL32 = "deruzo: null float32 buffer address"
BOOL_TEXT = "estimators host: integers expected, not booleans"
LOGISTIC, SQUARED, SOFTMAX, HINGE, SQ_HINGE, SVR, SQ_SVR, ABSOLUTE = range(8)


def qn_params(n, d, classes=2, l1=0.0, l2=0.0, gtol=1e-6, ctol=0.0, max_iter=300, ls=50, hist=10, intercept=1,
              normalize=1, weights=0, loss=LOGISTIC, eps=None):
    p = [n, d, classes, l1, l2, gtol, ctol, max_iter, ls, hist, intercept, normalize, weights, loss]
    return p if eps is None else p + [eps]


def fit(X, y, **kw):
    n, d = X.shape
    p = qn_params(n, d, **kw)
    C = p[2] if p[13] == SOFTMAX else 1
    coef = np.full(C * (d + (1 if p[10] else 0)), 7.0, F)
    info = np.full(2, 7.0, F)
    k = dm.qn_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, info.ctypes.data, p)
    return coef, info, k


def design(n, d, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, d)).astype(F), rng


def objective64(X, y, coef, loss, C=1, lam=0.0, l1=0.0, eps=0.0, intercept=True):
    """float64 objective of the fit (penalties already divided by n), at float32 coefficients."""
    n, d = X.shape
    w = coef.astype(float)
    W = w[: C * d].reshape(d, C)
    b = w[C * d:] if intercept else np.zeros(C)
    z = X.astype(float) @ W + b
    yy = y.astype(float)
    if loss == SOFTMAX:
        m = z.max(axis=1, keepdims=True)
        lse = m[:, 0] + np.log(np.exp(z - m).sum(axis=1))
        rows = lse - z[np.arange(n), yy.astype(int)]
    else:
        z = z[:, 0]
        s = 2 * yy - 1
        rows = {LOGISTIC: lambda: np.logaddexp(0, -s * z), SQUARED: lambda: 0.5 * (z - yy) ** 2,
                HINGE: lambda: np.maximum(1 - s * z, 0), SQ_HINGE: lambda: np.maximum(1 - s * z, 0) ** 2,
                SVR: lambda: np.maximum(np.abs(yy - z) - eps, 0), SQ_SVR: lambda: np.maximum(np.abs(yy - z) - eps, 0) ** 2,
                ABSOLUTE: lambda: np.abs(z - yy)}[loss]()
    return rows.mean() + 0.5 * lam * np.sum(w[: C * d] ** 2) + l1 * np.abs(w[: C * d]).sum()


def newton(X, y, C, lam):
    """float64 optimum of the L2-penalised logistic (C = 1) or softmax loss with intercepts."""
    n, d = X.shape
    A = np.column_stack([X.astype(float), np.ones(n)])
    K = 1 if C == 1 else C
    beta = np.zeros((d + 1, K))
    pen = np.zeros((d + 1, K))
    pen[:d] = lam
    Y = np.eye(C)[y.astype(int)] if C > 1 else y.astype(float)[:, None]
    for _ in range(60):
        z = A @ beta
        if C == 1:
            P = 1 / (1 + np.exp(-z))
            H = (A.T * (P * (1 - P))[:, 0]) @ A / n + np.diag(pen[:, 0])
        else:
            P = np.exp(z - z.max(axis=1, keepdims=True))
            P /= P.sum(axis=1, keepdims=True)
            S = np.einsum("ik,km->ikm", P, np.eye(K)) - np.einsum("ik,im->ikm", P, P)
            H = np.einsum("ij,il,ikm->jklm", A, A, S).reshape((d + 1) * K, (d + 1) * K)
            H = H / n + np.diag(pen.ravel())
        G = A.T @ (P - Y) / n + pen * beta
        beta -= np.linalg.lstsq(H, G.ravel(), rcond=None)[0].reshape(d + 1, K)
    return beta


def test_l2_logistic_reaches_the_float64_optimum():
    X, rng = design(3000, 5, 1)
    y = (1 / (1 + np.exp(-(X @ rng.standard_normal(5) + 0.3))) > rng.random(3000)).astype(F)
    coef, info, k = fit(X, y, l2=2.0, gtol=1e-7)
    beta = newton(X, y, 1, 2.0 / 3000)[:, 0]
    assert np.abs(coef - beta).max() < 2e-5 * max(1.0, np.abs(beta).max())
    assert info[1] == 0.0 and k > 1


def test_l2_softmax_reaches_the_float64_optimum():
    X, rng = design(600, 3, 2)
    W = rng.standard_normal((3, 4))
    y = np.argmax(X @ W + rng.gumbel(size=(600, 4)), axis=1).astype(F)
    coef, info, _ = fit(X, y, classes=4, loss=SOFTMAX, l2=1.0, gtol=1e-5)
    assert coef.size == 16
    beta = newton(X, y, 4, 1.0 / 600)
    W32 = coef[:12].reshape(3, 4)
    b32 = coef[12:]
    # A float32 objective pins the optimum to about sqrt(2^-24) of the weights' scale; the
    # intercepts are defined up to a common shift.
    assert np.abs(W32 - beta[:3]).max() < 5e-4
    assert np.abs((b32 - b32.mean()) - (beta[3] - beta[3].mean())).max() < 5e-4


def test_l2_squared_matches_the_closed_form():
    X, rng = design(500, 4, 3)
    y = (X @ rng.standard_normal(4) + 1.5 + 0.1 * rng.standard_normal(500)).astype(F)
    coef, info, _ = fit(X, y, classes=1, loss=SQUARED, l2=5.0, gtol=1e-8)
    A = np.column_stack([X.astype(float), np.ones(500)])
    pen = np.diag([5.0 / 500] * 4 + [0.0])
    want = np.linalg.solve(A.T @ A / 500 + pen, A.T @ y.astype(float) / 500)
    assert np.abs(coef - want).max() < 1e-4


def test_l1_squared_on_an_orthogonal_design_is_soft_thresholding():
    H = np.array([[1.0]])
    for _ in range(6):
        H = np.block([[H, H], [H, -H]])
    X = H[:, 1:6].astype(F)  # 64 rows, orthogonal columns: X^T X / 64 = I
    c = np.array([0.9, -0.05, 0.4, 0.02, -1.3])
    y = (X.astype(float) @ c).astype(F)
    coef, info, _ = fit(X, y, classes=1, loss=SQUARED, l1=0.1, intercept=0, normalize=0, gtol=1e-8)
    want = np.sign(c) * np.maximum(np.abs(c) - 0.1, 0)
    assert np.array_equal(coef == 0, want == 0)
    assert np.all(bits(coef[want == 0]) == 0)
    assert np.abs(coef - want).max() < 1e-5


@pytest.mark.parametrize("loss,eps", [(HINGE, None), (SQ_HINGE, None), (SVR, 0.1), (SQ_SVR, 0.1), (ABSOLUTE, None)])
def test_piecewise_losses_report_their_objective(loss, eps):
    X, rng = design(400, 3, 4)
    if loss in (HINGE, SQ_HINGE):
        w = np.array([1.0, -2.0, 0.5])
        X = X[np.abs(X @ w) > 0.3]  # a margin: separable
        y = (X @ w > 0).astype(F)
        classes = 2
    else:
        y = (X @ [0.5, 1.0, -1.0] + 0.05 * rng.standard_normal(len(X))).astype(F)
        classes = 1
    X = np.ascontiguousarray(X)
    coef, info, k = fit(X, y, classes=classes, loss=loss, l2=0.5, eps=eps, gtol=1e-6)
    want = objective64(X, y, coef, loss, lam=0.5 / len(X), eps=eps or 0.0)
    assert abs(float(info[0]) - want) <= 1e-5 * (1 + abs(want))
    assert info[1] in (0.0, 1.0, 2.0, 3.0) and k >= 1
    if classes == 2:
        scores = X.astype(float) @ coef[:3] + coef[3]
        assert np.array_equal(scores > 0, y == 1)


@pytest.mark.parametrize("loss", range(8))
def test_every_loss_gives_the_same_bits_for_every_worker_count(threads, loss):
    # 70,000 x 8 takes the parallel forward pass and the split row losses
    X, rng = design(70_000, 8, 5)
    classes = {SOFTMAX: 3, LOGISTIC: 2, HINGE: 2, SQ_HINGE: 2}.get(loss, 1)
    y = (rng.integers(0, classes, 70_000) if classes > 1 else rng.standard_normal(70_000)).astype(F)
    eps = 0.1 if loss in (SVR, SQ_SVR) else None
    runs = []
    for t in THREADS:
        threads(t)
        coef, info, k = fit(X, y, classes=classes, loss=loss, l2=1.0, max_iter=6, eps=eps)
        runs.append((bits(coef).tolist(), bits(info).tolist(), k))
    assert runs[0] == runs[1] == runs[2]


def test_softmax_lane_and_block_gradients_for_every_worker_count(threads):
    # C*D = 256 takes the lane path (parallel lanes from 2^16 multiply-adds), 257 the block path
    X, rng = design(2_000, 64, 6)
    for classes, d in [(4, 64), (257, 1)]:
        Xd = np.ascontiguousarray(X[:, :d])
        y = rng.integers(0, classes, 2_000).astype(F)
        runs = []
        for t in THREADS:
            threads(t)
            coef, info, _ = fit(Xd, y, classes=classes, loss=SOFTMAX, l2=1.0, max_iter=3)
            runs.append(bits(coef).tobytes())
        assert runs[0] == runs[1] == runs[2]


def test_max_iter_zero_returns_the_loss_at_zero():
    X, rng = design(1, 3, 7)
    coef, info, k = fit(X, np.ones(1, F), max_iter=0)
    assert k == 1 and info[1] == 3.0
    assert bits(info[0]) == 0x3F317218  # log(2) of the one row
    assert np.all(bits(coef) == 0)


def test_iteration_limit_counts_one_past_max_iter():
    X, rng = design(200, 4, 8)
    y = rng.integers(0, 2, 200).astype(F)
    coef, info, k = fit(X, y, max_iter=2, gtol=1e-12)
    assert k == 3 and info[1] == 3.0


SW = ("qn: sample_weight is NOT IMPLEMENTED (GLMBase::add_sample_weights, glm_base.cuh:115-122, and the weighted arm "
      "of getLossAndDZ); refused by name. See glm/NOT_IMPLEMENTED.tsv")
PARAMS_LEN = ("qn_fit: params must carry the 13 qn_params fields, plus an optional 14th, the loss id, and an optional "
              "15th, svr_eps")


@pytest.mark.parametrize("edit,want", [
    (lambda p: p[:12], PARAMS_LEN),
    (lambda p: p + [0, 0.0, 1], PARAMS_LEN),
    (lambda p: p[:13] + [8], "qn_fit: loss 8 is not a qn_loss_type id; 0 to 7 are (glm/impl/linear_model/qn)"),
    (lambda p: p[:13] + [-1], "qn_fit: loss -1 is not a qn_loss_type id; 0 to 7 are (glm/impl/linear_model/qn)"),
    (lambda p: p[:2] + [2] + p[3:13] + [SQUARED], "qn_fit: loss 1 is a regression loss and needs n_classes == 1, got 2"),
    (lambda p: p[:2] + [3] + p[3:13], "qn_fit: loss 0 needs n_classes == 2, got 3"),
    (lambda p: p[:2] + [1] + p[3:13] + [SVR, -0.5], "qn_fit: svr_eps must be finite and non-negative, got -0.5"),
    (lambda p: p[:2] + [1] + p[3:13] + [SVR, float("nan")], "qn_fit: svr_eps must be finite and non-negative, got nan"),
    (lambda p: p[:2] + [1] + p[3:13] + [SVR, 1e39], "qn_fit: svr_eps must be finite and non-negative, got 1e+39"),
    (lambda p: p[:2] + [1] + p[3:13] + [SQUARED, 0.1],
     "qn_fit: svr_eps is read by the two SVR losses only; loss 1 must be given 0"),
    (lambda p: p[:12] + [1], SW),
    (lambda p: p[:13] + [SOFTMAX], "qn.h: softmax invalid C"),
    (lambda p: p[:9] + [0] + p[10:], "L-BFGS: invalid parameter (check_param code 1)"),
    (lambda p: p[:5] + [0.0] + p[6:], "L-BFGS: invalid parameter (check_param code 2)"),
    (lambda p: p[:6] + [-0.1] + p[7:], "L-BFGS: invalid parameter (check_param code 4)"),
    (lambda p: p[:7] + [-1] + p[8:], "L-BFGS: invalid parameter (check_param code 5)"),
    (lambda p: p[:8] + [0] + p[9:], "L-BFGS: invalid parameter (check_param code 7)"),
    (lambda p: p[:6] + [5.0] + p[7:], "L-BFGS: invalid parameter (check_param code 10)"),
    (lambda p: p[:3] + [0.5] + p[4:9] + [0] + p[10:], "OWL-QN: invalid parameter (check_param code 1)"),
    (lambda p: [0] + p[1:], "estimators host: n_rows must be at least 1, got 0"),
    (lambda p: p[:1] + [-2] + p[2:], "estimators host: n_features must be at least 1, got -2"),
    (lambda p: [2 ** 62] + p[1:], "qn_fit: size product overflows int64"),
    (lambda p: p[:10] + [True] + p[11:], BOOL_TEXT),
])
def test_qn_fit_refusals_write_nothing(edit, want):
    X, rng = design(20, 3, 9)
    y = rng.integers(0, 2, 20).astype(F)
    coef, info = np.full(16, 7.0, F), np.full(2, 7.0, F)
    p = edit(qn_params(20, 3)[:13])
    assert refusal(dm.qn_fit, X.ctypes.data, y.ctypes.data, coef.ctypes.data, info.ctypes.data, p) == want
    assert np.all(coef == 7.0) and np.all(info == 7.0)


def test_qn_fit_null_addresses():
    X = np.ones((4, 2), F)
    out = np.zeros(4, F)
    p = qn_params(4, 2)
    assert refusal(dm.qn_fit, X.ctypes.data, X.ctypes.data, 0, out.ctypes.data, ["x"] * 13) == NULL32
    assert refusal(dm.qn_fit, X.ctypes.data, X.ctypes.data, out.ctypes.data, 0, ["x"] * 13) == NULL32
    assert refusal(dm.qn_fit, 0, X.ctypes.data, out.ctypes.data, out.ctypes.data, [0] + p[1:]) == (
        "estimators host: n_rows must be at least 1, got 0")
    assert refusal(dm.qn_fit, 0, X.ctypes.data, out.ctypes.data, out.ctypes.data, p) == NULL32
    assert refusal(dm.qn_fit, X.ctypes.data, 0, out.ctypes.data, out.ctypes.data, p) == NULL32


def test_qn_fit_thirteen_slots_mean_logistic_and_layouts():
    X, rng = design(40, 3, 10)
    y = rng.integers(0, 2, 40).astype(F)
    a, info_a, _ = fit(X, y)
    coef = np.full(4, 7.0, F)
    info = np.zeros(2, F)
    dm.qn_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, info.ctypes.data, qn_params(40, 3)[:13])
    assert bits(coef).tolist() == bits(a).tolist()
    nointer, _, _ = fit(X, y, intercept=0)
    assert nointer.size == 3


def _scores_data():
    rng = np.random.default_rng(12)
    X = rng.standard_normal((97, 6)).astype(F)
    X[::9, 1] = F(2e-39)
    w = rng.standard_normal(6 * 3 + 3).astype(F)
    return X, w


@pytest.mark.parametrize("t", THREADS)
def test_decision_scores_equal_the_reference_bits(threads, t):
    threads(t)
    X, w = _scores_data()
    out = np.full(97, 7.0, F)
    for intercept in (0, 1):
        for p in ([97, 6, intercept], [97, 6, intercept, 2]):
            dm.qn_decision_function(X.ctypes.data, w.ctypes.data, out.ctypes.data, p)
            want = ref.row_chain(X, w[None, :6])[:, 0]
            if intercept:
                want = ref.flush(w[6] + want)
            assert np.array_equal(bits(out), bits(want))
    multi = np.full((97, 3), 7.0, F)
    dm.qn_decision_function(X.ctypes.data, w.ctypes.data, multi.ctypes.data, [97, 6, 1, 3])
    want = ref.flush(w[18:][None, :] + ref.row_chain(X, w[:18].reshape(6, 3).T.copy()))
    assert np.array_equal(bits(multi), bits(want))


def test_predict_binary_thresholds():
    X = np.array([[1.0], [1.0], [1.0], [1.0]], F)
    w = np.array([0.0, 1e-30, -1e-30, np.nan], F)
    out = np.full(4, 7, np.int64)
    labels = []
    for i in range(4):
        dm.qn_predict_binary(X.ctypes.data, w[i:].ctypes.data, out.ctypes.data, [1, 1, 0])
        labels.append(int(out[0]))
    assert labels == [0, 1, 0, 0]


def test_sigmoid_and_softmax_probabilities(threads):
    threads("3")
    s = np.array([0.0, 1000.0, -1000.0, 2.5, -7.25, np.nan], F)
    out = np.full((6, 2), 7.0)
    assert dm.qn_sigmoid(s.ctypes.data, out.ctypes.data, [6]) == 0
    assert out[:3].tolist() == [[0.5, 0.5], [0.0, 1.0], [1.0, 0.0]]
    p = 1 / (1 + np.exp(-s[3:5].astype(float)))
    assert np.allclose(out[3:5, 1], p, rtol=4e-16, atol=0) and np.allclose(out[3:5, 0], 1 - p, rtol=1e-15, atol=0)
    assert np.isnan(out[5]).all()
    S = np.array([[1.0, 1.0, 1.0, 1.0], [0.5, -2.0, 3.0, 0.0], [np.nan, 1.0, 2.0, 0.0]], F)
    P = np.full((3, 4), 7.0)
    assert dm.qn_softmax(S.ctypes.data, P.ctypes.data, [3, 4]) == 0
    assert P[0].tolist() == [0.25] * 4
    e = np.exp(S[1].astype(float) - 3.0)
    assert np.allclose(P[1], e / e.sum(), rtol=1e-15, atol=0)


@pytest.mark.parametrize("call,want", [
    (lambda a: dm.qn_decision_function(a["x"], a["w"], a["o"], [2, 2]),
     "qn_decision_function: params must contain n_rows, n_features, fit_intercept and an optional n_classes"),
    (lambda a: dm.qn_decision_function(a["x"], a["w"], 0, ["bad", 2, 1]), NULL32),
    (lambda a: dm.qn_decision_function(0, a["w"], a["o"], [0, 2, 1]), "estimators host: n_rows must be at least 1, got 0"),
    (lambda a: dm.qn_decision_function(0, a["w"], a["o"], [2, 2, 1]), NULL32),
    (lambda a: dm.qn_decision_function(a["x"], 0, a["o"], [2, 2, 1]), NULL32),
    (lambda a: dm.qn_decision_function(a["x"], a["w"], a["o"], [2, 2, True]), BOOL_TEXT),
    (lambda a: dm.qn_predict_binary(a["x"], a["w"], a["o"], [2, 2]),
     "qn_predict_binary: params must contain n_rows, n_features, fit_intercept"),
    (lambda a: dm.qn_predict_binary(a["x"], a["w"], 0, [2, 2, 1]), "deruzo: null int64 buffer address"),
    (lambda a: dm.qn_predict_binary(0, a["w"], a["o"], [0, 2, 1]), NULL32),  # before the counts
    (lambda a: dm.qn_predict_binary(a["x"], 0, a["o"], [2, 2, 1]), NULL32),
    (lambda a: dm.qn_predict_binary(a["x"], a["w"], a["o"], [0, 2, 1]), "estimators host: n_rows must be at least 1, got 0"),
    (lambda a: dm.qn_sigmoid(a["x"], a["o"], [2, 1]), "qn_sigmoid: params must contain n_rows"),
    (lambda a: dm.qn_sigmoid(a["x"], 0, ["bad"]), "deruzo: null float64 buffer address"),
    (lambda a: dm.qn_sigmoid(0, a["o"], [-1]), "estimators host: n_rows must be at least 1, got -1"),
    (lambda a: dm.qn_sigmoid(0, a["o"], [2]), NULL32),
    (lambda a: dm.qn_softmax(a["x"], a["o"], [2]), "qn_softmax: params must contain n_rows, n_classes"),
    (lambda a: dm.qn_softmax(a["x"], 0, ["bad", 3]), "deruzo: null float64 buffer address"),
    (lambda a: dm.qn_softmax(0, a["o"], [0, 2]), "qn_softmax: n_classes must be at least 3; the binary link is qn_sigmoid"),
    (lambda a: dm.qn_softmax(0, a["o"], [0, 3]), "estimators host: n_rows must be at least 1, got 0"),
    (lambda a: dm.qn_softmax(0, a["o"], [2, 3]), NULL32),
    (lambda a: dm.qn_softmax(a["x"], a["o"], [2 ** 62, 3]), "qn_softmax: size product overflows int64"),
])
def test_prediction_refusals_write_nothing(call, want):
    x = np.ones(8, F)
    out = np.full(8, 7.0)
    a = {"x": x.ctypes.data, "w": x.ctypes.data, "o": out.ctypes.data}
    assert refusal(call, a) == want
    assert np.all(out == 7.0)
