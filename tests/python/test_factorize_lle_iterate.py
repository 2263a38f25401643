"""deruzo_factorize: the iterative embedding step of locally linear embedding."""
import math

import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

F32 = np.float32
SHAPE = "x_decomp: lle iterate shape out of range"


def lu_factor(b):
    """The factor of b and its row numbers for solves with b (perm) and bᵀ (iperm)."""
    n = len(b)
    lu, piv, info = b.astype(F32).copy(), np.zeros(n, np.int32), np.zeros(1, F32)
    fz.x_decomp_lu(A(lu), A(piv), A(info), [n])
    perm, iperm, diag, stats = np.zeros(n, F32), np.zeros(n, F32), np.zeros(n, F32), np.zeros(4, F32)
    fz.x_decomp_lu_aux(A(lu), A(piv), A(perm), A(iperm), A(diag), A(stats), [n, 0])
    return lu, perm, iperm


def swiss_roll_problem(n=600, k_nb=10, seed=0):
    """B = 1.01·I - W (barycenter weights, shifted so that float32 resolves the smallest
    eigenvalues) with its last row and column set to e_N, M = BᵀB, u = e_N: the iteration is
    then inverse iteration on the leading (N-1) × (N-1) block of M."""
    rng = np.random.default_rng(seed)
    t = 1.5 * np.pi * (1 + 2 * rng.random(n))
    x = np.c_[t * np.cos(t), 21 * rng.random(n), t * np.sin(t)]
    d = ((x[:, None] - x[None]) ** 2).sum(-1)
    nbr = np.argsort(d, axis=1)[:, 1:k_nb + 1]
    w = np.zeros((n, n))
    for i in range(n):
        z = x[nbr[i]] - x[i]
        g = z @ z.T
        g += np.eye(k_nb) * 1e-3 * np.trace(g)
        c = np.linalg.solve(g, np.ones(k_nb))
        w[i, nbr[i]] = c / c.sum()
    b = 1.01 * np.eye(n) - w
    b[-1, :], b[:, -1] = 0, 0
    b[-1, -1] = 1
    m = (b.T @ b).astype(F32)
    u = np.zeros(n, F32)
    u[-1] = 1
    return m, b.astype(F32), u


def iterate(m, b, u, k, p, max_iter, seed=7, tols=(0.0, 1e-6, 0.0)):
    n = len(m)
    lu, perm, iperm = lu_factor(b)
    x, w, ritz = np.full((n - 1, p), 9, F32), np.full((n - 1, k), 9, F32), np.full(p, 9, F32)
    status, change = fz.x_decomp_lle_iterate(A(m), A(lu), A(perm), A(iperm), A(u), [A(x), A(w), A(ritz)],
                                             [n, n - 1, k, p, max_iter, seed], list(tols))
    return status, change, x, w, ritz


@pytest.fixture(scope="module")
def roll():
    return swiss_roll_problem()


def test_swiss_roll_embedding_spans_the_smallest_eigenvectors(roll, threads):
    m, b, u = roll
    k, p = 3, 8
    runs = []
    for t in THREADS:
        threads(t)
        status, change, x, w, ritz = iterate(m, b, u, k, p, 60, tols=(0.0, 1e-3, 0.0))
        runs.append(np.concatenate([x.ravel(), w.ravel(), ritz]).view(np.uint32))
    assert all((r == runs[0]).all() for r in runs)
    assert status == 0 and change == 0.0
    vals, vecs = np.linalg.eigh(m[:-1, :-1].astype(np.float64))
    cos = np.linalg.svd(vecs[:, :k].T @ np.linalg.qr(w.astype(np.float64))[0], compute_uv=False)
    assert np.arccos(np.clip(cos.min(), -1, 1)) < 1e-3
    np.testing.assert_array_equal(w, x[:, ::-1][:, :k])             # ascending Ritz order
    assert (np.diff(ritz) <= 0).all()
    np.testing.assert_allclose(ritz[::-1][:k], vals[:k], rtol=1e-2)


def small_problem(n=40, seed=3):
    rng = np.random.default_rng(seed)
    b = np.eye(n) * 2 + rng.standard_normal((n, n)) / np.sqrt(n)
    b[-1, :], b[:, -1] = 0, 0
    b[-1, -1] = 1
    u = np.zeros(n, F32)
    u[-1] = 1
    return (b.T @ b).astype(F32), b.astype(F32), u


@pytest.mark.parametrize("max_iter,tols,status", [
    (1, (0.0, -1.0, -1.0), 2), (0, (0.0, -1.0, -1.0), 2), (6, (0.0, -1.0, -1.0), 2),
    (50, (1e9, -1.0, -1.0), 1), (50, (0.0, 10.0, -1.0), 0), (400, (0.0, -1.0, 1e9), 0)])
def test_statuses(max_iter, tols, status):
    m, b, u = small_problem()
    st, change, x, w, ritz = iterate(m, b, u, 2, 4, max_iter, tols=tols)
    assert st == status
    if status == 2 and max_iter <= 1:
        assert change == math.inf
    elif status == 2:
        assert 0 < change < math.inf
    else:
        assert change == 0.0
    np.testing.assert_allclose(x.T.astype(np.float64) @ x, np.eye(4), atol=1e-4)


def test_refusals_write_nothing():
    m, b, u = small_problem(6)
    lu, perm, iperm = lu_factor(b)
    outs = [np.full(5 * 3, 9, F32) for _ in range(3)]
    addrs = [A(o) for o in outs]
    for params in ([6, 4, 1, 3, 5, 0], [6, 5, 4, 3, 5, 0], [6, 5, 1, 6, 5, 0], [46341, 46340, 1, 1, 5, 0]):
        assert raises(fz.x_decomp_lle_iterate, A(m), A(lu), A(perm), A(iperm), A(u), addrs, params,
                      [0.0, 0.0, 0.0]) == SHAPE
    bad = perm.copy()
    bad[2] = 6
    assert raises(fz.x_decomp_lle_iterate, A(m), A(lu), A(bad), A(iperm), A(u), addrs, [6, 5, 1, 3, 5, 0],
                  [0.0, 0.0, 0.0]) == "x_decomp: lle iterate row number out of range"
    assert raises(fz.x_decomp_lle_iterate, A(m), A(lu), A(perm), A(iperm), A(u), addrs[:2] + [0],
                  [6, 5, 1, 3, 5, 0], [0.0, 0.0, 0.0]) == "x_decomp: null float32 buffer address"
    nan = m.copy()
    nan[0, 0] = np.nan
    msg = raises(fz.x_decomp_lle_iterate, A(nan), A(lu), A(perm), A(iperm), A(u), addrs, [6, 5, 1, 3, 5, 0],
                 [0.0, 0.0, 0.0])
    assert msg in ("x_decomp: a NaN has no order (refused)",
                   "x_decomp svd: the round-robin one-sided Jacobi did not converge")
    assert all((o == 9).all() for o in outs)
