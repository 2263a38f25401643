"""deruzo_factorize: NMF by multiplicative updates (β = 2, 1, 0) and coordinate descent, and
the NNDSVD start, against float64 numpy runs of the same updates."""
import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

F = np.float32
EPS = 2.0**-23


def problem(n=30, m=20, k=4, seed=0):
    rng = np.random.default_rng(seed)
    x = (rng.uniform(0.2, 1, (n, k)) @ rng.uniform(0.2, 1, (k, m)) + rng.uniform(0, 0.1, (n, m))).astype(F)
    return x, rng.uniform(0.1, 1, (n, k)).astype(F), rng.uniform(0.1, 1, (k, m)).astype(F)


def solve(x, w, h, solver, beta, max_iter, tol=0.0, update_h=1, shuffle=0, seed=0, l1=(0, 0), l2=(0, 0)):
    n, m = x.shape
    k = w.shape[1]
    return fz.x_decomp_nmf_solve(A(x), A(w), A(h), [n, m, k, solver, update_h, max_iter, shuffle, seed],
                                 [beta, tol, l1[0], l1[1], l2[0], l2[1]])


def mu_ref(x, w, h, beta, iters):
    x, w, h = (a.astype(np.float64) for a in (x, w, h))

    def safe(d):
        return np.where(d != 0, d, EPS)

    for _ in range(iters):
        for side in ("w", "h"):
            p = np.maximum(w @ h, EPS)
            if beta == 2:
                num, den = (x @ h.T, w @ h @ h.T) if side == "w" else (w.T @ x, w.T @ w @ h)
            elif beta == 1:
                num = (x / p) @ h.T if side == "w" else w.T @ (x / p)
                den = np.broadcast_to(h.sum(1), w.shape) if side == "w" else \
                    np.broadcast_to(np.where(w.sum(0) != 0, w.sum(0), 1)[:, None], h.shape)
            else:
                num = (x / p / p) @ h.T if side == "w" else w.T @ (x / p / p)
                den = (1 / p) @ h.T if side == "w" else w.T @ (1 / p)
            step = num / safe(den)
            if beta == 0:
                step = np.sqrt(step)
            if side == "w":
                w = w * step
            else:
                h = h * step
    return w, h


def cd_ref(x, w, h, iters):
    x, w, ht = x.astype(np.float64), w.astype(np.float64), h.T.astype(np.float64).copy()
    for _ in range(iters):
        for f, g, xx in ((w, ht, x), (ht, w, x.T)):
            c, b = g.T @ g, xx @ g
            for i in range(len(f)):
                for j in range(f.shape[1]):
                    grad = -b[i, j] + c[j] @ f[i]
                    if c[j, j] != 0:
                        f[i, j] = max(f[i, j] - grad / c[j, j], 0)
    return w, ht.T


