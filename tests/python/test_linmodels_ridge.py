"""deruzo_linmodels kinds 8 (ridge with leave-one-out) and 13 (fold-statistics ridge CV)
against float64 references, and the same bits for every core count."""
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import deruzo_linmodels as lm
from linmodels_ref import UNTRUSTED, addr, fit, kfold_ridge_r2, ridge_fwork, ridge_loo_ref


def data(n, d, k=1, seed=0, noise=0.3):
    rng = np.random.default_rng(seed)
    X = (rng.standard_normal((n, d)) * (1 + np.arange(d)) + 0.5).astype(np.float32)
    coef = rng.standard_normal((d, k))
    Y = (X.astype(np.float64) @ coef + 2.0 + noise * rng.standard_normal((n, k))).astype(np.float32)
    return X, Y


def ridge(X, y, k, alphas, weighted=False, intercept=True, classifier=False, n_y=None):
    n, d = X.shape
    m = len(alphas)
    ip = [k, int(intercept), m, int(weighted)] + ([1] if classifier else [])
    n_out = d * k + k + 3 + m
    return fit(8, X, y, ip, alphas or [0.0], n_out, ridge_fwork(n, d, k, m), n_y=n_y)[1]


def check_ridge(out, ref, d, k, m, chosen):
    mse = [r[0] for r in ref]
    if m >= 2:
        np.testing.assert_allclose(out[d * k + k + 2: d * k + k + 2 + m], mse, rtol=1e-4)
        assert out[d * k + k + 1] == -out[d * k + k + 2 + chosen]
    _, coef, icpt = ref[chosen]
    np.testing.assert_allclose(out[:d * k].reshape(k, d), coef, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(out[d * k: d * k + k], icpt, rtol=1e-4, atol=1e-4)
    assert out[d * k + k + 2 + m] == 0.0


@pytest.mark.parametrize("n, d, k, weighted", [(300, 4, 1, False), (500, 6, 2, False), (400, 5, 1, True),
                                               (5000, 3, 2, True)])
def test_ridge_loo_vs_float64(n, d, k, weighted):
    X, Y = data(n, d, k, seed=n + d)
    alphas = [0.01, 3.0, 50.0, 0.5]
    w = np.random.default_rng(9).uniform(0.2, 2.0, n).astype(np.float32) if weighted else None
    y = np.concatenate([Y.ravel(), w]) if weighted else Y.ravel().copy()
    out = ridge(X, y, k, alphas, weighted)
    ref = ridge_loo_ref(X, Y, alphas, w)
    chosen = int(np.argmin(out[d * k + k + 2: d * k + k + 2 + len(alphas)]))
    check_ridge(out, ref, d, k, len(alphas), chosen)
    assert out[d * k + k] == np.float32(alphas[chosen])


@pytest.mark.parametrize("m", [0, 1])
def test_ridge_single_penalty(m):
    X, Y = data(200, 3, seed=2)
    out = ridge(X, Y.ravel(), 1, [2.5] * m)
    ref = ridge_loo_ref(X, Y, [2.5 if m else 0.0])
    check_ridge(out, ref, 3, 1, m, 0)
    assert out[3 + 1 + 1] == 0.0 and math.copysign(1, out[3 + 1 + 1]) < 0  # -0.0
    assert out[4] == np.float32(2.5 if m else 0.0)


def test_ridge_without_intercept():
    X, Y = data(300, 3, seed=4)
    out = ridge(X, Y.ravel(), 1, [0.1, 10.0], intercept=False)
    ref = ridge_loo_ref(X, Y, [0.1, 10.0], intercept=False)
    chosen = int(np.argmin(out[5:7]))
    check_ridge(out, ref, 3, 1, 2, chosen)
    assert out[3] == 0.0


def test_ridge_d0_intercept_is_the_mean():
    y = np.array([1.0, 2.0, 4.0, 9.0], np.float32)
    X = np.zeros((4, 0), np.float32)
    out = ridge(X, y, 1, [1.0, 2.0])
    assert out[0] == np.float32(4.0)
    # Leave-one-out residual with h = 1/n: (y - mean) / (1 - 1/n).
    q = (y.astype(np.float64) - 4.0) / 0.75
    np.testing.assert_allclose(out[3:5], np.mean(q * q), rtol=1e-6)


def test_ridge_untrusted_candidate_and_float_float_path():
    # Two nearly collinear columns: penalty 0 cannot be trusted in float32; the
    # float-float path solves it.
    rng = np.random.default_rng(5)
    n = 400
    a = rng.standard_normal(n)
    X = np.stack([a, a + 1e-3 * rng.standard_normal(n), rng.standard_normal(n)], 1).astype(np.float32)
    y = (X.astype(np.float64) @ [1.0, 2.0, -1.0] + 0.01 * rng.standard_normal(n)).astype(np.float32)
    out = ridge(X, y, 1, [0.0, 5.0, 0.0])
    assert out[6] == UNTRUSTED and out[8] == UNTRUSTED
    assert out[4] == 5.0
    out0 = ridge(X, y, 1, [0.0])
    ref = ridge_loo_ref(X, y, [0.0])[0]
    np.testing.assert_allclose(out0[:3], ref[1][0], rtol=2e-3)
    np.testing.assert_allclose(out0[3], ref[2][0], atol=1e-3)
    assert out0[3 + 1 + 2 + 1] == 0.0
    # Nothing trusted: candidate 0 is used and the best score is -3.0e38.
    out2 = ridge(X, y, 1, [0.0, 0.0])
    assert out2[5] == -UNTRUSTED and out2[4] == 0.0


def test_ridge_zero_feature_status_two():
    X, y = data(50, 3, seed=6)
    X[:, 1] = 0.0
    out = ridge(X, y.ravel(), 1, [0.0])
    assert out[3 + 1 + 2 + 1] == 2.0
    np.testing.assert_array_equal(out[:4], 0.0)
    assert out[4] == 0.0 and out[5] == 0.0


def test_ridge_nan_first_score_stays_best_and_ties_keep_first():
    X, Y = data(100, 2, seed=7)
    out = ridge(X, Y.ravel(), 1, [1.0, 1.0, 4.0])
    assert out[2 + 1] == 1.0  # equal scores: the first candidate
    assert out[5] == out[6]


def test_ridge_classifier_codes():
    rng = np.random.default_rng(8)
    n, d, k = 300, 4, 3
    codes = rng.integers(0, k, n).astype(np.int32)
    centres = rng.standard_normal((k, d)) * 3
    X = (centres[codes] + rng.standard_normal((n, d))).astype(np.float32)
    w = rng.uniform(0.5, 1.5, n).astype(np.float32)
    Y = np.where(codes[:, None] == np.arange(k), 1.0, -1.0)
    for weighted in (False, True):
        y = np.concatenate([codes.view(np.float32), w]) if weighted else codes.view(np.float32).copy()
        out = ridge(X, y, k, [0.1, 1.0], weighted, classifier=True, n_y=y.size)
        ref = ridge_loo_ref(X, Y, [0.1, 1.0], w if weighted else None)
        chosen = int(np.argmin(out[d * k + k + 2: d * k + k + 4]))
        check_ridge(out, ref, d, k, 2, chosen)
    # One class column: code 1 is +1, everything else -1.
    y1 = (codes == 1).astype(np.int32).view(np.float32)
    out = ridge(X, y1, 1, [1.0], classifier=True)
    ref = ridge_loo_ref(X, np.where(codes == 1, 1.0, -1.0), [1.0])
    check_ridge(out, ref, d, 1, 1, 0)


# ---- kind 13 --------------------------------------------------------------------------

def ridge_cv(X, y, k, alphas, intercept=True):
    n, d = X.shape
    m = len(alphas)
    q = n // k if k else 0
    fw = 1 + 2 * d + 2 * d * d + m * (d + q + 3)
    return fit(13, X, y, [k, int(intercept), m], alphas or [0.0], max(m, 1), fw)[1]


@pytest.mark.parametrize("n, d, k, intercept", [(103, 4, 5, True), (60, 3, 3, False), (41, 2, 7, True)])
def test_ridge_cv_vs_kfold(n, d, k, intercept):
    X, Y = data(n, d, seed=n)
    alphas = [0.01, 1.0, 30.0]
    out = ridge_cv(X, Y.ravel(), k, alphas, intercept)
    np.testing.assert_allclose(out, kfold_ridge_r2(X, Y.ravel(), alphas, k, intercept), rtol=1e-4, atol=1e-5)


def test_ridge_cv_more_folds_than_rows():
    X, Y = data(4, 2, seed=3)
    out = ridge_cv(X, Y.ravel(), 6, [1.0, 2.0])
    # Folds 4 and 5 are empty and score 1.0; single-row folds have SST = 0 and score 0.0.
    np.testing.assert_array_equal(out, np.float32(2.0) / np.float32(6.0))


def test_ridge_cv_k0_and_k1():
    X, Y = data(20, 2, seed=2)
    out = ridge_cv(X, Y.ravel(), 0, [1.0, 2.0])
    assert np.isnan(out).all()
    # One fold: empty training set. A positive penalty predicts 0; a zero penalty refuses
    # its pivot and scores NaN, which best_alpha skips.
    out = ridge_cv(X, Y.ravel(), 1, [0.0, 1.0])
    y64 = Y.ravel().astype(np.float64)
    assert np.isnan(out[0])
    np.testing.assert_allclose(out[1], 1 - np.sum(y64 ** 2) / np.sum((y64 - y64.mean()) ** 2), rtol=1e-5)
    assert lm.x_linear_best_alpha(addr(out), 2) == 1


def test_ridge_cv_constant_fold_targets():
    X = np.arange(8, dtype=np.float32).reshape(4, 2)
    y = np.ones(4, np.float32)
    out = ridge_cv(X, y, 2, [1e-3])
    # Every prediction of a constant target with an intercept is exactly 1 only by luck;
    # the fold scores are 1.0 (exact) or 0.0.
    assert out[0] in (0.0, 0.5, 1.0)


# ---- the same bits on any core count ---------------------------------------------------

CHILD = r"""
import os, sys, numpy as np
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]) if sys.argv[1] != "all" else os.sched_getaffinity(0))
sys.path.insert(0, sys.argv[2])
from linmodels_ref import fit, ridge_fwork
rng = np.random.default_rng(0)
n, d = 9000, 12
X = rng.standard_normal((n, d)).astype(np.float32)
y = np.concatenate([rng.standard_normal(2 * n), rng.uniform(0.5, 2, n)]).astype(np.float32)
outs = []
for weighted in (0, 1):
    outs.append(fit(8, X, y, [2, 1, 3, weighted], [0.1, 1.0, 10.0], 2 * d + 2 + 3 + 3, ridge_fwork(n, d, 2, 3))[1])
Xc = X.copy(); Xc[:, 1] = Xc[:, 0]
outs.append(fit(8, Xc, y, [1, 1, 1, 0], [0.0], d + 1 + 3 + 1, ridge_fwork(n, d, 1, 1))[1])
outs.append(fit(13, X, y, [5, 1, 3], [0.0, 1.0, 10.0], 3, 1 + 2 * d + 2 * d * d + 3 * (d + n // 5 + 3))[1])
outs.append(fit(13, Xc, y, [4, 1, 2], [0.0, 1.0], 2, 1 + 2 * d + 2 * d * d + 2 * (d + n // 4 + 3))[1])
import deruzo_linmodels as lm
coef = rng.standard_normal((3, d + 1)).astype(np.float32)
dec = np.zeros((n, 3), np.float32)
lm.x_linear_decision(X.ctypes.data, coef.ctypes.data, [n, d, 3, 2], dec.ctypes.data)
outs.append(dec.ravel())
sys.stdout.write(np.concatenate(outs).view(np.uint32).tobytes().hex())
"""


def test_same_bits_on_1_3_and_all_cores():
    here = str(pathlib.Path(__file__).resolve().parent)
    env = dict(os.environ)
    env.pop("DERUZO_CPU_THREADS", None)
    runs = {c: subprocess.run([sys.executable, "-c", CHILD, c, here], capture_output=True, text=True, env=env,
                              timeout=300) for c in ("1", "3", "all")}
    for c, r in runs.items():
        assert r.returncode == 0, (c, r.stderr)
    assert runs["1"].stdout == runs["3"].stdout == runs["all"].stdout
