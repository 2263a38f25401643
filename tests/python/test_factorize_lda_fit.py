"""deruzo_factorize: latent Dirichlet allocation fit (batch and online) and the online pass,
against float64 numpy E- and M-steps from the same gamma start."""
import math

import numpy as np
import pytest

import deruzo_factorize as fz
from test_factorize_lda_rows import digamma64, estep64
from testutil import addr as A, refusal as raises, results_per_worker_count

F = np.float32
lgamma = np.vectorize(math.lgamma)


def dirichlet64(m):
    m = np.asarray(m, np.float64)
    return digamma64(m) - digamma64(m.sum(1, keepdims=True))


def gamma_start(n, K, seed, stream):
    out = np.zeros(max(n * K, 1), F)
    fz.x_decomp_rand_gamma(A(out), (n * K, seed, stream + 62), 100.0)
    return (out[:n * K] * F(0.01)).reshape(n, K)


def sstats64(X, etw, gamma0, alpha, iters):
    E0 = np.exp(dirichlet64(gamma0))
    g, E, _ = estep64(X, etw, gamma0, E0, alpha, iters, 0.0)
    return g, (E.T @ (X / (E @ etw.astype(np.float64) + 2.0**-52))) * etw


def corpus(docs=10, V=30, K=4, seed=0):
    rng = np.random.default_rng(seed)
    X = (rng.poisson(0.6, (docs, V)) * (rng.random((docs, V)) < 0.5)).astype(F)
    comps = rng.gamma(100.0, 0.01, (K, V)).astype(F)
    etw = np.exp(dirichlet64(comps)).astype(F)
    return X, comps, etw


def fit(X, comps, etw, max_iter, online=0, batch=4, doc_iter=5, seed=3, stream=10, nbi=0, every=0,
        priors=(0.25, 0.1), offset=10.0, decay=0.7, tol=0.0, total=None, perp_tol=0.0):
    c, e = comps.copy(), etw.copy()
    docs, V = X.shape
    total = docs if total is None else total
    res = fz.x_decomp_lda_fit(A(X), A(c), A(e),
                              [docs, V, comps.shape[0], max_iter, online, batch, doc_iter, seed, stream, nbi, every],
                              [priors[0], priors[1], offset, decay, tol, total, perp_tol])
    return res, c, e


def test_batch_iteration_equals_float64_steps(monkeypatch):
    X, comps, etw = corpus()
    runs = results_per_worker_count(monkeypatch, lambda: fit(X, comps, etw, 1))
    (res, c, e) = runs[0]
    assert all(r[0] == res and r[1].tobytes() == c.tobytes() and r[2].tobytes() == e.tobytes() for r in runs)
    assert res == (1, 11, 1)
    _, ss = sstats64(X, etw, gamma_start(10, 4, 3, 10), 0.25, 5)
    ref = ss + F(0.1)
    assert np.allclose(c, ref, rtol=1e-3, atol=1e-5)
    assert np.allclose(e, np.exp(dirichlet64(ref)), rtol=1e-3)


def test_online_pass_counters_and_rho():
    X, comps, etw = corpus()
    # Three mini-batches of 4, 4 and 2 rows per iteration; both counters rise by 3.
    res, c, e = fit(X, comps, etw, 2, online=1, batch=4, nbi=5)
    assert res == (2, 16, 11)
    # One mini-batch, n_batch_iter 0 and offset 1: rho = 1, components = eta + ratio · sstats.
    c1, e1 = comps.copy(), etw.copy()
    out = fz.x_decomp_lda_online(A(X), A(c1), A(e1), [10, 30, 4, 16, 5, 3, 10, 0], [0.25, 0.1, 1.0, 0.7, 0.0, 40.0])
    assert out == (11, 1)
    _, ss = sstats64(X, etw, gamma_start(10, 4, 3, 10), 0.25, 5)
    assert np.allclose(c1, F(0.1) + F(4.0) * ss, rtol=1e-3, atol=1e-5)
    # Then a blend: rho = (offset + n_batch_iter)^-decay.
    c2, e2 = c1.copy(), e1.copy()
    out = fz.x_decomp_lda_online(A(X), A(c2), A(e2), [10, 30, 4, 16, 5, 3, 11, 3], [0.25, 0.1, 2.0, 0.7, 0.0, 20.0])
    assert out == (12, 4)
    rho = 5.0**-0.7
    _, ss = sstats64(X, e1, gamma_start(10, 4, 3, 11), 0.25, 5)
    assert np.allclose(c2, (1 - rho) * c1 + rho * (0.1 + 2.0 * ss), rtol=1e-3, atol=1e-5)