def rel(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


@pytest.mark.parametrize("solver,beta", [(1, 2.0), (1, 1.0), (1, 0.0), (0, 2.0)])
def test_nmf_matches_float64_updates(solver, beta, threads):
    x, w0, h0 = problem()
    runs = []
    for t in THREADS:
        threads(t)
        w, h = w0.copy(), h0.copy()
        assert solve(x, w, h, solver, beta, 50) == 50
        runs.append((w, h))
    for w, h in runs[1:]:
        assert w.tobytes() == runs[0][0].tobytes() and h.tobytes() == runs[0][1].tobytes()
    w, h = runs[0]
    wr, hr = mu_ref(x, w0, h0, beta, 50) if solver else cd_ref(x, w0, h0, 50)
    assert rel(w, wr) < 1e-3 and rel(h, hr) < 1e-3
    # No state is carried between iterations: five runs of ten give the same bits, and the
    # divergence falls from each to the next.
    wc, hc = w0.copy(), h0.copy()
    errs = []
    for _ in range(5):
        solve(x, wc, hc, solver, beta, 10)
        p = np.maximum(wc.astype(np.float64) @ hc, EPS)
        errs.append(((x - p) ** 2).sum() if beta == 2 else
                    (x * np.log(x / p) - x + p).sum() if beta == 1 else (x / p - np.log(x / p) - 1).sum())
    assert wc.tobytes() == w.tobytes() and hc.tobytes() == h.tobytes()
    assert all(b <= a * (1 + 1e-6) for a, b in zip(errs, errs[1:]))


def awkward(x, w, h, kind, seed):
    # Zero rows, columns and cells; or subnormal and negative-zero cells in every operand.
    rng = np.random.default_rng(seed)
    if kind == "zeros":
        x[rng.random(x.shape) < 0.3] = 0
        x[:, :3] = 0
        x[:7] = 0
    elif kind == "subnormal":
        for a, v in ((x, 1e-39), (w, 3e-40), (h, 2e-39)):
            a[rng.random(a.shape) < 0.1] = F(v)
        x[rng.random(x.shape) < 0.05] = F(-0.0)


@pytest.mark.parametrize("solver,update_h,n,m,k,kind", [
    (1, 1, 2100, 700, 9, "plain"), (1, 0, 2100, 700, 9, "plain"),
    (0, 1, 2100, 700, 9, "plain"), (0, 0, 2100, 700, 9, "plain"),
    # Products of more than one 4096-chain on either side, odd sizes, few columns.
    (1, 1, 4501, 613, 5, "zeros"), (1, 1, 1237, 4099, 3, "subnormal"),
    (0, 1, 4103, 2001, 2, "subnormal"), (1, 1, 30001, 13, 33, "plain"),
])
def test_nmf_products_with_x_keep_their_bits_across_runs(solver, update_h, n, m, k, kind, threads):
    # A fit of three iterations takes X's products through operands laid out once per fit;
    # three fits of one take them plain. Large enough that the products split into tasks.
    x, w0, h0 = problem(n=n, m=m, k=k, seed=3)
    awkward(x, w0, h0, kind, 4)
    for t in THREADS:
        threads(t)
        w, h = w0.copy(), h0.copy()
        solve(x, w, h, solver, 2.0, 3, update_h=update_h)
        w1, h1 = w0.copy(), h0.copy()
        for _ in range(3):
            solve(x, w1, h1, solver, 2.0, 1, update_h=update_h)
        assert w.tobytes() == w1.tobytes() and h.tobytes() == h1.tobytes(), t


def test_nmf_stop_rules_and_returns():
    x, w0, h0 = problem()
    for solver, beta in ((1, 2.0), (1, 1.0), (0, 2.0)):
        w, h = w0.copy(), h0.copy()
        assert solve(x, w, h, solver, beta, 200, tol=1e9) == (10 if solver else 1)
        assert solve(x, w0.copy(), h0.copy(), solver, beta, 13, tol=-1.0) == 13
        w, h = w0.copy(), h0.copy()
        assert solve(x, w, h, solver, beta, 0, tol=1e-4) == 0
        assert w.tobytes() == w0.tobytes() and h.tobytes() == h0.tobytes()
    # An exact start (small integers): the first error is 0, so the multiplicative solver
    # returns -1 after ten iterations, or max_iter below ten.
    w = np.array([[1, 2], [3, 1], [0, 1]], F)
    h = np.array([[1, 0, 2], [2, 1, 1]], F)
    x = w @ h
    assert solve(x, w.copy(), h.copy(), 1, 2.0, 30, tol=1e-4) == -1
    assert solve(x, w.copy(), h.copy(), 1, 2.0, 7, tol=1e-4) == 7
    h1 = h0.copy()
    solve(problem()[0], w0.copy(), h1, 1, 1.0, 20, update_h=0)
    assert h1.tobytes() == h0.tobytes()


def test_nmf_cd_shuffle_reproduces():
    x, w0, h0 = problem()
    out = []
    for seed in (5, 5, 6):
        w, h = w0.copy(), h0.copy()
        solve(x, w, h, 0, 2.0, 20, shuffle=1, seed=seed)
        out.append(w.tobytes() + h.tobytes())
    assert out[0] == out[1] and out[0] != out[2]
    w, h = w0.copy(), h0.copy()
    solve(x, w, h, 0, 2.0, 20, shuffle=0, seed=9)
    w2, h2 = w0.copy(), h0.copy()
    solve(x, w2, h2, 0, 2.0, 20, shuffle=0, seed=1)
    assert w.tobytes() == w2.tobytes() and h.tobytes() == h2.tobytes()


def test_nmf_refusals_write_nothing():
    x, w, h = problem(4, 3, 2)
    w0 = w.copy()
    cases = [
        ([4, 3, 2, 1, 1, 5, 0, 0], [0.5, 0, 0, 0, 0, 0], "x_decomp: nmf beta is 2, 1 or 0"),
        ([4, 3, 2, 1, 1, 5, 0, 0], [float("nan"), 0, 0, 0, 0, 0], "x_decomp: nmf beta is 2, 1 or 0"),
        ([4, 3, 2, 0, 1, 5, 0, 0], [1.0, 0, 0, 0, 0, 0], "x_decomp: nmf cd takes beta 2"),
        ([2**31 - 1, 3, 2, 1, 1, 5, 0, 0], [2.0, 0, 0, 0, 0, 0], "x_decomp: nmf shape out of range"),
        ([2**30, 1, 2, 1, 1, 5, 0, 0], [2.0, 0, 0, 0, 0, 0], "x_decomp: nmf shape out of range"),
        ([4, -3, 2, 1, 1, 5, 0, 0], [2.0, 0, 0, 0, 0, 0], "x_decomp: dimension dst of range"),
    ]
    for params, fparams, msg in cases:
        assert raises(fz.x_decomp_nmf_solve, A(x), A(w), A(h), params, fparams) == msg
    assert raises(fz.x_decomp_nmf_solve, A(x), A(w), 0, [0, 0, 0, 1, 1, 5, 0, 0], [2.0, 0, 0, 0, 0, 0]) == \
        "x_decomp: null float32 buffer address"
    wide = np.ones(65537, F)
    assert raises(fz.x_decomp_nmf_solve, A(np.ones(1, F)), A(wide), A(wide), [1, 1, 65537, 0, 1, 3, 1, 0],
                  [2.0, 0, 0, 0, 0, 0]) == "x_decomp: order_small exceeds its bound"
    assert (w == w0).all() and (wide == 1).all()


def nndsvd_ref(u, s, vt, k):
    u, s, vt = u.astype(np.float64), s.astype(np.float64), vt.astype(np.float64)
    w, h = np.zeros((u.shape[0], k)), np.zeros((k, vt.shape[1]))
    w[:, 0], h[0] = np.sqrt(max(s[0], 0)) * np.abs(u[:, 0]), np.sqrt(max(s[0], 0)) * np.abs(vt[0])
    for j in range(1, k):
        x, y = u[:, j], vt[j]
        xp, yp, xn, yn = np.maximum(x, 0), np.maximum(y, 0), -np.minimum(x, 0), -np.minimum(y, 0)
        mp = np.linalg.norm(xp) * np.linalg.norm(yp)
        mn = np.linalg.norm(xn) * np.linalg.norm(yn)
        a, b, mm = (xp, yp, mp) if mp > mn else (xn, yn, mn)
        lam = np.sqrt(max(s[j] * mm, 0))
        w[:, j] = lam * a / (np.linalg.norm(a) or np.inf)
        h[j] = lam * b / (np.linalg.norm(b) or np.inf)
    return w, h


def nndsvd(u, s, vt, k):
    n, r = u.shape
    m = vt.shape[1]
    w, h = np.full((n, k), 9.0, F), np.full((k, m), 9.0, F)
    assert fz.x_decomp_nmf_nndsvd(A(u), A(s), A(vt), A(w), A(h), [n, m, r, k]) == k
    return w, h


def test_nndsvd_against_float64(threads):
    x = problem(40, 25, 4)[0].astype(np.float64)
    u, s, vt = np.linalg.svd(x, full_matrices=False)
    u, s, vt = u[:, :6].astype(F), s[:6].astype(F), vt[:6].astype(F).copy()
    u = np.ascontiguousarray(u)
    runs = []
    for t in THREADS:
        threads(t)
        runs.append(nndsvd(u, s, vt, 6))
    assert all(w.tobytes() == runs[0][0].tobytes() and h.tobytes() == runs[0][1].tobytes() for w, h in runs)
    w, h = runs[0]
    wr, hr = nndsvd_ref(u, s, vt, 6)
    np.testing.assert_allclose(w, wr, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(h, hr, rtol=1e-4, atol=1e-6)
    assert (w >= 0).all() and (h >= 0).all()


def test_nndsvd_edges_and_refusals():
    u = np.array([[1.0, 0, 0.5], [-2.0, 0, -0.5]], F)
    s = np.array([4.0, 1.0, -1.0], F)
    vt = np.array([[1.0, -1], [1.0, 1], [1.0, 0]], F)
    w, h = nndsvd(u, s, vt, 3)
    assert w[:, 0].tolist() == [2, 4] and h[0].tolist() == [2, 2]
    assert (w[:, 1] == 0).all() and (h[1] == 0).all()          # x = 0: negative branch, all zero
    assert (w[:, 2] == 0).all() and (h[2] == 0).all()          # negative σ: all zero
    w, h = nndsvd(u, s, vt, 0)
    assert (w == 9).all() and (h == 9).all()
    assert raises(fz.x_decomp_nmf_nndsvd, A(u), A(s), A(vt), A(w), A(h), [2, 2, 3, 4]) == \
        "x_decomp: nndsvd shape out of range"
    assert raises(fz.x_decomp_nmf_nndsvd, A(u), A(s), A(vt), A(w), 0, [2, 2, 3, 3]) == \
        "x_decomp: null float32 buffer address"
