"""deruzo_factorize: implicit-feedback ALS fits, against per-row float64 solves and a numpy
recomputation of the loss."""
import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from test_factorize_als_rows import als_system
from testutil import addr as A, refusal as raises

F = np.float32


def problem(m=25, n=18, k=4, seed=0, negative=False):
    rng = np.random.default_rng(seed)
    values = [0, 0, 0, 1, 2, 5] + ([-2] if negative else [])
    r = rng.choice(values, size=(m, n)).astype(F)
    return r, (rng.standard_normal((m, k)) / 3).astype(F), (rng.standard_normal((n, k)) / 3).astype(F)


def fit(r, u, v, n_iter, use_cg=0, cg_steps=3, track=1, reg=0.1, loss=None):
    m, n = r.shape
    loss = np.full(max(n_iter, 1), -7.0) if loss is None else loss
    got = fz.x_decomp_als_fit(A(r), A(u), A(v), A(loss), [m, n, u.shape[1], n_iter, use_cg, cg_steps, track], [reg])
    return got, loss


def loss64(r, u, v, reg):
    r, p = r.astype(np.float64), u.astype(np.float64) @ v.T.astype(np.float64)
    e = np.where(np.abs(r) > 0, r * (1 - p) ** 2, p * p).sum()
    num = e + reg * ((u.astype(np.float64) ** 2).sum() + (v.astype(np.float64) ** 2).sum())
    seen = np.abs(r) > 0
    return num / (r.size - seen.sum() + r[seen].sum())


def test_als_direct_half_steps_and_loss(threads):
    r, u0, v0 = problem()
    runs = []
    for t in THREADS:
        threads(t)
        u, v = u0.copy(), v0.copy()
        got, loss = fit(r, u, v, 5)
        runs.append((got, u.tobytes(), v.tobytes(), loss.tobytes()))
    assert all(x == runs[0] for x in runs) and runs[0][0] == 5
    u, v = u0.copy(), v0.copy()
    _, hist = fit(r, u, v, 1)
    uref = np.array([np.linalg.solve(*als_system(r, v0, v0.T @ v0, 0.1, i)) for i in range(len(r))])
    vref = np.array([np.linalg.solve(*als_system(r.T.copy(), u, u.T @ u, 0.1, j)) for j in range(r.shape[1])])
    np.testing.assert_allclose(u, uref, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(v, vref, rtol=1e-4, atol=1e-5)
    # The history holds the loss after each alternation: direct fits of 1 .. 5 alternations
    # reproduce it (they ignore the starting U), and it falls.
    _, hist = fit(r, u0.copy(), v0.copy(), 5)
    for i in range(1, 6):
        u, v = u0.copy(), v0.copy()
        fit(r, u, v, i)
        assert hist[i - 1] == pytest.approx(loss64(r, u, v, 0.1), rel=1e-4)
    assert (np.diff(hist) <= 1e-6 * hist[0]).all()


def test_als_conjugate_gradients():
    r, u0, v0 = problem(negative=True)
    ud, vd = u0.copy(), v0.copy()
    fit(r, ud, vd, 3, track=0)
    uc, vc = u0.copy(), v0.copy()
    assert fit(r, uc, vc, 3, use_cg=1, cg_steps=30, track=0)[0] == 0
    np.testing.assert_allclose(uc, ud, rtol=1e-3, atol=1e-3)
    # Conjugate gradients start from the given factors; direct solves ignore the starting U.
    u1, v1 = np.zeros_like(u0), v0.copy()
    fit(r, u1, v1, 1, use_cg=1, cg_steps=2, track=0)
    u2, v2 = u0.copy(), v0.copy()
    fit(r, u2, v2, 1, use_cg=1, cg_steps=2, track=0)
    assert u1.tobytes() != u2.tobytes()
    u1, v1, u2, v2 = np.zeros_like(u0), v0.copy(), u0.copy(), v0.copy()
    fit(r, u1, v1, 1, track=0)
    fit(r, u2, v2, 1, track=0)
    assert u1.tobytes() == u2.tobytes() and v1.tobytes() == v2.tobytes()


def test_als_edges_and_refusals():
    r, u0, v0 = problem(6, 5, 2)
    u, v = u0.copy(), v0.copy()
    got, loss = fit(r, u, v, 0)
    assert got == 0 and u.tobytes() == u0.tobytes() and v.tobytes() == v0.tobytes() and loss[0] == -7
    got, loss = fit(r, u, v, 2, track=0, loss=np.full(2, -7.0))
    assert got == 0 and (loss == -7).all()
    m, n = r.shape
    assert fz.x_decomp_als_fit(A(r), A(u), A(v), 0, [m, n, 2, 2, 0, 3, 0], [0.1]) == 0
    assert raises(fz.x_decomp_als_fit, A(r), A(u), A(v), 0, [m, n, 2, 2, 0, 3, 1], [0.1]) == \
        "x_decomp: null float64 buffer address"
    assert raises(fz.x_decomp_als_fit, A(r), A(u), A(v), 0, [2**16, 2**15, 2, 2, 0, 3, 1], [0.1]) == \
        "x_decomp: als shape out of range"
    assert raises(fz.x_decomp_als_fit, A(r), 0, A(v), 0, [m, n, 2, 2, 0, 3, 1], [0.1]) == \
        "x_decomp: null float32 buffer address"
    zero_row = r.copy()
    zero_row[2] = 0
    u, v = u0.copy(), v0.copy()
    fit(zero_row, u, v, 1)
    assert np.abs(u[2]).max() < 1e-6
