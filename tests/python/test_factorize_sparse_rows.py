"""deruzo_factorize: the per-row coordinate-descent solvers (non-negative sweep, lasso)
against float64 numpy loops of the same updates."""
import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

F = np.float32


def problem(n, k, seed):
    rng = np.random.default_rng(seed)
    d = rng.standard_normal((k, 3 * k))
    g = (d @ d.T / (3 * k)).astype(F)
    c = rng.standard_normal((n, k)).astype(F)
    return g, c


def cd_ref(z, g, c, order):
    z = z.astype(np.float64)
    g = g.astype(np.float64)
    viol = np.zeros(len(z))
    for i in range(len(z)):
        for j in order:
            grad = -c[i, j] + g[j] @ z[i]
            viol[i] += 0 if (z[i, j] == 0 and not grad < 0) else abs(grad)
            if g[j, j] != 0:
                z[i, j] = max(z[i, j] - grad / g[j, j], 0.0)
    return z, viol


def cd_rows(z, g, c, order):
    n, k = z.shape
    out = np.full(n, 7.0, F)
    assert fz.x_decomp_cd_rows(A(z), A(g), A(c), A(order), A(out), [n, k]) == n
    return out


@pytest.mark.parametrize("n,k", [(1, 1), (40, 9), (300, 33)])
def test_cd_rows_one_sweep(n, k, threads):
    g, c = problem(n, k, k)
    z0 = np.abs(np.random.default_rng(1).standard_normal((n, k))).astype(F)
    z0[:, ::3] = 0
    order = np.random.default_rng(2).permutation(k).astype(np.int32)
    runs = []
    for t in THREADS:
        threads(t)
        z = z0.copy()
        runs.append((z, cd_rows(z, g, c, order)))
    for z, v in runs[1:]:
        assert z.tobytes() == runs[0][0].tobytes() and v.tobytes() == runs[0][1].tobytes()
    z, v = runs[0]
    zr, vr = cd_ref(z0, g, c, order)
    np.testing.assert_allclose(z, zr, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(v, vr, rtol=1e-4, atol=1e-5)
    assert (z >= 0).all() and not np.signbit(z).any()


def test_cd_rows_edges_and_refusal():
    g = np.array([[2.0, 0], [0, 0]], F)               # coordinate 1 has a zero diagonal
    c = np.array([[4.0, 1.0], [-4.0, -1.0]], F)
    z = np.zeros((2, 2), F)
    v = cd_rows(z, g, c, np.array([0, 1, 0], np.int32)[:2])
    assert z.tolist() == [[2, 0], [0, 0]] and v.tolist() == [5, 0]
    bad = np.array([0, 2], np.int32)
    z0 = z.copy()
    assert raises(fz.x_decomp_cd_rows, A(z), A(g), A(c), A(bad), A(v), [2, 2]) == \
        "x_decomp: cd_rows order entry out of range"
    assert (z == z0).all()


def lasso_ref(g, c, alpha, positive, sweeps=2000):
    g = g.astype(np.float64)
    w = np.zeros(c.shape)
    for i in range(len(c)):
        for _ in range(sweeps):
            for j in range(g.shape[0]):
                t = c[i, j] - g[j] @ w[i] + g[j, j] * w[i, j]
                if positive:
                    w[i, j] = max(t - alpha, 0) / g[j, j]
                else:
                    w[i, j] = np.sign(t) * max(abs(t) - alpha, 0) / g[j, j]
    return w


def lasso_rows(g, c, w, max_iter, positive, alpha, tol):
    n, k = c.shape
    out = np.full(n, 7.0, F)
    assert fz.x_decomp_lasso_rows(A(g), A(c), A(w), A(out), [n, k, max_iter, positive], [alpha, tol]) == n
    return out


@pytest.mark.parametrize("positive", [0, 1])
def test_lasso_rows_reach_the_optimum(positive, threads):
    n, k = 30, 8
    g, c = problem(n, k, 3)
    g += np.eye(k, dtype=F)                            # well conditioned
    runs = []
    for t in THREADS:
        threads(t)
        w = np.zeros((n, k), F)
        runs.append((w, lasso_rows(g, c, w, 1000, positive, 0.2, 1e-6)))
    for w, s in runs[1:]:
        assert w.tobytes() == runs[0][0].tobytes() and s.tobytes() == runs[0][1].tobytes()
    w, s = runs[0]
    np.testing.assert_allclose(w, lasso_ref(g, c, 0.2, positive, 300), rtol=1e-4, atol=1e-4)
    assert (s >= 1).all() and (s < 1000).all()
    if positive:
        assert (w >= 0).all()


def test_lasso_rows_edges():
    g = np.eye(2, dtype=F)
    c = np.zeros((1, 2), F)
    w = np.zeros((1, 2), F)
    assert lasso_rows(g, c, w, 5, 0, 0.1, 1e-4).tolist() == [1]      # all zero: one sweep
    w = np.array([[3.0, 0]], F)
    assert lasso_rows(g, c, w, 0, 0, 0.1, 1e-4).tolist() == [0] and w.tolist() == [[3, 0]]
    c = np.array([[2.0, -3.0]], F)
    w = np.zeros((1, 2), F)
    lasso_rows(g, c, w, 10, 0, 0.0, 0.0)                              # alpha 0: w = t / d
    assert w.tolist() == [[2, -3]]
    w = np.zeros((1, 2), F)
    lasso_rows(g, c, w, 10, 1, 2.5, 0.0)                              # t <= alpha: 0
    assert w.tolist() == [[0, 0]]
    assert raises(fz.x_decomp_lasso_rows, 8, 8, 8, 8, [1, 1, 1, 0], [0.1, "x"]) == \
        "must be real number, not str"


def dictionary(k, dim, seed):
    rng = np.random.default_rng(seed)
    d = rng.standard_normal((k, dim))
    return d / np.linalg.norm(d, axis=1, keepdims=True)


def clear_winners(n, k=8, dim=20):
    """Rows built from two atoms each with distinct weights, so the greedy choices are clear."""
    d = dictionary(k, dim, 5)
    rng = np.random.default_rng(6)
    x = np.zeros((n, dim))
    for i in range(n):
        a, b = rng.choice(k, 2, replace=False)
        x[i] = 3.0 * d[a] - 1.5 * d[b]
    return (d @ d.T).astype(F), (x @ d.T).astype(F)


def omp_ref(g, xy, n_nonzero):
    g, xy = g.astype(np.float64), xy.astype(np.float64)
    codes = np.zeros_like(xy)
    for i in range(len(xy)):
        sel, gam = [], np.zeros(0)
        while len(sel) < n_nonzero:
            a = xy[i] - g[:, sel] @ gam
            lam = int(np.argmax(np.abs(a)))
            if a[lam] ** 2 < 2.0**-23 or lam in sel:
                break
            sel.append(lam)
            gam = np.linalg.solve(g[np.ix_(sel, sel)], xy[i, sel])
        codes[i, sel] = gam
    return codes


def omp_rows(g, xy, n_nonzero):
    n, k = xy.shape
    codes = np.full((n, k), 9.0, F)
    out = np.full(n, 7.0, F)
    assert fz.x_decomp_omp_rows(A(g), A(xy), A(codes), A(out), [n, k, n_nonzero]) == n
    return codes, out


def lars_ref(g, xy, c, max_active):
    """Plain least-angle regression on the Gram form, in float64."""
    g, xy = g.astype(np.float64), xy.astype(np.float64)
    n, k = xy.shape
    codes = np.zeros((n, k))
    for i in range(n):
        b, act, sgn, dropped = np.zeros(k), [], [], set()
        while True:
            cov = xy[i] - g @ b
            free = [f for f in range(k) if f not in act and f not in dropped]
            if not free:
                break
            v = max(free, key=lambda f: (abs(cov[f]), -f))
            C = abs(cov[v])
            if len(act) >= min(max_active, k) or C / c <= 2.0**-23:
                break
            act.append(v)
            sgn.append(1.0 if cov[v] >= 0 else -1.0)
            ls = np.linalg.solve(g[np.ix_(act, act)], sgn)
            A_ = 1 / np.sqrt(ls @ sgn)
            ls *= A_
            gamma = C / A_
            for f in range(k):
                if f in act or f in dropped:
                    continue
                e = g[f, act] @ ls
                for gg in ((C - cov[f]) / (A_ - e), (cov[f] + C) / (A_ + e)):
                    if 0 < gg < gamma:
                        gamma = gg
            b[act] += gamma * ls
        codes[i] = b
    return codes


def lars_rows(g, xy, c, max_active):
    n, k = xy.shape
    codes = np.full((n, k), 9.0, F)
    out = np.full(n, 7.0, F)
    assert fz.x_decomp_lars_rows(A(g), A(xy), A(codes), A(out), [n, k, c, max_active]) == n
    return codes, out


@pytest.mark.parametrize("solver", ["omp", "lars"])
def test_greedy_rows_find_the_atoms(solver, threads):
    g, xy = clear_winners(40)
    runs = []
    for t in THREADS:
        threads(t)
        runs.append(omp_rows(g, xy, 2) if solver == "omp" else lars_rows(g, xy, 1, 2))
    for codes, out in runs[1:]:
        assert codes.tobytes() == runs[0][0].tobytes() and out.tobytes() == runs[0][1].tobytes()
    codes, out = runs[0]
    ref = omp_ref(g, xy, 2) if solver == "omp" else lars_ref(g, xy, 1, 2)
    assert ((codes != 0) == (ref != 0)).all() and (out == 2).all()
    np.testing.assert_allclose(codes, ref, rtol=1e-4, atol=1e-5)
    if solver == "omp":                                  # two atoms explain every row exactly
        assert sorted(np.abs(codes[0][codes[0] != 0]).round(4).tolist()) == [1.5, 3.0]


def test_lars_runs_to_the_least_squares_solution():
    g, xy = clear_winners(5, k=4, dim=12)
    codes, out = lars_rows(g, xy, 1, 4)
    np.testing.assert_allclose(codes, lars_ref(g, xy, 1, 4), rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(codes @ g, xy, rtol=1e-3, atol=1e-3)


def test_greedy_row_edges():
    g = np.array([[1.0, 0, 0], [0, 0, 0], [0, 0, 1e-9]], F)      # atom 1 zero diagonal, atom 2 tiny
    xy = np.array([[0.0, 0, 0], [0, 5, 0], [1, 2, 0]], F)
    codes, out = omp_rows(g, xy, 3)
    assert out.tolist() == [0, 0, 0] and codes.tolist() == [[0] * 3] * 3   # zero row; dependent atom stops
    codes, out = omp_rows(np.eye(3, dtype=F), np.array([[2.0, -2, 1]], F), 5)
    assert out.tolist() == [3] and codes.tolist() == [[2, -2, 1]]       # ties by the lower atom; at most k
    codes, out = omp_rows(np.eye(3, dtype=F), np.array([[2.0, -2, 1]], F), 0)
    assert out.tolist() == [0] and codes.tolist() == [[0, 0, 0]]
    codes, out = lars_rows(g, xy, 1, 3)                 # the zero-diagonal atom is dropped, not used
    assert codes[1].tolist() == [0, 0, 0] and out[1] == 0
    assert codes[2, 0] == pytest.approx(1.0) and out[2] == 1
    for c, m in ((0, 3), (1, 0)):
        codes, out = lars_rows(np.eye(3, dtype=F), np.array([[2.0, -2, 1]], F), c, m)
        assert out.tolist() == [0] and codes.tolist() == [[0, 0, 0]]
    codes, out = lars_rows(np.array([[4.0]], F), np.array([[2.0]], F), 1, 1)
    assert out.tolist() == [1] and codes[0, 0] == pytest.approx(0.5)
    # An empty dictionary: the count is 0 and no buffer cell exists to touch.
    out = np.full(3, 7.0, F)
    one = np.zeros(1, F)
    assert fz.x_decomp_omp_rows(A(one), A(one), A(one), A(out), [3, 0, 2]) == 3 and out.tolist() == [0, 0, 0]


def test_greedy_row_refusals():
    z = np.zeros(4, F)
    assert raises(fz.x_decomp_lars_rows, A(z), A(z), A(z), A(z), [2**20, 100, 1, 1]) == \
        "x_decomp: lars_rows exceeds the Int32 index bound"
    assert raises(fz.x_decomp_lars_rows, A(z), A(z), A(z), A(z), [2**31 - 1, 2**31 - 1, 1, 1]) == \
        "x_decomp: lars_rows exceeds the Int32 index bound"
    assert raises(fz.x_decomp_omp_rows, A(z), A(z), A(z), A(z), [2**31 - 1, 2**31 - 1, 1]) == \
        "x_decomp: omp_rows work area out of range"
    assert raises(fz.x_decomp_omp_rows, A(z), 0, A(z), A(z), [1, 1, 1]) == "x_decomp: null float32 buffer address"
    assert raises(fz.x_decomp_omp_rows, A(z), A(z), A(z), A(z), [1, -1, 1]) == "x_decomp: dimension dst of range"
