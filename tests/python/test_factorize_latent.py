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
        # Full V only: a full U (n × n) is never read and costs most of the time.
        _, s, Vt = np.linalg.svd(M, full_matrices=M.shape[0] < M.shape[1])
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
    # An infinite tolerance stops at the second iteration, with the first noise update's psi.
    it, psi, W, trace = fa_run(X, psi0, 2, 50, 10, math.inf)
    assert it == 2 and (trace[2:] == -1.0).all() and (trace[:2] != -1.0).all()
    assert np.allclose(psi, fa64(X, psi0, 2, 50, 1, -math.inf, 0.0)[1], rtol=1e-4)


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


# ---------------------------------------------------------------- FastICA

def g64(wx, fun, alpha):
    if fun == 1:
        e = np.exp(-wx**2 / 2)
        return wx * e, ((1 - wx**2) * e).mean(-1)
    if fun == 0:
        t = np.tanh(alpha * wx)
        return t, (alpha * (1 - t**2)).mean(-1)
    return wx**3, (3 * wx**2).mean(-1)


def sym64(W):
    lam, E = np.linalg.eigh(W @ W.T)
    lam = np.maximum(lam, max(lam[-1] * 2.0**-23, 2.0**-126))
    return (E / np.sqrt(lam)) @ E.T @ W


def ica64(X, W, deflation, fun, alpha, max_iter, tol):
    X, W = X.astype(np.float64), W.astype(np.float64)
    if not deflation:
        W = sym64(W)
        for it in range(1, max_iter + 1):
            g, gbar = g64(W @ X, fun, alpha)
            W1 = sym64(g @ X.T / X.shape[1] - gbar[:, None] * W)
            lim = np.abs(np.abs(np.einsum("ij,ij->i", W1, W)) - 1).max()
            W = W1
            if lim < tol:
                return W, it
        return W, max_iter
    out, most = np.zeros_like(W), 0
    for j in range(W.shape[0]):
        P = out[:j]
        w = W[j] - (W[j] @ P.T) @ P
        w = w / np.linalg.norm(w)
        n_j = max_iter
        for i in range(max_iter):
            g, gbar = g64(w[None] @ X, fun, alpha)
            w1 = (g @ X.T / X.shape[1])[0] - gbar[0] * w
            w1 = w1 - (w1 @ P.T) @ P
            w1 = w1 / np.linalg.norm(w1)
            lim = abs(abs(w1 @ w) - 1)
            w = w1
            if lim < tol:
                n_j = i + 1
                break
        out[j] = w
        most = max(most, n_j)
    return out, most


def ica_sources(n=4000, seed=7):
    rng = np.random.default_rng(seed)
    S = np.stack([rng.uniform(-1, 1, n), rng.laplace(size=n), np.sign(np.sin(np.arange(n) * 0.05))])
    S = (S - S.mean(1, keepdims=True)) / S.std(1, keepdims=True)
    X = rng.standard_normal((3, 3)) @ S
    X = X - X.mean(1, keepdims=True)
    lam, E = np.linalg.eigh(np.cov(X))
    Z = ((E / np.sqrt(lam)).T @ X).astype(F)
    W0 = rng.standard_normal((3, 3)).astype(F)
    return S, Z, W0


def ica_run(Z, W0, deflation, fun, alpha, max_iter, tol):
    W = W0.copy()
    it = fz.x_decomp_ica_solve(A(Z), A(W), [3, Z.shape[0], Z.shape[1], int(deflation), fun, max_iter], [alpha, tol])
    return W, it


@pytest.mark.parametrize("deflation", [False, True])
@pytest.mark.parametrize("fun", [0, 1, 2])
def test_ica_recovers_sources_and_follows_float64(deflation, fun, monkeypatch):
    S, Z, W0 = ica_sources()
    runs = results_per_worker_count(monkeypatch, lambda: ica_run(Z, W0, deflation, fun, 1.0, 200, 1e-5))
    W, it = runs[0]
    assert all(r[0].tobytes() == W.tobytes() and r[1] == it for r in runs)
    assert 1 <= it < 200
    corr = np.abs(np.corrcoef(np.vstack([W.astype(np.float64) @ Z, S]))[:3, 3:])
    assert (corr.max(1) > 0.99).all() and sorted(corr.argmax(1)) == [0, 1, 2]
    # A few steps from the same start agree with a float64 run of the same iteration.
    W5, it5 = ica_run(Z, W0, deflation, fun, 1.0, 5, 0.0)
    R5, rit5 = ica64(Z, W0, deflation, fun, 1.0, 5, 0.0)
    assert it5 == rit5 == 5 and np.abs(W5 - R5).max() < 1e-3


