"""deruzo_factorize: the Cholesky factor, triangular sign normalisation and rank count."""
import numpy as np
import pytest

import deruzo_factorize as fz
from testutil import addr as A, refusal as raises

F = np.float32


def chol(a):
    a = np.array(a, F)
    info = np.full(1, -9.0, F)
    assert fz.x_decomp_chol(A(a), A(info), [a.shape[0]]) == a.shape[0]
    return a, info[0]


def chol_ref(a):
    """The column rule in float32. numpy has no fma: each fused step is the exact float64
    product plus the addend, rounded to float64 and then to float32, which equals the single
    rounding except in rare double-rounding ties (none on these seeded fixtures)."""
    a = np.array(a, F)
    n = a.shape[0]
    info = 0.0
    for k in range(n):
        d = a[k, k]
        for j in range(k):
            d = F(np.float64(-a[k, j]) * np.float64(a[k, j]) + np.float64(d))
        if not d > 0 and info == 0.0:
            info = float(k + 1)
        L = F(np.sqrt(np.float64(d if d > 0 else 1.0)))
        a[k, k] = L
        for v in range(k + 1, n):
            w = a[v, k]
            for j in range(k):
                w = F(np.float64(-a[v, j]) * np.float64(a[k, j]) + np.float64(w))
            a[v, k] = F(w / L)
        a[k, k + 1:] = 0
    return a, info


def test_chol_examples():
    a, info = chol([[4, 2], [2, 3]])
    assert info == 0 and a.tolist() == [[2, 0], [1, F(np.sqrt(F(2.0)))]]
    a, info = chol([[1, 2], [2, 1]])
    assert info == 2 and a.tolist() == [[1, 0], [2, 1]]
    info = np.full(1, -9.0, F)
    assert fz.x_decomp_chol(A(info), A(info), [0]) == 0 and info[0] == 0


@pytest.mark.parametrize("n", [1, 5, 33])
def test_chol_against_the_column_rule_and_float64(n):
    rng = np.random.default_rng(n)
    m = rng.standard_normal((n, n))
    spd = (m @ m.T + n * np.eye(n)).astype(F)
    spd[np.triu_indices(n, 1)] = 99.0          # the upper triangle is never read
    a, info = chol(spd)
    want, _ = chol_ref(spd)
    assert info == 0
    np.testing.assert_array_equal(a, want)
    lower = np.tril(spd.astype(np.float64)) + np.tril(spd.astype(np.float64), -1).T
    np.testing.assert_allclose(a.astype(np.float64), np.linalg.cholesky(lower), rtol=1e-5, atol=1e-5)


def test_r_signs():
    for r, want_r, want_d in [([[-2, 1], [0, 3]], [[2, -1], [0, 3]], [[-1, 0], [0, 1]]),
                              ([[-2, 1], [0, -3]], [[2, -1], [-0.0, 3]], [[-1, 0], [0, -1]]),
                              ([[-0.0, 1], [0, np.nan]], [[-0.0, 1], [0, np.nan]], [[1, 0], [0, 1]])]:
        r = np.array(r, F)
        d = np.full((2, 2), 7.0, F)
        assert fz.x_decomp_r_signs(A(r), A(d), [2]) == 0
        np.testing.assert_array_equal(r.view(np.uint32), np.array(want_r, F).view(np.uint32))
        assert d.tolist() == want_d


def test_rank_above():
    s = np.array([4, 2, 1e-7, 0], F)
    assert fz.x_decomp_rank_above(A(s), [4], 1e-6) == 2
    assert fz.x_decomp_rank_above(A(np.array([4, np.nan, 3], F)), [3], 0.5) == 2
    assert fz.x_decomp_rank_above(0, [0], "not a float") == 0
    assert raises(fz.x_decomp_rank_above, A(s), [4], "x") == "must be real number, not str"
    assert raises(fz.x_decomp_chol, 0, A(s), [1]) == "x_decomp: null float32 buffer address"


from knn_reference import THREADS, threads  # noqa: E402,F401  (fixture)


def lu(a):
    a = np.array(a, F)
    n = a.shape[0]
    piv = np.full(n, -7, np.int32)
    info = np.full(1, -9.0, F)
    assert fz.x_decomp_lu(A(a), A(piv), A(info), [n]) == n
    return a, piv, info[0]


def perm_of(piv):
    perm = list(range(len(piv)))
    for k, p in enumerate(piv):
        perm[k], perm[p] = perm[p], perm[k]
    return np.array(perm)


@pytest.mark.parametrize("n", [1, 7, 40, 70])
def test_lu_factors_the_permuted_matrix(n, threads):
    rng = np.random.default_rng(n)
    a0 = rng.standard_normal((n, n)).astype(F)
    runs = []
    for t in THREADS:
        threads(t)
        f, piv, info = lu(a0)
        runs.append(f)
        assert info == 0
        L = np.tril(f.astype(np.float64), -1) + np.eye(n)
        U = np.triu(f.astype(np.float64))
        np.testing.assert_allclose(L @ U, a0[perm_of(piv)].astype(np.float64), atol=2e-5 * n)
        # Partial pivoting: every multiplier at most 1 in magnitude.
        assert np.abs(np.tril(f, -1)).max(initial=0) <= 1
    for f in runs[1:]:
        np.testing.assert_array_equal(f.view(np.uint32), runs[0].view(np.uint32))


