"""deruzo_factorize: the implicit-feedback ALS rows (direct and conjugate gradients) and the
barycentric weights, against float64 numpy solves of the same systems."""
import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

F = np.float32


def als_problem(rows=30, cols=25, k=6, seed=0):
    rng = np.random.default_rng(seed)
    r = rng.choice([0, 0, 0, 1, 2.5, 4, -1, -3], size=(rows, cols)).astype(F)
    y = (rng.standard_normal((cols, k)) / 2).astype(F)
    return r, y, (y.T @ y).astype(F)


def als_system(r, y, g, lam, u):
    r, y = r.astype(np.float64), y.astype(np.float64)
    a = g.astype(np.float64) + lam * np.eye(len(g))
    seen = r[u] != 0
    a += (y[seen].T * (np.abs(r[u, seen]) - 1)) @ y[seen]
    b = (r[u].clip(0)[:, None] * y).sum(0)
    return a, b


def als_rows(r, y, g, lam):
    rows, cols = r.shape
    k = y.shape[1]
    x = np.full((rows, k), 9.0, F)
    flags = np.full(rows, 7.0, F)
    assert fz.x_decomp_als_rows(A(r), A(y), A(g), A(x), A(flags), [rows, cols, k], lam) == rows
    return x, flags


def als_cg_rows(r, y, g, x, lam, steps):
    rows, cols = r.shape
    out = np.full(rows, 7.0, F)
    assert fz.x_decomp_als_cg_rows(A(r), A(y), A(g), A(x), A(out), [rows, cols, y.shape[1], steps], lam) == rows
    return out


def test_als_rows_solve_the_normal_equations(threads):
    r, y, g = als_problem()
    runs = []
    for t in THREADS:
        threads(t)
        runs.append(als_rows(r, y, g, 0.1))
        x0 = np.zeros((len(r), y.shape[1]), F)
        runs[-1] += (x0, als_cg_rows(r, y, g, x0, 0.1, 3))
    for run in runs[1:]:
        assert all(a.tobytes() == b.tobytes() for a, b in zip(run, runs[0]))
    x, flags, _, _ = runs[0]
    assert (flags == 0).all()
    ref = np.array([np.linalg.solve(*als_system(r, y, g, 0.1, u)) for u in range(len(r))])
    np.testing.assert_allclose(x, ref, rtol=1e-4, atol=1e-5)
    # Conjugate gradients from zero reach the same solution within k steps and a few more.
    xc = np.zeros_like(x)
    steps = als_cg_rows(r, y, g, xc, 0.1, 40)
    np.testing.assert_allclose(xc, ref, rtol=1e-3, atol=1e-4)
    assert (steps >= 1).all() and (steps <= 40).all()


def test_als_rows_degenerate_rows():
    r = np.array([[0, 0, 0], [1, np.nan, 0], [-1, 1, 0]], F)
    y = np.array([[1.0, 0], [0, 1], [1, 1]], F)
    g = (y.T @ y).astype(F)
    x, flags = als_rows(r, y, g, 0.5)
    assert flags.tolist() == [0, 1, 0] and x[:2].tolist() == [[0, 0], [0, 0]]
    # -1 adds nothing, +1 only the right-hand side: row 2 solves (G + λI) x = y_1.
    np.testing.assert_allclose(x[2], np.linalg.solve(g + 0.5 * np.eye(2), y[1]), rtol=1e-5)
    x, flags = als_rows(r[:1], y, np.zeros((2, 2), F), 0.0)             # no observation, G = 0, λ = 0
    assert flags.tolist() == [1] and x.tolist() == [[0, 0]]
    x = np.array([[2.0, 3], [0, 0], [1, 1]], F)
    steps = als_cg_rows(r, y, g, x, 0.5, 0)                               # no step: unchanged
    assert steps.tolist() == [0, 0, 0] and x[0].tolist() == [2, 3]
    steps = als_cg_rows(r, y, g, x, 0.5, 4)
    assert steps[1] == 4 and np.isnan(x[1]).all()                         # NaN runs every step
    x, flags = als_rows(r, y, g, 0.5)
    before = x.copy()
    assert fz.x_decomp_als_rows(A(r), A(y), A(g), A(x), A(flags), [3, 3, 0], 0.5) == 3
    assert (x == before).all() and flags.tolist() == [0, 0, 0]


def barycenter_rows(x, y, nb, reg):
    rows, d = x.shape
    k = nb.shape[1]
    w = np.full((rows, k), 9.0, F)
    flags = np.full(rows, 7.0, F)
    assert fz.x_decomp_barycenter_rows(A(x), A(y), A(nb), A(w), A(flags), [rows, len(y), d, k], reg) == rows
    return w, flags


def test_barycenter_rows_against_the_local_solve(threads):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((50, 4)).astype(F)
    y = rng.standard_normal((60, 4)).astype(F)
    nb = (rng.integers(0, 60, (50, 6)) + 0.7).astype(F)                  # fractions truncate
    runs = []
    for t in THREADS:
        threads(t)
        runs.append(barycenter_rows(x, y, nb, 1e-3))
    for w, f in runs[1:]:
        assert w.tobytes() == runs[0][0].tobytes() and f.tobytes() == runs[0][1].tobytes()
    w, flags = runs[0]
    assert (flags == 0).all()
    for u in range(len(x)):
        z = y[nb[u].astype(int)].astype(np.float64) - x[u]
        c = z @ z.T
        c += 1e-3 * np.trace(c) * np.eye(6)
        ref = np.linalg.solve(c, np.ones(6))
        np.testing.assert_allclose(w[u], ref / ref.sum(), rtol=1e-3, atol=1e-4)


def test_barycenter_rows_edges_and_refusals():
    x = np.zeros((1, 2), F)
    y = np.zeros((3, 2), F)
    nb = np.array([[0, 1, 2]], F)
    w, flags = barycenter_rows(x, y, nb, 0.1)                             # coincident points
    assert flags.tolist() == [0] and np.allclose(w, 1 / 3)
    w, flags = barycenter_rows(x, y, nb, 0.0)
    assert flags.tolist() == [1] and w.tolist() == [[np.float32(1 / 3)] * 3]
    w, flags = barycenter_rows(np.ones((1, 2), F), y, nb[:, :1], 0.0)
    assert flags.tolist() == [0] and w.tolist() == [[1.0]]
    for bad in (3.0, -1.0, np.nan, 1e30):
        nbad = np.array([[0, bad, 2]], F)
        w = np.full((1, 3), 9.0, F)
        assert raises(fz.x_decomp_barycenter_rows, A(x), A(y), A(nbad), A(w), A(w), [1, 3, 2, 3], 0.1) == \
            "x_decomp: barycenter_rows neighbour index out of range"
        assert (w == 9).all()
    assert raises(fz.x_decomp_barycenter_rows, A(x), A(y), A(nb), A(w), A(w), [1, 3, 2, 3], "a") == \
        "must be real number, not str"
    assert raises(fz.x_decomp_als_cg_rows, A(x), A(y), A(y), A(x), 0, [1, 1, 1, 1], 0.1) == \
        "x_decomp: null float32 buffer address"
    assert raises(fz.x_decomp_als_rows, A(x), A(y), A(y), A(x), A(x), [2**31 - 1, 1, 2**31 - 1], 0.1) == \
        "x_decomp: als_rows work area out of range"