def test_ica_edges():
    S, Z, W0 = ica_sources(400)
    W, it = ica_run(Z, W0, False, 0, 1.0, 0, 1e-4)
    assert it == 0 and np.allclose(W, sym64(W0), atol=1e-5)
    W, it = ica_run(Z, W0, True, 0, 1.0, 0, 1e-4)
    Q = np.linalg.qr(W0.T.astype(np.float64))[0].T
    assert it == 0 and np.allclose(np.abs(W), np.abs(Q), atol=1e-5)
    Wz = W0.copy()
    Wz[1] = 0
    W, it = ica_run(Z, Wz, True, 7, 1.0, 6, 0.5)
    assert (W[1] == 0).all() and it == 6


def test_ica_refusals_keep_w():
    S, Z, W0 = ica_sources(100)
    W = W0.copy()
    call = fz.x_decomp_ica_solve
    assert raises(call, A(Z), A(W), [0, 3, 100, 0, 0, 5], [1.0, 1e-4]) == "x_decomp: fastica shape out of range"
    assert raises(call, A(Z), A(W), [3, 2**16, 2**15, 0, 0, 5], [1.0, 1e-4]) == "x_decomp: fastica shape out of range"
    assert raises(call, 0, A(W), [3, 3, 100, 0, 0, 5], [1.0, 1e-4]) == "x_decomp: null float32 buffer address"
    assert raises(call, A(Z), A(W), [3, 2, 150, 0, 0, 5], [1.0, 1e-4]) == "x_decomp: gemm inner dimensions differ"
    assert W.tobytes() == W0.tobytes()


# ---------------------------------------------------------------- partial least squares

def pls64(X, Y, m, max_iter, mode_b, norm_y, canonical, use_svd, tol):
    X, Y = X.astype(np.float64), Y.astype(np.float64)
    eps = 2.0**-23
    q = Y.shape[1]
    vecs, iters = [], []
    for c in range(m):
        keep = (np.abs(Y) >= 1.1920928955078125e-06).sum(0) > 0
        Y[:, ~keep] = 0
        if use_svd:
            U, s, Vt = np.linalg.svd(X.T @ Y)
            xw, yw = U[:, 0], Vt[0]
        else:
            live = (np.abs(Y) > eps).sum(0) > 0
            if not live.any():
                break
            ys = Y[:, int(np.argmax(live))]
            if mode_b:
                Xp = np.linalg.pinv(X, rcond=max(X.shape) * eps)
                Yp = np.linalg.pinv(Y, rcond=max(Y.shape) * eps)
            it = max_iter
            for i in range(max_iter):
                xw = Xp @ ys if mode_b else X.T @ ys / (ys @ ys)
                xw = xw / (np.sqrt(xw @ xw) + eps)
                xs = X @ xw
                yw = Yp @ xs if mode_b else Y.T @ xs / (xs @ xs)
                if norm_y:
                    yw = yw / (np.sqrt(yw @ yw) + eps)
                ys = Y @ yw / (yw @ yw + eps)
                if q == 1:
                    it = i + 1
                    break
                d = xw - 100 if i == 0 else xw - xw_old
                if d @ d < tol:
                    it = i + 1
                    break
                xw_old = xw
            iters.append(it)
        s = np.sign(xw[np.argmax(np.abs(xw))]) or 1
        xw, yw = xw * s, yw * s
        xsc = X @ xw
        ysc = Y @ yw / (1 if norm_y else yw @ yw)
        xld = X.T @ xsc / (xsc @ xsc)
        X = X - np.outer(xsc, xld)
        by = ysc if canonical else xsc
        yld = Y.T @ by / (by @ by)
        Y = Y - np.outer(by, yld)
        vecs.append([xw, yw, xsc, ysc, xld, yld])
    return vecs, iters


def pls_data(n=80, p=6, q=3, seed=11):
    rng = np.random.default_rng(seed)
    T = rng.standard_normal((n, 2))
    X = T @ rng.standard_normal((2, p)) + 0.3 * rng.standard_normal((n, p))
    Y = T @ rng.standard_normal((2, q)) + 0.3 * rng.standard_normal((n, q))
    return (X - X.mean(0)).astype(F), (Y - Y.mean(0)).astype(F)


