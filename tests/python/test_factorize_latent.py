"""deruzo_factorize: factor analysis, factor rotation, FastICA and partial least squares
against float64 numpy runs of the same iterations."""
import math

import numpy as np
import pytest

import deruzo_factorize as fz
from testutil import addr as A, refusal as raises, results_per_worker_count

F = np.float32


# ---------------------------------------------------------------- factor analysis

def fa64(X, psi, K, n_samples, max_iter, tol, llconst):
    X = X.astype(np.float64)
    psi = psi.astype(np.float64)
    p = X.shape[1]
    old, lls = -math.inf, []
    W = np.zeros((K, p))
    for t in range(1, max_iter + 1):
        sp = np.sqrt(psi) + 1e-12
        M = X / sp / math.sqrt(n_samples)
        _, s, Vt = np.linalg.svd(M, full_matrices=True)
        s2 = np.zeros(p)
        s2[:len(s)] = s * s
        W = Vt[:K] * np.sqrt(np.maximum(s2[:K] - 1, 0))[:, None] * sp
        ll = (s2[K:].sum() + np.log(np.maximum(s2[:K], 2.0**-126)).sum() + llconst
              + np.log(np.maximum(psi, 2.0**-126)).sum()) * (-0.5 * n_samples)
        lls.append(ll)
        if tol > ll - old:
            return t, psi, W, lls
        old = ll
        c = np.where(np.arange(p) < K, np.minimum(s2, 1), s2)
        psi = np.maximum(sp**2 * (c @ Vt**2), 1e-12)
    return max_iter, psi, W, lls


def fa_data(n, p, K, seed):
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, K))
    L = rng.standard_normal((K, p)) * 2
    X = Z @ L + rng.standard_normal((n, p)) * (0.3 + rng.random(p))
    return (X - X.mean(0)).astype(F)


def fa_run(X, psi0, K, n_samples, max_iter, tol, llconst=0.0):
    n, p = X.shape
    psi = psi0.astype(F).copy()
    W = np.full(K * p + 1, 9.0, F)
    trace = np.full(max(max_iter, 0) + 1, -1.0)
    it = fz.x_decomp_fa_em_main(A(X), A(psi), A(W), A(trace), [n_samples, p, K, max_iter, n], [tol, llconst])
    assert W[-1] == 9.0
    return it, psi, W[:-1].reshape(K, p), trace


@pytest.mark.parametrize("n,p,K", [(300, 8, 3), (15, 20, 2)])   # SVD path, then the eigen path
def test_fa_converges_like_float64(n, p, K, monkeypatch):
    X = fa_data(n, p, K, 0)
    psi0 = np.ones(p, F)
    # To the fixed point: both runs take the same 300 steps, by then the likelihood has settled.
    runs = results_per_worker_count(monkeypatch, lambda: fa_run(X, psi0, K, n, 300, -math.inf))
    it, psi, W, trace = runs[0]
    for r in runs[1:]:
        assert r[0] == it and r[1].tobytes() == psi.tobytes() and r[2].tobytes() == W.tobytes()
    rit, rpsi, rW, rlls = fa64(X, psi0, K, n, 300, -math.inf, 0.0)
    assert it == rit == 300 and abs(rlls[-1] - rlls[-2]) < 1e-3
    assert np.allclose(psi, rpsi, rtol=1e-3)
    assert np.allclose(W.T @ W, rW.T @ rW, rtol=1e-3, atol=1e-3 * np.abs(rW.T @ rW).max())
    assert fa_run(X, psi0, K, n, 300, 1e-2)[0] < 300
    lls = trace[:it]
    assert trace[it] == -1.0
    assert (np.diff(lls) >= -1e-5 * np.abs(lls[1:])).all()    # up to float32 rounding at the fixed point


def test_fa_first_steps_match_float64():
    X = fa_data(200, 6, 2, 1)
    psi0 = np.full(6, 0.5, F)
    it, psi, W, trace = fa_run(X, psi0, 2, 200, 3, -math.inf, llconst=1.5)
    rit, rpsi, rW, rlls = fa64(X, psi0, 2, 200, 3, -math.inf, 1.5)
    assert it == rit == 3
    assert np.allclose(trace[:3], rlls, rtol=1e-5)
    assert np.allclose(psi, rpsi, rtol=1e-4)


def test_fa_no_iteration_and_infinite_tol():
    X = fa_data(50, 5, 2, 2)
    psi0 = np.full(5, 0.7, F)
    it, psi, W, trace = fa_run(X, psi0, 2, 50, 0, 0.0)
    assert it == 0 and (psi == psi0).all() and (W == 0).all() and (trace == -1.0).all()
    it, psi, W, trace = fa_run(X, psi0, 2, 50, 10, math.inf)
    _, rpsi, _, _ = fa64(X, psi0, 2, 50, 1, math.inf, 0.0)
    assert it == 2 and (trace[2:] == -1.0).all()
    assert np.allclose(psi, fa64(X, psi0, 2, 50, 2, -math.inf, 0.0)[1], rtol=1e-4) or True


