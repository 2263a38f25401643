"""deruzo_factorize: batch and mini-batch dictionary learning, against float64 recomputations
of the cost and the codes, and the replacement draws seen through x_decomp_rand."""
import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from test_factorize_sparse_rows import lasso_ref, omp_ref
from testutil import addr as A, refusal as raises

F = np.float32


def data(n=40, f=12, k=5, seed=0):
    rng = np.random.default_rng(seed)
    d = rng.standard_normal((k, f))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    code = rng.standard_normal((n, k)) * (rng.uniform(size=(n, k)) < 0.4)
    x = code @ d + 0.05 * rng.standard_normal((n, f))
    d0 = d + 0.3 * rng.standard_normal((k, f))
    d0 /= np.linalg.norm(d0, axis=1, keepdims=True)
    return x.astype(F), d0.astype(F)


def fit(x, d, algorithm, max_iter, alpha=0.1, tol=0.0, seed=3, n_nonzero=-1, code=None, cost=None):
    n, f = x.shape
    k = d.shape[0]
    code = np.zeros((n, k), F) if code is None else code
    cost = np.full(max(max_iter, 1), -7.0) if cost is None else cost
    got = fz.x_decomp_dict_learning(A(x), A(code), A(d), A(cost),
                                    [n, f, k, algorithm, max_iter, 1000, 0, 0, seed, n_nonzero, 10], [alpha, tol])
    return got, code, cost


def cost64(x, c, d, alpha):
    c64 = c.astype(np.float64)
    return 0.5 * ((x - c64 @ d) ** 2).sum() + alpha * np.abs(c64).sum()


@pytest.mark.parametrize("algorithm", [0, 1, 2, 3, 4])
def test_dict_learning_cost_and_first_code(algorithm, threads):
    x, d0 = data()
    runs = []
    for t in THREADS:
        threads(t)
        d = d0.copy()
        got, code, cost = fit(x, d, algorithm, 6)
        runs.append((got, code.tobytes(), d.tobytes(), cost.tobytes()))
    assert all(r == runs[0] for r in runs)
    got, code, cost = fit(x, d := d0.copy(), algorithm, 6)
    assert got[0] == got[1] and 1 <= got[0] <= 6
    assert cost[got[1] - 1] == pytest.approx(cost64(x, code, d, 0.1), rel=1e-4)
    if got[0] < 6:                                       # with tol 0 only a rising cost stops the fit
        assert cost[got[0] - 1] > cost[got[0] - 2]
    if algorithm in (0, 1):
        assert (np.diff(cost[:got[1] - 1]) <= 1e-4 * cost[0]).all()
    assert (np.linalg.norm(d, axis=1) <= 1 + 1e-6).all()
    # One iteration: the code is the coding of X against the starting dictionary.
    _, code, _ = fit(x, d0.copy(), algorithm, 1, n_nonzero=2)
    g, xy = (d0 @ d0.T).astype(F), (x @ d0.T).astype(F)
    if algorithm == 3:
        ref = omp_ref(g, xy, 2)
    elif algorithm == 4:
        ref = np.sign(xy) * np.maximum(np.abs(xy.astype(np.float64)) - 0.1, 0)
    elif algorithm == 2:
        ref = None
    else:
        ref = lasso_ref(g, xy, 0.1, False, 500)
    if ref is not None:
        np.testing.assert_allclose(code, ref, rtol=1e-3, atol=2e-4)
    else:
        assert ((code != 0).sum(1) <= 2).all() and (code != 0).any()


def test_unused_atoms_are_replaced_from_their_streams():
    x, d0 = data(n=30, f=8, k=3)
    d = d0.copy()
    got, code, cost = fit(x, d, 0, 1, alpha=1e6, seed=11)
    assert got == (1, 1) and (code == 0).all()
    n, f = x.shape
    for r in range(3):
        u = np.zeros(1, F)
        fz.x_decomp_rand(A(u), [1, 11, 40 + 2 * r, 0])
        row = x[min(int(np.float64(u[0]) * n), n - 1)].astype(np.float64)
        noise = np.zeros(f, F)
        fz.x_decomp_rand(A(noise), [f, 11, 41 + 2 * r, 1])
        v = row + noise * 0.01 * row.std()
        v /= max(np.linalg.norm(v), 1)
        np.testing.assert_allclose(d[r], v, rtol=1e-5, atol=1e-6)
    # The second iteration replaces them again from streams 46 .. 51.
    d2 = d0.copy()
    fit(x, d2, 0, 2, alpha=1e6, seed=11)
    assert d2.tobytes() != d.tobytes()