def loglik64(prior, distr, dirr, size):
    return (((prior - distr) * dirr).sum() + (lgamma(distr) - math.lgamma(prior)).sum()
            + (math.lgamma(size * prior) - lgamma(distr.sum(1))).sum())


def perplexity64(X, comps, etw, alpha, eta, doc_iter):
    docs, K = X.shape[0], comps.shape[0]
    ones = np.ones((docs, K))
    g, _, _ = estep64(X, etw, ones, np.exp(dirichlet64(ones)), alpha, doc_iter, 0.0)
    Edt, Edc = dirichlet64(g), dirichlet64(comps)
    t = Edt[:, :, None] + Edc[None]
    m = t.max(1)
    data = (X * (m + np.log(np.exp(t - m[:, None]).sum(1)))).sum()
    bound = data + loglik64(alpha, g, Edt, K) + loglik64(eta, comps.astype(np.float64), Edc, X.shape[1])
    return math.exp(-bound / X.sum())


def test_perplexity_stop_against_float64_bound():
    X, comps, etw = corpus(docs=20, V=25, K=3, seed=4)
    # The model after each batch iteration, in float64 from the module's gamma starts.
    c, e, perps = comps, etw, []
    for i in range(2):
        _, ss = sstats64(X, e, gamma_start(20, 3, 3, 10 + i), 0.25, 5)
        c = ss + 0.1
        e = np.exp(dirichlet64(c))
        perps.append(perplexity64(X, c, e, 0.25, 0.1, 5))
    gap = abs(perps[0] - perps[1])
    assert gap > 1e-3 * perps[0]
    assert fit(X, comps, etw, 3, every=1, perp_tol=gap * 1.05)[0][0] == 2
    assert fit(X, comps, etw, 3, every=1, perp_tol=gap * 0.95)[0][0] == 3
    assert fit(X, comps, etw, 4, every=2, perp_tol=math.inf)[0][0] == 4


def test_edges():
    X, comps, etw = corpus()
    res, c, e = fit(X, comps, etw, 0, stream=-4, nbi=-2)
    assert res == (0, -4, -2) and c.tobytes() == comps.tobytes() and e.tobytes() == etw.tobytes()
    Z = np.zeros_like(X)
    assert fit(Z, comps, etw, 3, every=1, perp_tol=math.inf)[0][0] == 3   # +inf perplexities never stop
    res, c, e = fit(X[:0], comps, etw, 2, online=1)
    assert res == (2, 10, 0) and c.tobytes() == comps.tobytes()
    c1, e1 = comps.copy(), etw.copy()
    assert fz.x_decomp_lda_online(A(X), A(c1), A(e1), [0, 30, 4, 3, 5, 3, 7, 2], [0.25, 0.1, 1.0, 0.7, 0.0, 9.0]) == (7, 2)
    assert c1.tobytes() == comps.tobytes()


def test_refusals_write_nothing():
    X, comps, etw = corpus()
    c = comps.copy()
    p = [10, 30, 4, 2, 0, 4, 5, 3, 10, 0, 0]
    fp = [0.25, 0.1, 10.0, 0.7, 0.0, 10.0, 0.0]

    def go(params, addrs=(A(X), A(c), A(etw))):
        return raises(fz.x_decomp_lda_fit, *addrs, params, fp)

    for bad in ([10, 0, 4], [10, 30, 0], [2**16, 2**15, 4], [10, 2**16, 2**15]):
        assert go(bad + p[3:]) == "x_decomp: lda fit shape out of range"
    assert go([10, -1, 4] + p[3:]) == "x_decomp: dimension dst of range"
    assert go(p[:4] + [1, 0] + p[6:]) == "x_decomp: lda batch size"
    assert go(p, (A(X), 0, A(etw))) == "x_decomp: null float32 buffer address"
    assert raises(fz.x_decomp_lda_fit, A(X), A(c), A(etw), p[:10], fp) == "list index out of range"
    on = fz.x_decomp_lda_online
    f6 = [0.25, 0.1, 1.0, 0.7, 0.0, 9.0]
    for bad in ([10, 30, 4, 0, 5], [10, 0, 4, 3, 5], [10, 30, 0, 3, 5], [2**16, 2**15, 4, 3, 5]):
        assert raises(on, A(X), A(c), A(etw), bad + [1, 2, 3], f6) == "x_decomp: lda_online shape out of range"
    assert raises(on, A(X), A(c), A(etw), [10, 30, 4, 3, -5, 1, 2, 3], f6) == "x_decomp: dimension dst of range"
    assert raises(on, A(X), A(c), 0, [10, 30, 4, 3, 5, 1, 2, 3], f6) == "x_decomp: null float32 buffer address"
    assert c.tobytes() == comps.tobytes()


