"""deruzo_factorize: local embedding rows (LTSA, Hessian, modified LLE) and lle_apply."""
import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

F32 = np.float32
SIZES = ("x_decomp: lle_local needs method 0..2, n, d, n_neighbors, n_components >= 1 "
         "(hessian: n_neighbors > n_components + 1)")
BOUND = "x_decomp: lle_local exceeds the Int32 index bound"


def cloud(n, d=3, seed=0):
    rng = np.random.default_rng(seed)
    t = rng.uniform(0, 3, n)
    x = np.c_[t * np.cos(t), rng.uniform(0, 2, n), t * np.sin(t)][:, :d]
    return (x + 0.05 * rng.standard_normal((n, d))).astype(F32)


def neighbours(x, k):
    d = ((x[:, None, :].astype(np.float64) - x[None]) ** 2).sum(-1)
    return np.argsort(d, axis=1, kind="stable")[:, :k].astype(F32)


def lle_local(x, nbr, method, m, tol=1e-3, rows=None, fill=0.0):
    n, d = x.shape
    k = nbr.shape[1]
    rows = rows or (k - m - 1 if method == 1 else k)
    out = np.full((n * rows, n), fill, F32)
    assert fz.x_decomp_lle_local(A(x), A(nbr), A(out), [method, n, d, k, m], [tol]) == n
    return out


def local_eig(x, nb, i, centre_self):
    z = x[nb].astype(np.float64)
    z -= x[i] if centre_self else z.mean(0)
    w, v = np.linalg.eigh(z @ z.T)
    return w[::-1], v[:, ::-1]          # leading first


def ltsa_ref(x, nbr, m):
    n, k = nbr.shape
    out = np.zeros((n * k, n))
    for i in range(n):
        nb = nbr[i].astype(int)
        _, u = local_eig(x, nb, i, False)
        t = np.c_[np.full(k, k ** -0.5), u[:, :m]]
        p = np.eye(k) - t @ t.T
        for a in range(k):
            for b in range(k):              # a repeated neighbour: the later position wins
                out[i * k + a, nb[b]] = p[a, b]
    return out