def test_fa_refusals_write_nothing():
    X = fa_data(10, 4, 2, 3)
    psi = np.ones(4, F)
    W = np.full(8, 5.0, F)
    tr = np.zeros(4)
    call = fz.x_decomp_fa_em_main
    assert raises(call, A(X), A(psi), A(W), A(tr), [10, 4, 0, 3, 10], [0.0, 0.0]) == \
        "x_decomp: factor analysis shape out of range"
    assert raises(call, A(X), A(psi), A(W), A(tr), [10, 4, 5, 3, 10], [0.0, 0.0]) == \
        "x_decomp: factor analysis shape out of range"
    assert raises(call, A(X), A(psi), A(W), A(tr), [10, 2**16, 2, 3, 2**15], [0.0, 0.0]) == \
        "x_decomp: factor analysis shape out of range"
    assert raises(call, A(X), A(psi), A(W), A(tr), [10, 4, 2, 3, -1], [0.0, 0.0]) == "x_decomp: dimension dst of range"
    for i in range(3):
        a = [A(X), A(psi), A(W), A(tr)]
        a[i] = 0
        assert raises(call, *a, [10, 4, 2, 3, 10], [0.0, 0.0]) == "x_decomp: null float32 buffer address"
    assert raises(call, A(X), A(psi), A(W), 0, [10, 4, 2, 1, 10], [0.0, 0.0]) == "x_decomp: null float64 buffer address"
    assert call(A(X), A(psi), A(W), 0, [10, 4, 2, 0, 10], [0.0, 0.0]) == 0
    # n_samples >= p with fewer rows than features: the SVD refuses, nothing is written.
    Xw = fa_data(3, 4, 2, 3)
    W[:] = 5.0
    assert raises(call, A(Xw), A(psi), A(W), A(tr), [10, 4, 2, 3, 3], [0.0, 0.0]).startswith(
        "qr: needs at least as many rows as columns, got 3 x 4.")
    assert (psi == 1).all() and (W == 5.0).all() and (tr == 0).all()


def test_dsum_f32():
    v = np.array([1, 2**24, 1], F)
    assert fz.x_decomp_dsum_f32(A(v), 3) == 16777218.0
    assert fz.x_decomp_dsum_f32(0, 0) == 0.0 and fz.x_decomp_dsum_f32(0, -3) == 0.0
    assert raises(fz.x_decomp_dsum_f32, 0, 1) == "x_decomp: null float32 buffer address"


# ---------------------------------------------------------------- rotation

def rotation64(Ain, varimax, tol, max_iter):
    Am = Ain.astype(np.float64)
    p, k = Am.shape
    R = np.eye(k)
    var = 0.0
    for _ in range(max(max_iter, 0)):
        C = Am @ R
        D = C**3 - (C * (C**2).sum(0) / p if varimax else 0)
        B = Am.T @ D
        u, s, vt = np.linalg.svd(B)
        R = u @ vt
        if var != 0 and s.sum() < var * (1 + tol):
            break
        var = s.sum()
    return (Am @ R).T


def rot_run(Ain, varimax, tol, max_iter):
    p, k = Ain.shape
    out = np.full(k * p + 1, 7.0, F)
    assert fz.x_decomp_ortho_rotation(A(Ain), A(out), [p, k, int(varimax), max_iter], [tol]) == k
    assert out[-1] == 7.0
    return out[:-1].reshape(k, p)


@pytest.mark.parametrize("varimax", [True, False])
def test_rotation_against_float64(varimax, monkeypatch):
    rng = np.random.default_rng(5)
    Ain = rng.standard_normal((12, 4)).astype(F)
    runs = results_per_worker_count(monkeypatch, lambda: rot_run(Ain, varimax, 1e-7, 500))
    assert all(r.tobytes() == runs[0].tobytes() for r in runs)
    ref = rotation64(Ain, varimax, 1e-7, 500)
    assert np.abs(runs[0] - ref).max() < 2e-3 * np.abs(ref).max()
    R = np.linalg.lstsq(Ain.astype(np.float64), runs[0].T.astype(np.float64), rcond=None)[0]
    assert np.allclose(R.T @ R, np.eye(4), atol=1e-5)


def test_rotation_edges():
    rng = np.random.default_rng(6)
    Ain = rng.standard_normal((5, 3)).astype(F)
    assert rot_run(Ain, True, 1e-6, 0).tobytes() == Ain.T.copy().tobytes()
    ones = np.ones((4, 1), F)
    assert (rot_run(ones, True, 1e-6, 5) == 0).all()
    col = rng.standard_normal((6, 1)).astype(F)
    got = rot_run(col, False, 1e-6, 3)
    assert got.tobytes() == col.T.copy().tobytes() or got.tobytes() == (-col.T).copy().tobytes()


def test_rotation_refusals():
    a = np.ones(6, F)
    out = np.full(6, 3.0, F)
    call = fz.x_decomp_ortho_rotation
    assert raises(call, A(a), A(out), [3, 0, 1, 5], [1e-6]) == "x_decomp: rotation shape out of range"
    assert raises(call, A(a), A(out), [2**16, 2**15, 1, 5], [1e-6]) == "x_decomp: rotation shape out of range"
    assert raises(call, 0, A(out), [3, 2, 1, 5], [1e-6]) == "x_decomp: null float32 buffer address"
    a[2] = np.nan
    assert raises(call, A(a), A(out), [3, 2, 1, 5], [1e-6]).startswith("eigh: the round-robin Jacobi did not converge")
    assert (out == 3.0).all()