def test_lu_edge_cases():
    f, piv, info = lu([[0.0, 0], [0, 0]])
    assert info == 1 and piv.tolist() == [0, 1] and (f == 0).all()
    f, piv, info = lu([[2, 1], [-2, 3]])               # a tie keeps the diagonal row
    assert piv.tolist() == [0, 1] and f.tolist() == [[2, 1], [-1, 4]]
    f, piv, info = lu([[1e-40]])
    assert info == 1 and piv.tolist() == [0]
    f, piv, info = lu([[np.float32(np.nan)]])
    assert f.view(np.uint32)[0, 0] == 0x7FC00000
    info = np.full(1, 5.0, F)
    assert fz.x_decomp_lu(A(info), A(info), A(info), [0]) == 0 and info[0] == 0


def test_lu_aux_statistics_and_lift():
    a = np.array([[4, 1, 0], [2, -1e-9, 1], [0, 3, 0]], F)
    f, piv, info = lu(a)
    out = [np.full(3, -5.0, F) for _ in range(3)] + [np.zeros(4, F)]
    assert fz.x_decomp_lu_aux(A(f), A(piv), *[A(o) for o in out], [3, 0]) == 3
    perm, iperm, diag, stats = out
    np.testing.assert_array_equal(perm, perm_of(piv))
    np.testing.assert_array_equal(iperm[perm.astype(int)], np.arange(3))
    d = np.diag(f)
    np.testing.assert_array_equal(diag, d)
    assert stats.tolist() == [np.abs(d).max(), (d == 0).sum(), (d < 0).sum(), (piv != np.arange(3)).sum()]
    z = np.zeros((2, 2), F)
    zp = np.array([0, 1], np.int32)
    out = [np.zeros(2, F) for _ in range(3)] + [np.zeros(4, F)]
    fz.x_decomp_lu_aux(A(z), A(zp), *[A(o) for o in out], [2, 1])
    assert out[3].tolist() == [0, 2, 0, 0] and (z == 0).all()
    small = np.array([[8.0, 0], [0, -1e-7]], F)
    fz.x_decomp_lu_aux(A(small), A(zp), *[A(o) for o in out], [2, 1])
    assert small[1, 1] == -F(8.0 * 2**-23) and out[2][1] == small[1, 1]
    bad = np.array([0, 2], np.int32)
    assert raises(fz.x_decomp_lu_aux, A(small), A(bad), *[A(o) for o in out], [2, 1]) == \
        "x_decomp: lu_aux pivot out of range"
    assert raises(fz.x_decomp_lu_aux, 0, 0, 0, 0, 0, 0, [0, 1]) == "x_decomp: lu_aux needs 1 <= n < 2^24"


@pytest.mark.parametrize("n,nrhs", [(6, 1), (30, 40), (513, 3)])
@pytest.mark.parametrize("trans", [0, 1])
def test_solves_residual_and_routes_agree(n, nrhs, trans, threads):
    rng = np.random.default_rng(n + nrhs)
    a = (rng.standard_normal((n, n)) + n ** 0.5 * np.eye(n)).astype(F)
    b = rng.standard_normal((n, nrhs)).astype(F)
    f, piv, info = lu(a)
    # The residual in float64 by plain elementwise sums (no LAPACK call).
    op = (a.T if trans else a).astype(np.float64)
    runs = []
    for t in THREADS:
        threads(t)
        x = b.copy()
        assert fz.x_decomp_lu_solve(A(f), A(piv), A(x), [n, nrhs, trans]) == n
        resid = (op[:, :, None] * x.astype(np.float64)[None, :, :]).sum(1) - b
        assert np.abs(resid).max() < 1e-3
        runs.append(x)
    for x in runs[1:]:
        np.testing.assert_array_equal(x.view(np.uint32), runs[0].view(np.uint32))
    # The serial solve with the float32 permutation (its inverse for the transposed system).
    perm = perm_of(piv).astype(F)
    iperm = np.empty(n, F)
    iperm[perm.astype(int)] = np.arange(n)
    x = np.full((n, nrhs), 9.0, F)
    assert fz.x_decomp_trisolve(A(f), A(iperm if trans else perm), A(b), A(x), [n, nrhs, trans]) == n
    np.testing.assert_array_equal(x.view(np.uint32), runs[0].view(np.uint32))
    if not trans:
        x, info = b.copy(), np.full(1, 3.0, F)
        assert fz.x_decomp_lu_gesv(A(a), A(x), A(info), [n, nrhs]) == n
        assert info[0] == 0
        np.testing.assert_array_equal(x.view(np.uint32), runs[0].view(np.uint32))


def test_solve_refusals():
    f = np.eye(2, dtype=F)
    b = np.full(2, 4.0, F)
    assert raises(fz.x_decomp_lu_solve, A(f), A(np.array([0, 5], np.int32)), A(b), [2, 1]) == \
        "x_decomp: lu_solve pivot out of range"
    assert raises(fz.x_decomp_lu_solve, 0, 0, 0, [2**24, 1]) == \
        "x_decomp: lu_solve row numbers exceed float32's exact integers"
    assert raises(fz.x_decomp_trisolve, 0, 0, 0, 0, [2**24, 1, 0]) == \
        "x_decomp: trisolve row numbers exceed float32's exact integers"
    assert raises(fz.x_decomp_lu_gesv, 0, 0, 0, [2**24, 1]) == \
        "x_decomp: lu_gesv row numbers exceed float32's exact integers"
    x = np.zeros(2, F)
    assert raises(fz.x_decomp_trisolve, A(f), A(np.array([0, 2], F)), A(b), A(x), [2, 1, 0]) == \
        "x_decomp: trisolve row number out of range"
    assert (b == 4.0).all() and (x == 0).all()
    info = np.full(1, 3.0, F)
    assert fz.x_decomp_lu_gesv(A(f), A(b), A(info), [2, 0]) == 2 and info[0] == 3.0