def pls_run(X, Y, m, max_iter, mode_b, norm_y, canonical, use_svd, tol):
    n, p = X.shape
    q = Y.shape[1]
    lens = [p, q, n, n, p, q]
    outs = [np.full(L * m + 1, 5.0, F) for L in lens]
    iters = np.full(m + 1, -9, np.int32)
    res = fz.x_decomp_pls_fit(A(X), A(Y), [A(o) for o in outs], A(iters),
                              [n, p, q, m, max_iter, int(mode_b), int(norm_y), int(canonical), int(use_svd)], [tol])
    assert all(o[-1] == 5.0 for o in outs) and iters[-1] == -9
    return res, [o[:-1].reshape(L, m) for o, L in zip(outs, lens)], iters[:-1]


# (mode_b, norm_y_weights, canonical, use_svd)
PLS_MODES = [(False, True, False, False), (False, True, True, False), (True, True, True, False),
             (False, False, False, True), (False, True, True, True), (False, False, True, False)]


@pytest.mark.parametrize("mode_b,norm_y,canonical,use_svd", PLS_MODES)
def test_pls_against_float64(mode_b, norm_y, canonical, use_svd, monkeypatch):
    X, Y = pls_data()
    m = 3
    runs = results_per_worker_count(monkeypatch, lambda: pls_run(X, Y, m, 500, mode_b, norm_y, canonical, use_svd, 1e-9))
    (fitted, nit), outs, iters = runs[0]
    for r in runs[1:]:
        assert r[0] == (fitted, nit) and all(a.tobytes() == b.tobytes() for a, b in zip(r[1], outs))
    vecs, riters = pls64(X, Y, m, 500, mode_b, norm_y, canonical, use_svd, 1e-9)
    assert fitted == len(vecs) == m and nit == (0 if use_svd else m)
    for c in range(m):
        for r in range(6):
            ref = vecs[c][r]
            assert np.abs(outs[r][:, c] - ref).max() <= 2e-3 * max(np.abs(ref).max(), 1e-3), (c, r)
    if not use_svd:
        assert (iters[:m] < 500).all() and (iters[:m] >= 1).all()


def test_pls_edges():
    X, Y = pls_data(q=1)
    (fitted, nit), outs, iters = pls_run(X, Y, 2, 50, False, True, False, False, 0.0)
    assert (fitted, nit) == (2, 2) and list(iters[:2]) == [1, 1]
    X, Y = pls_data()
    (fitted, nit), outs, iters = pls_run(X, Y, 2, 7, False, True, False, False, 0.0)
    assert list(iters[:2]) == [7, 7]
    Z = np.zeros_like(Y)
    (fitted, nit), outs, iters = pls_run(X, Z, 2, 50, False, True, False, False, 1e-9)
    assert (fitted, nit) == (0, 0) and all((o == 5.0).all() for o in outs) and (iters == -9).all()
    (fitted, nit), outs, iters = pls_run(X, Z, 2, 50, False, True, False, True, 1e-9)
    assert (fitted, nit) == (2, 0) and (outs[0] == 0).all() and (outs[2] == 0).all()
    # Deflating by the fitted directions leaves fewer live components than asked for.
    Xs, Ys = pls_data(n=40, p=2, q=1)
    (fitted, nit), outs, iters = pls_run(Xs, Ys, 5, 50, False, True, False, False, 1e-9)
    assert fitted <= 5 and (outs[0][:, fitted:] == 5.0).all()


def test_pls_refusals_write_nothing():
    X, Y = pls_data()
    n, p = X.shape
    q = Y.shape[1]
    outs = [np.full(L * 2, 5.0, F) for L in [p, q, n, n, p, q]]
    iters = np.full(2, -9, np.int32)
    call = fz.x_decomp_pls_fit

    def go(out_addrs, it_addr, params):
        return raises(call, A(X), A(Y), out_addrs, it_addr, params, [1e-6])

    good = [A(o) for o in outs]
    assert go(good, A(iters), [n, p, q, 0, 50, 0, 1, 0, 0]) == "x_decomp: pls shape out of range"
    assert go(good, A(iters), [2**16, 2**15, q, 2, 50, 0, 1, 0, 0]) == "x_decomp: pls shape out of range"
    for r in range(6):
        bad = list(good)
        bad[r] = 0
        assert go(bad, A(iters), [n, p, q, 2, 50, 0, 1, 0, 0]) == "x_decomp: null float32 buffer address"
    assert go(good, 0, [n, p, q, 2, 50, 0, 1, 0, 0]) == "x_decomp: null int32 buffer address"
    assert call(A(X), A(Y), good, 0, [n, p, q, 2, 50, 0, 1, 0, 1], [1e-6]) == (2, 0)
    for o in outs:
        o[:] = 5.0
    assert go(good, A(iters), [n, p, q, 2, 0, 0, 1, 0, 0]) == "x_decomp: gemm inner dimensions differ"
    assert all((o == 5.0).all() for o in outs) and (iters == -9).all()