I64_MAX, I64_MIN = 2**63 - 1, -2**63


# (online, batch_size, stream, n_batch_iter) at the top of int64, and the run whose stream has
# the same low 32 bits: the counters step modulo 2^64 and the draws are those of the twin.
@pytest.mark.parametrize("online,batch,stream,nbi,twin", [
    (0, 4, I64_MAX, I64_MAX, (-1, 0)),
    (1, 4, I64_MAX, 0, (-1, 0)),
    (1, 10, I64_MAX - 1, 5, (-2, 5)),
])
def test_counters_wrap_at_the_int64_end(online, batch, stream, nbi, twin):
    X, comps, etw = corpus()
    res, c, e = fit(X, comps, etw, 2, online=online, batch=batch, stream=stream, nbi=nbi)
    ref, rc, re_ = fit(X, comps, etw, 2, online=online, batch=batch, stream=twin[0], nbi=twin[1])
    steps = 2 * (-(-10 // batch) if online else 1)
    wrap = lambda v: (v + 2**63) % 2**64 - 2**63
    assert res == (2, wrap(stream + steps), wrap(nbi + steps)) and ref[1] == twin[0] + steps
    assert c.tobytes() == rc.tobytes() and e.tobytes() == re_.tobytes()


def test_online_pass_counters_wrap():
    X, comps, etw = corpus()
    c1, e1, c2, e2 = comps.copy(), etw.copy(), comps.copy(), etw.copy()
    f6 = [0.25, 0.1, 10.0, 0.7, 0.0, 10.0]
    assert fz.x_decomp_lda_online(A(X), A(c1), A(e1), [10, 30, 4, 4, 5, 3, I64_MAX, 7], f6) == (I64_MIN + 2, 10)
    assert fz.x_decomp_lda_online(A(X), A(c2), A(e2), [10, 30, 4, 4, 5, 3, -1, 7], f6) == (2, 10)
    assert c1.tobytes() == c2.tobytes() and e1.tobytes() == e2.tobytes()


def ew_op(op, a, b=None, s=0.0, bm=0):
    """One elementwise table op of the module on a float32 matrix (b broadcast by bm)."""
    a = np.ascontiguousarray(a, F)
    b = a if b is None else np.ascontiguousarray(b, F)
    out = np.empty_like(a)
    fz.x_decomp_ew(A(a), A(b), A(a), A(out), [op, a.size, a.shape[-1], 0, bm if b is not a else 3, 0, 3], s)
    return out


def gemm(a, b, ta=False):
    m, k = (a.shape[1], a.shape[0]) if ta else a.shape
    out = np.empty((m, b.shape[1]), F)
    fz.x_decomp_gemm(A(a), A(b), A(out), [m, k, b.shape[1], int(ta), 0])
    return out


def dirichlet_module(m):
    r = np.empty((m.shape[0], 1), F)
    fz.x_decomp_rowsum(A(m), A(r), (m.shape[0], m.shape[1]))
    return ew_op(1, ew_op(24, m), ew_op(24, r), bm=2)


def dense_batch_iteration(X, etw, K, seed, stream, alpha, doc_iter, eta):
    """One batch update with the dense products, each a module toolkit call."""
    n, V = X.shape
    g = gamma_start(n, K, seed, stream)
    E = ew_op(9, dirichlet_module(g))
    steps = np.empty(max(n, 1), F)
    fz.x_decomp_lda_rows(A(X), A(etw), A(g), A(E), A(steps), [n, K, V, doc_iter], (alpha, 0.0))
    ratio = ew_op(3, X, ew_op(22, gemm(E, etw), s=2.0**-52))
    comps = ew_op(22, ew_op(2, gemm(E, ratio, ta=True), etw), s=eta)
    return comps, ew_op(9, dirichlet_module(comps))


def edit_counts(X, edit):
    """A count outside the skip's domain, or a subnormal count (zero once flushed)."""
    if edit == "negative":
        X[3, 5] = -1.0
    elif edit == "nan":
        X[4, 1] = np.nan
    elif edit == "subnormal":
        X[2, 7], X[5, 0] = 1e-40, -1e-41
    elif edit == "tiny":
        X[2, 7] = 2e-39
    return X


# Densities from very sparse to dense, one corpus past the 4096-document block of the
# products, an all-zero count matrix, inputs outside the skip's domain (a negative count, a
# NaN, a negative subnormal) and a positive subnormal count, which both forms skip.
@pytest.mark.parametrize("docs,V,K,density,edit", [
    (40, 60, 4, 0.01, None),
    (120, 90, 7, 0.1, None),
    (60, 50, 9, 0.6, None),
    (4200, 24, 5, 0.05, None),
    (30, 20, 3, 0.0, None),
    (30, 40, 3, 0.2, "negative"),
    (30, 40, 3, 0.2, "nan"),
    (30, 40, 3, 0.2, "subnormal"),
    (30, 40, 3, 0.2, "tiny"),
    (4200, 24, 5, 0.05, "negative"),
])
def test_batch_statistics_equal_the_dense_products(monkeypatch, docs, V, K, density, edit):
    rng = np.random.default_rng(docs + V)
    X = edit_counts((rng.integers(1, 6, (docs, V)) * (rng.random((docs, V)) < density)).astype(F), edit)
    comps = rng.gamma(100.0, 0.01, (K, V)).astype(F)
    etw = ew_op(9, dirichlet_module(comps))
    want = dense_batch_iteration(X, etw, K, 3, 10, 0.25, 5, 0.1)
    for res, c, e in results_per_worker_count(monkeypatch, lambda: fit(X, comps, etw, 1)):
        assert res == (1, 11, 1)
        assert c.tobytes() == want[0].tobytes() and e.tobytes() == want[1].tobytes()


def dense_online_pass(X, comps, etw, batch, seed, stream, nbi, alpha, doc_iter, eta, offset, decay, total):
    """One online pass with the dense products, each a module toolkit call."""
    n, V = X.shape
    K = comps.shape[0]
    for start in range(0, n, batch):
        xb = np.ascontiguousarray(X[start:start + batch])
        b = xb.shape[0]
        g = gamma_start(b, K, seed, stream)
        E = ew_op(9, dirichlet_module(g))
        steps = np.empty(max(b, 1), F)
        fz.x_decomp_lda_rows(A(xb), A(etw), A(g), A(E), A(steps), [b, K, V, doc_iter], (alpha, 0.0))
        ratio = ew_op(3, xb, ew_op(22, gemm(E, etw), s=2.0**-52))
        ss = ew_op(2, gemm(E, ratio, ta=True), etw)
        at = np.array([[nbi + offset]], F)
        rho = ew_op(9, ew_op(14, ew_op(10, at, s=1e-30), s=-float(F(decay))))[0, 0]
        scaled = ew_op(22, ew_op(14, ss, s=float(F(total / b))), s=float(F(eta)))
        comps = ew_op(0, ew_op(14, comps, s=float(F(1) - rho)), ew_op(14, scaled, s=float(rho)))
        etw = ew_op(9, dirichlet_module(comps))
        stream, nbi = stream + 1, nbi + 1
    return comps, etw


# Mini-batches read their rows of the per-call lists: a short last batch, and a count
# outside the skip's domain in one batch only (that batch alone takes the dense products).
@pytest.mark.parametrize("docs,V,K,batch,edit", [
    (50, 40, 4, 16, None),
    (50, 40, 4, 16, "negative"),
    (37, 30, 3, 10, "subnormal"),
])
def test_online_pass_equals_the_dense_products(monkeypatch, docs, V, K, batch, edit):
    rng = np.random.default_rng(docs + V + batch)
    X = edit_counts((rng.integers(1, 6, (docs, V)) * (rng.random((docs, V)) < 0.15)).astype(F), edit)
    comps = rng.gamma(100.0, 0.01, (K, V)).astype(F)
    etw = ew_op(9, dirichlet_module(comps))
    want = dense_online_pass(X, comps, etw, batch, 3, 10, 2, 0.25, 5, 0.1, 10.0, 0.7, 200.0)
    nb = -(-docs // batch)
    for res, c, e in results_per_worker_count(
            monkeypatch, lambda: fit(X, comps, etw, 1, online=1, batch=batch, nbi=2, total=200.0)):
        assert res == (1, 10 + nb, 2 + nb)
        assert c.tobytes() == want[0].tobytes() and e.tobytes() == want[1].tobytes()