def mlle_ref(x, nbr, m, tol):
    """The rows in float64, and the margin of every size decision (relative to eta) and of the reflection's
    tolerance test (hn is a norm of sums of unit columns: its scale is 1)."""
    n, d = x.shape
    k = nbr.shape[1]
    nev = min(d, k)
    eig = [local_eig(x, nbr[i].astype(int), i, True) for i in range(n)]
    wr, rho = [], []
    for lam, u in eig:
        reg = 1e-3 * lam[:nev].sum()
        den = np.r_[lam[:nev] + reg, np.full(k - nev, reg)]
        w = u @ (u.sum(0) / den)
        wr.append(w / w.sum())
        rho.append(lam[m:nev].sum() / lam[:m].sum())
    eta = np.median(rho)
    # total / cum - 1 written as rest / cum, equal in exact arithmetic: at q = m - 1 it is the point's own ratio,
    # bit for bit, so the median point meets eta as the exact tie that the strict test leaves uncounted.
    ratios = np.array([[lam[q + 1:nev].sum() / lam[:q + 1].sum() for q in range(nev - 1)] for lam, _ in eig])
    tie = np.zeros(ratios.shape, bool)
    if n % 2:
        tie[np.argsort(rho, kind="stable")[n // 2], m - 1] = True
    assert (ratios[tie] == eta).all()
    margins = [np.abs(ratios[~tie] - eta).min() / eta]
    out = np.zeros((n * k, n))
    for i, (lam, u) in enumerate(eig):
        s = k - nev + int((eta > ratios[i]).sum())
        vi = u[:, ::-1][:, :s][:, ::-1]     # the s smallest, the larger first
        csum = vi.sum(0)
        alpha = np.linalg.norm(csum) / np.sqrt(s)
        h = alpha - csum
        hn = np.linalg.norm(h)
        margins.append(abs(hn - tol))
        h = h / hn if hn != 0 and not hn < tol else 0 * h
        wi = vi - 2 * np.outer(vi @ h, h) + (1 - alpha) * wr[i][:, None]
        for j in range(s):
            out[i * k + j, nbr[i].astype(int)] = wi[:, j]
            out[i * k + j, i] = -1
    return out, min(margins)


@pytest.mark.parametrize("n,k,m,repeat", [(30, 6, 2, False), (24, 5, 1, True), (16, 4, 4, False)])
def test_ltsa_rows_match_numpy(n, k, m, repeat):
    x = cloud(n, seed=n)
    nbr = neighbours(x, k)
    if repeat:
        nbr[3, 2] = nbr[3, 1]
    out = lle_local(x, nbr, 0, m, fill=7.0)
    ref = ltsa_ref(x, nbr, m)
    written = out != 7.0
    distinct = [len(set(r)) for r in nbr.astype(int) for _ in range(k)]
    np.testing.assert_array_equal(written.sum(1), distinct)   # nothing but the neighbours' columns
    np.testing.assert_allclose(np.where(written, out, 0), ref, atol=2e-4)


@pytest.mark.parametrize("n,d,k,m", [(40, 3, 8, 2), (31, 2, 6, 1), (20, 8, 6, 2)])
def test_modified_lle_rows_match_numpy(n, d, k, m):
    rng = np.random.default_rng(n + d)
    x = np.c_[cloud(n, 3, seed=d), rng.standard_normal((n, max(d - 3, 0)))][:, :d].astype(F32)
    nbr = neighbours(x, k)
    tol = 1e-3
    out = lle_local(x, nbr, 2, m, tol).astype(np.float64)
    ref, margin = mlle_ref(x, nbr, m, tol)
    assert margin > 1e-3        # no decision within the rounding of either side's eigenvalues
    np.testing.assert_array_equal(np.abs(out).sum(1) > 0, np.abs(ref).sum(1) > 0)   # same null-space sizes
    # The alignment contribution, free of the null-space basis.
    np.testing.assert_allclose(out.T @ out, ref.T @ ref, atol=2e-3 * np.abs(ref.T @ ref).max())


def hessian_design(x, nb, m):
    z = x[nb].astype(np.float64)
    z -= z.mean(0)
    _, v = np.linalg.eigh(z @ z.T)
    u = v[:, ::-1][:, :m]
    prods = [u[:, a] * u[:, b] for a in range(m) for b in range(a, m)]
    return np.c_[np.ones(len(nb)), u, np.array(prods).T]


@pytest.mark.parametrize("k,m", [(4, 2), (3, 1), (5, 1), (8, 2)])
def test_hessian_rows(k, m):
    n = 18
    x = cloud(n, seed=k)
    nbr = neighbours(x, k)
    ncol, dp, t = k - m - 1, m * (m + 1) // 2, 1 + m + m * (m + 1) // 2
    out = lle_local(x, nbr, 1, m).astype(np.float64)
    for i in range(n):
        nb = nbr[i].astype(int)
        rows = out[i * ncol:(i + 1) * ncol][:, nb]
        dsg = hessian_design(x, nb, m)
        q, _ = np.linalg.qr(dsg[:, :min(t, k)])
        # Column sums vanish against the constant column, so each row is its unit column.
        np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1, atol=1e-4)
        for j in range(min(ncol, dp)):
            assert abs(rows[j] @ q[:, 1 + m + j]) == pytest.approx(1, abs=2e-3)
        if k > t:
            comp = rows[dp:]
            np.testing.assert_allclose(comp @ dsg, 0, atol=2e-3)     # orthogonal to the design columns
            np.testing.assert_allclose(comp @ comp.T, np.eye(ncol - dp), atol=2e-4)


def test_same_bits_for_every_worker_count(threads):
    x = cloud(50, seed=3)
    nbr = neighbours(x, 7)
    runs = []
    for t in THREADS:
        threads(t)
        runs.append(np.concatenate([lle_local(x, nbr, meth, 2).ravel() for meth in (0, 1, 2)]).view(np.uint32))
    assert all((r == runs[0]).all() for r in runs)


def test_eigh_failure_leaves_out_untouched():
    x = cloud(10)
    x[4, 1] = np.nan
    nbr = neighbours(np.nan_to_num(x), 4)
    out = np.full((40, 10), 3.0, F32)
    msg = raises(fz.x_decomp_lle_local, A(x), A(nbr), A(out), [0, 10, 3, 4, 2], [0.0])
    assert msg.startswith("eigh: the round-robin Jacobi did not converge in ")
    assert (out == 3.0).all()


@pytest.mark.parametrize("params,msg", [
    ([3, 4, 2, 3, 1], SIZES), ([0, 4, 2, 0, 1], SIZES), ([1, 4, 2, 2, 1], SIZES), ([0, 4, 0, 3, 1], SIZES),
    ([0, 4, 2, 3, 4], "x_decomp: lle_local ltsa needs n_components <= n_neighbors"),
    ([0, 46341, 2, 1, 1], BOUND), ([2, 2**24, 1, 1, 1], BOUND), ([0, 4, 2, 2**31, 1], "x_decomp: dimension dst of range"),
    ([1, 1, 1, 46000, 45998], BOUND), ([0, 46340, 2, 1, 1], "x_decomp: null float32 buffer address")])
def test_lle_local_refusals(params, msg):
    z = np.zeros(64, F32)
    x = 0 if msg.endswith("address") else A(z)          # past the bound, the addresses are read
    assert raises(fz.x_decomp_lle_local, x, A(z), A(z), params, [0.0]) == msg


def test_lle_local_accepts_bounds_and_checks_neighbours():
    x = cloud(6)
    nbr = neighbours(x, 4)
    lle_local(x, nbr, 1, 2)                                          # k = m + 2
    out = np.zeros(6 * 4 * 6, F32)
    for bad in (6, -1, np.nan):
        b = nbr.copy()
        b[2, 1] = bad
        assert raises(fz.x_decomp_lle_local, A(x), A(b), A(out), [0, 6, 3, 4, 2], [0.0]) == \
            "x_decomp: lle_local neighbour index out of range"
    assert not out.any()
    assert raises(fz.x_decomp_lle_local, 0, A(nbr), A(out), [0, 6, 3, 4, 2], [0.0]) == \
        "x_decomp: null float32 buffer address"


def test_lle_apply(threads):
    rng = np.random.default_rng(1)
    n, nf, k, c = 23, 31, 5, 3
    wt = rng.standard_normal((n, k)).astype(F32)
    nbr = rng.integers(0, nf, (n, k)).astype(F32)
    y = rng.standard_normal((nf, c)).astype(F32)
    ref = np.einsum("ij,ijc->ic", wt.astype(np.float64), y[nbr.astype(int)].astype(np.float64))
    runs = []
    for t in THREADS:
        threads(t)
        out = np.full((n, c), 9, F32)
        assert fz.x_decomp_lle_apply(A(wt), A(nbr), A(y), A(out), [n, nf, k, c]) == n
        runs.append(out.view(np.uint32))
    assert all((r == runs[0]).all() for r in runs)
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-5)
    out = np.full((n, c), 9, F32)
    fz.x_decomp_lle_apply(A(wt), A(nbr), A(y), A(out), [n, nf, 0, c])
    assert not out.any()
    fz.x_decomp_lle_apply(A(wt), A(nbr), A(y), A(out), [n, nf, k, 0])
    assert not out.any()
    bad = nbr.copy()
    bad[4, 4] = nf
    assert raises(fz.x_decomp_lle_apply, A(wt), A(bad), A(y), A(out), [n, nf, k, c]) == \
        "x_decomp: lle_apply neighbour index out of range"
    assert raises(fz.x_decomp_lle_apply, A(wt), A(nbr), A(y), A(out), [2**16, nf, 2**16, c]) == \
        "x_decomp: lle_apply exceeds the Int32 index bound"