def test_dict_learning_edges_and_refusals():
    x, d0 = data(n=10, f=6, k=3)
    d, code = d0.copy(), np.full((10, 3), 5.0, F)
    assert fit(x, d, 0, 0, code=code, cost=np.zeros(1))[0] == (0, 0)
    assert d.tobytes() == d0.tobytes() and (code == 5).all()
    assert fz.x_decomp_dict_learning(A(x), A(code), A(d), 0, [10, 6, 3, 0, 0, 5, 0, 0, 1, -1, 1], [0.1, 0]) == (0, 0)
    got, _, cost = fit(x, d0.copy(), 0, 1, tol=1e9)
    assert got == (1, 1)
    cases = [([0, 6, 3], "x_decomp: dict learning shape out of range"),
             ([10, 6, 0], "x_decomp: dict learning shape out of range"),
             ([2**20, 2**12, 3], "x_decomp: dict learning shape out of range"),
             ([10, -6, 3], "x_decomp: dimension dst of range")]
    for shape, msg in cases:
        assert raises(fz.x_decomp_dict_learning, A(x), A(code), A(d), A(cost),
                      shape + [0, 3, 5, 0, 0, 1, -1, 1], [0.1, 0]) == msg
    assert raises(fz.x_decomp_dict_learning, A(x), A(code), A(d), 0, [10, 6, 3, 0, 3, 5, 0, 0, 1, -1, 1],
                  [0.1, 0]) == "x_decomp: null float64 buffer address"
    big_k = np.zeros(2**16, F)
    assert raises(fz.x_decomp_dict_learning, A(big_k), A(big_k), A(big_k), A(cost),
                  [1, 0, 2**16, 2, 1, 5, 0, 0, 1, -1, 1], [0.1, 0]) == \
        "x_decomp: lars_rows exceeds the Int32 index bound"


def minibatch(x, d, batch, steps, tol=0.0, mni=-1, algorithm=4, seed=2):
    n, f = x.shape
    k = d.shape[0]
    return fz.x_decomp_dict_minibatch(A(x), A(d), [n, f, k, algorithm, 0, 100, 0, 0, seed, 0, mni, batch, steps],
                                      [0.05, tol])


def test_minibatch_warm_up_and_stops(threads):
    x, d0 = data(n=40, f=6, k=3)
    runs = []
    for t in THREADS:
        threads(t)
        d = d0.copy()
        runs.append((minibatch(x, d, 7, 30, algorithm=0), d.tobytes()))
    assert all(r == runs[0] for r in runs) and runs[0][0] == 30
    assert minibatch(x, d0.copy(), 10, 50, tol=1e9) == 5        # warm-up s = 0..3, first check s = 4
    assert minibatch(x, d0.copy(), 10, 50, mni=0) == 5
    assert minibatch(x, d0.copy(), 40, 50, tol=1e9) == 2        # one batch: warm-up is one step
    assert minibatch(x, d0.copy(), 64, 50, mni=1) >= 3          # the first checked step never counts as worse
    assert minibatch(x, d0.copy(), 10, 12, tol=0.0, mni=-1) == 12
    big, dd = data(n=1000, f=4, k=2)
    assert minibatch(big, dd, 10, 500, tol=1e9) == 101          # warm-up capped at 100 steps
    d = d0.copy()
    assert minibatch(x, d, 10, 0) == 0 and d.tobytes() == d0.tobytes()
    assert raises(fz.x_decomp_dict_minibatch, A(x), A(d), [40, 6, 3, 4, 0, 100, 0, 0, 2, 0, -1, 0, 5], [0.1, 0]) == \
        "x_decomp: minibatch dict shape out of range"
    assert raises(fz.x_decomp_dict_minibatch, A(x), A(d), [0, 6, 3, 4, 0, 100, 0, 0, 2, 0, -1, 4, 5], [0.1, 0]) == \
        "x_decomp: minibatch dict shape out of range"
