"""deruzo_factorize: the LDA document E-step against a float64 numpy E-step."""
import math

import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

F = np.float32


def digamma64(x):
    x = np.asarray(x, np.float64).copy()
    acc = np.zeros_like(x)
    while (x < 6).any():
        small = x < 6
        acc[small] -= 1 / x[small]
        x[small] += 1
    inv2 = 1 / (x * x)
    series = np.log(x) - 0.5 / x - inv2 * (1 / 12 - inv2 * (1 / 120 - inv2 / 252))
    return acc + series


def estep64(X, Bt, gamma, E, alpha, max_iter, tol):
    gamma, E = gamma.astype(np.float64).copy(), E.astype(np.float64).copy()
    steps = np.zeros(X.shape[0])
    for d in range(X.shape[0]):
        words = np.flatnonzero(X[d])
        c = X[d, words].astype(np.float64)
        Bw = Bt[:, words].astype(np.float64)
        for it in range(max_iter):
            last = gamma[d].copy()
            phi = E[d] @ Bw + 2.0**-52
            r = c / phi
            gamma[d] = alpha + E[d] * (Bw @ r)
            E[d] = np.exp(digamma64(gamma[d]) - digamma64(gamma[d].sum()))
            steps[d] = it + 1
            if np.abs(last - gamma[d]).mean() < tol:
                break
    return gamma, E, steps


def run(X, Bt, gamma, E, alpha, max_iter, tol):
    docs, V = X.shape
    K = Bt.shape[0]
    g, e = gamma.astype(F).copy(), E.astype(F).copy()
    steps = np.full(docs + 1, -5.0, F)
    assert fz.x_decomp_lda_rows(A(X), A(Bt), A(g), A(e), A(steps), [docs, K, V, max_iter], (alpha, tol)) == docs
    assert steps[docs] == -5.0
    return g, e, steps[:docs]


def fixture(docs=12, K=10, V=40, seed=0):
    rng = np.random.default_rng(seed)
    X = (rng.random((docs, V)) < 0.3) * rng.integers(1, 5, (docs, V))
    X = X.astype(F)
    X[3] = 0                               # a document without words
    X[5, 7] = 1e-40                        # a subnormal count is no word
    Bt = rng.gamma(1.0, 1.0, (K, V)).astype(F)
    Bt /= Bt.sum(1, keepdims=True)
    gamma = rng.gamma(100.0, 0.01, (docs, K)).astype(F)
    E = np.exp(digamma64(gamma) - digamma64(gamma.sum(1, keepdims=True))).astype(F)
    return X, Bt, gamma, E


def test_against_float64_estep(threads):
    X, Bt, gamma, E = fixture()
    Xr = X.copy()
    Xr[5, 7] = 0
    g64, e64, s64 = estep64(Xr, Bt, gamma, E, 0.1, 5, 0.0)
    runs = []
    for t in THREADS:
        threads(t)
        g, e, steps = run(X, Bt, gamma, E, 0.1, 5, 0.0)
        np.testing.assert_allclose(g, g64, rtol=2e-4, atol=1e-6)
        np.testing.assert_allclose(e, e64, rtol=2e-4, atol=1e-6)
        assert (steps == 5).all()
        runs.append((g, e))
    for g, e in runs[1:]:
        np.testing.assert_array_equal(g.view(np.uint32), runs[0][0].view(np.uint32))
        np.testing.assert_array_equal(e.view(np.uint32), runs[0][1].view(np.uint32))
    assert (runs[0][0][3] == F(0.1)).all()


def test_stopping_rules_and_nan():
    X, Bt, gamma, E = fixture(docs=6, K=5, V=20, seed=1)
    g, e, steps = run(X, Bt, gamma, E, 0.1, 200, 1e-3)
    assert steps[3] == 2 and (steps < 200).all()
    g0, e0, s0 = run(X, Bt, gamma, E, 0.1, 0, 1e-3)
    assert (s0 == 0).all() and (g0 == gamma).all() and (e0 == E).all()
    X[1, 0] = np.nan
    g, e, steps = run(X, Bt, gamma, E, 0.1, 7, 1e-3)
    assert steps[1] == 7 and np.isnan(g[1]).all()
    # K = 0: one iteration with a zero mean change.
    z = np.zeros(1, F)
    steps = np.zeros(2, F)
    fz.x_decomp_lda_rows(A(X), A(z), A(z), A(z), A(steps), [2, 0, 20, 9], (0.1, 1e-3))
    assert steps.tolist() == [1, 1]


def test_entry_refusals():
    z = np.zeros(9, F)   # room for the 3 x 3 weights that are packed even without documents
    assert fz.x_decomp_lda_rows(A(z), A(z), A(z), A(z), A(z), [0, 3, 3, 5], (0.1, 0.1)) == 0
    assert raises(fz.x_decomp_lda_rows, A(z), A(z), A(z), A(z), A(z), [1, -1, 3, 5], (0.1, 0.1)) == \
        "x_decomp: dimension dst of range"
    assert raises(fz.x_decomp_lda_rows, A(z), A(z), A(z), A(z), 0, [1, 1, 3, 5], (0.1, 0.1)) == \
        "x_decomp: null float32 buffer address"
    assert raises(fz.x_decomp_lda_rows, A(z), A(z), A(z), A(z), A(z), [1, 1, 3, 5], (0.1,)) == \
        "tuple index out of range"
