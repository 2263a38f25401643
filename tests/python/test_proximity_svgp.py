"""deruzo_proximity's sparse variational Gaussian process: the fit against a float64 numpy
collapsed bound built from the same float32 kernels, the solve's failure table, prediction
and variance against numpy, refusals, and bits across worker counts."""
import math

import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count_and_serial, use_worker_count

F = np.float32
NULL = "x_neighbors: null buffer address"
NEG = "x_neighbors: a negative size was passed"
BIG = 2**61 + 1


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def kernel(x, z, gamma, amp):
    """a·exp(-γ‖x − z‖²) as the module builds it: its RBF cells, then one rounded product."""
    e = np.full((len(x), len(z)), 7.0, F)
    if len(x) and len(z):
        xp.xn_kernel([addr(x), addr(z), addr(e)], [len(x), len(z), x.shape[1], 2, 0], [gamma, 0.0])
    return (e * F(amp)).astype(F)


def fit(X, Z, y, gamma=0.5, amp=1.3, s2=0.2, eps=1e-3, kxx=None):
    n, m, d = len(X), len(Z), X.shape[1]
    out = {"alpha": np.full(m, 7.0, F), "C": np.full((m, m), 7.0, F), "mu": np.full(m, 7.0, F),
           "S": np.full((m, m), 7.0, F), "bound": np.full(2, 7.0, F)}
    keep = [np.ascontiguousarray(a, F) for a in (X, Z, y)]
    xp.xn_svgp_fit_ff([addr(keep[0]) or 8, addr(keep[1]) or 8, addr(keep[2]) or 8] +
                      [addr(out[k]) for k in ("alpha", "C", "mu", "S", "bound")],
                      [n, m, d], [gamma, amp, s2, eps, amp if kxx is None else kxx])
    return out


def reference(X, Z, y, gamma=0.5, amp=1.3, s2=0.2, eps=1e-3, kxx=None):
    """The collapsed bound and posterior in float64 from the float32 kernels."""
    kxx = amp if kxx is None else kxx
    s2 = float(F(s2))
    Kuu = kernel(Z, Z, gamma, amp).astype(np.float64)
    Kxu = kernel(X, Z, gamma, amp).astype(np.float64)
    yd = y.astype(np.float64)
    n, m = Kxu.shape
    A = Kuu + float(F(eps)) * np.eye(m)
    G = Kxu.T @ Kxu
    b = Kxu.T @ yd
    B = A + G / s2
    Ai, Bi = np.linalg.inv(A), np.linalg.inv(B)
    alpha = Bi @ b / s2
    S = A @ Bi @ A
    bound = -0.5 * (n * math.log(2 * math.pi) + n * math.log(s2) + np.linalg.slogdet(B)[1] - np.linalg.slogdet(A)[1]
                    + yd @ yd / s2 - b @ Bi @ b / s2**2 + (n * float(F(kxx)) - np.trace(Ai @ G)) / s2)
    return {"alpha": alpha, "mu": A @ alpha, "C": Ai - Bi, "S": np.linalg.cholesky(S), "bound": bound}


def close(got, want, rel):
    want = np.asarray(want, np.float64)
    return np.abs(np.asarray(got, np.float64) - want).max() <= rel * max(np.abs(want).max(), 1e-30)


def small_problem(n=5, m=3, d=2, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)).astype(F)
    Z = rng.standard_normal((m, d)).astype(F)
    y = rng.standard_normal(n).astype(F)
    return X, Z, y


def grid_problem():
    rng = np.random.default_rng(7)
    X = rng.uniform(-1, 1, (5000, 4)).astype(F)
    g = np.stack(np.meshgrid(np.linspace(-1, 1, 5), np.linspace(-1, 1, 5), np.linspace(-1, 1, 2), indexing="ij"), -1)
    Z = np.concatenate([g.reshape(-1, 3), np.zeros((50, 1))], 1).astype(F)
    y = (np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(5000)).astype(F)
    return X, Z, y


@pytest.mark.parametrize("problem,kw", [
    (small_problem(), {}),
    (small_problem(n=129, m=6, d=3, seed=11), {"s2": 0.05}),
    (grid_problem(), {"gamma": 1.0, "amp": 1.0, "s2": 0.01, "eps": 1e-4}),
    (tuple(a[:2000] if len(a) == 5000 else a for a in grid_problem()), {"gamma": 1.0, "amp": 1.0, "s2": 0.05}),
], ids=["m3n5", "n129", "grid5000", "n2000m50"])
def test_fit_matches_float64_collapsed_bound(problem, kw):
    X, Z, y = problem
    got, want = fit(X, Z, y, **kw), reference(X, Z, y, **kw)
    assert got["bound"][1] == 1.0
    for k in ("alpha", "mu"):
        assert close(got[k], want[k], 1e-4), k
    assert abs(got["bound"][0] - want["bound"]) <= 1e-4 * abs(want["bound"])
    for k in ("C", "S"):
        assert close(got[k], want[k], 1e-3), k
    assert (got["S"][np.triu_indices(len(Z), 1)] == 0).all()


def test_fit_without_rows_or_points():
    X, Z, y = small_problem()
    # n = 0: the posterior is the prior's, the bound is 0 and the outputs follow A alone.
    got = fit(X[:0], Z, y[:0])
    A = kernel(Z, Z, 0.5, 1.3).astype(np.float64) + float(F(1e-3)) * np.eye(3)
    assert (got["alpha"] == 0).all() and (got["mu"] == 0).all()
    assert np.abs(got["C"]).max() < 1e-5 and got["bound"].tolist() == [0.0, 1.0]
    assert close(got["S"], np.linalg.cholesky(A), 1e-4)
    # m = 0: only the status pair is written, both words +0.
    got = fit(X, Z[:0], y)
    assert bits(got["bound"]).tolist() == [0, 0]


def nan_pattern(out):
    return {k: np.isnan(v).any() for k, v in out.items() if k != "bound"}


@pytest.mark.parametrize("case,kw,expect", [
    ("eps=-2", {"eps": -2.0}, dict(alpha=True, C=True, mu=True, S=True, bound=[0.0, 0.0])),
    ("sigma2=0", {"s2": 0.0}, dict(alpha=True, C=True, mu=True, S=True, bound=[0.0, 0.0])),
    ("sigma2=-0.2", {"s2": -0.2}, dict(alpha=True, C=True, mu=True, S=True, bound=[0.0, 0.0])),
])
def test_solve_failures_travel_as_flags_and_nan(case, kw, expect):
    X, Z, y = small_problem()
    Z = X[:3].copy()
    got = fit(X, Z, y, **kw)
    for k in ("alpha", "C", "mu"):
        assert np.isnan(got[k]).all() == expect[k], k
    assert np.isnan(got["S"][np.tril_indices(3)]).all() and (got["S"][np.triu_indices(3, 1)] == 0).all()
    assert got["bound"].tolist() == expect["bound"]


def test_indefinite_prior_with_dominant_data():
    # A indefinite, B positive definite: C is NaN, α, μ and the factor of S finite, no bound.
    rng = np.random.default_rng(5)
    X = rng.standard_normal((8, 2)).astype(F)
    Z = X[:3].copy()
    y = rng.standard_normal(8).astype(F)
    got = fit(X, Z, y, s2=1e-4, eps=-1.4)
    assert np.isnan(got["C"]).any()
    assert np.isfinite(got["alpha"]).all() and np.isfinite(got["mu"]).all() and np.isfinite(got["S"]).all()
    assert got["bound"].tolist() == [0.0, 0.0]


def test_nan_target_reaches_only_the_bound():
    X, Z, y = small_problem()
    clean = fit(X, Z, y)
    y2 = y.copy()
    y2[2] = np.nan
    got = fit(X, Z, y2)
    # b = K_xuᵀy carries the NaN into α and μ; the matrices do not depend on y.
    for k in ("C", "S"):
        assert (bits(got[k]) == bits(clean[k])).all(), k
    assert np.isnan(got["bound"][0]) and got["bound"][1] == 1.0


def test_float_float_gram_path_when_float32_is_not_trusted():
    # Near-duplicate inducing points and a tiny noise: the float32 factor fails its test and
    # the Gram is summed in float-float; the result still follows the float64 reference.
    rng = np.random.default_rng(9)
    X = rng.standard_normal((300, 2)).astype(F)
    Z = rng.standard_normal((6, 2)).astype(F)
    Z[1] = Z[0] + F(1e-3)
    y = np.sin(X[:, 0]).astype(F)
    kw = {"s2": 1e-6, "eps": 0.0, "amp": 1.0}
    got, want = fit(X, Z, y, **kw), reference(X, Z, y, **kw)
    assert got["bound"][1] == 1.0
    assert close(got["mu"], want["mu"], 1e-3)


def predict(Xs, Z, alpha, C, gamma=0.5, amp=1.3, s=1.3):
    nt, m, d = len(Xs), len(Z), Xs.shape[1]
    mean, var = np.full(nt, 7.0, F), np.full(nt, 7.0, F)
    keep = [np.ascontiguousarray(a, F) for a in (Xs, Z, alpha, C)]
    xp.xn_svgp_predict([addr(a) or 8 for a in keep] + [addr(mean) or 8, addr(var) or 8], [nt, m, d], [gamma, amp, s])
    return mean, var


def var_rows(K, C, s=1.3):
    res = np.full(len(K), 7.0, F)
    K, C = np.ascontiguousarray(K, F), np.ascontiguousarray(C, F)
    xp.xn_svgp_var([addr(K) or 8, addr(C) or 8, addr(res) or 8], [K.shape[0], K.shape[1]], [s])
    return res


def test_prediction_matches_numpy_and_the_variance_entry(monkeypatch):
    X, Z, y = grid_problem()
    out = fit(X[:800], Z, y[:800], gamma=1.0, amp=1.0, s2=0.01, eps=1e-4)
    Xs = np.random.default_rng(2).uniform(-1, 1, (257, 4)).astype(F)
    mean, var = predict(Xs, Z, out["alpha"], out["C"], gamma=1.0, amp=1.0, s=1.0)
    K = kernel(Xs, Z, 1.0, 1.0).astype(np.float64)
    a64, C64 = out["alpha"].astype(np.float64), out["C"].astype(np.float64)
    assert close(mean, K @ a64, 1e-5)
    assert np.abs(var - (1.0 - np.einsum("ij,jk,ik->i", K, C64, K))).max() <= 1e-5 * 1.0
    K32 = kernel(Xs, Z, 1.0, 1.0)
    assert (bits(var_rows(K32, out["C"], 1.0)) == bits(var)).all()
    use_worker_count(monkeypatch, "3")
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    serial = var_rows(K32, out["C"], 1.0)
    monkeypatch.delenv("DERUZO_XN_HOST_SERIAL")
    assert (bits(serial) == bits(var)).all()


def test_prediction_edges():
    Z = np.array([[0.5, -1.0], [2.0, 0.0]], F)
    alpha, C = np.array([0.25, -2.0], F), np.array([[0.5, 0.1], [0.2, 0.3]], F)
    # m = 0: means +0, variances s.
    mean, var = predict(np.ones((3, 2), F), Z[:0], alpha[:0], C[:0, :0], s=1.5)
    assert bits(mean).tolist() == [0] * 3 and var.tolist() == [1.5] * 3
    # d = 0: every kernel value is a; a test row on an inducing point gets a there.
    mean, var = predict(np.ones((4, 0), F), np.ones((2, 0), F), alpha, C, amp=2.0, s=1.0)
    assert mean.tolist() == [F(F(0.5) - F(4.0))] * 4 and len(set(var.tolist())) == 1
    K = kernel(Z[:1], Z, 0.5, 1.3)
    assert K[0, 0] == F(1.3)
    # nt = 0 writes nothing.
    mean, var = predict(np.ones((0, 2), F), Z, alpha, C)
    assert len(mean) == 0
    # m = 0 in both entries: every variance is s flushed, a subnormal s the zero of its sign.
    tiny = float(np.array([0x80000003], np.uint32).view(F)[0])
    _, var = predict(np.ones((2, 2), F), Z[:0], alpha[:0], C[:0, :0], s=tiny)
    assert bits(var).tolist() == [0x80000000] * 2
    assert bits(var_rows(np.zeros((3, 0), F), C[:0, :0], tiny)).tolist() == [0x80000000] * 3
    assert var_rows(np.zeros((3, 0), F), C[:0, :0], 1.5).tolist() == [1.5] * 3
    res = np.full(2, 7.0, F)
    xp.xn_svgp_var([addr(Z), addr(C), addr(res)], [0, 2], [1.0])
    assert (res == 7.0).all()


def run_all():
    X, Z, y = grid_problem()
    X, y = X[:3000], y[:3000]
    out = fit(X, Z, y, gamma=1.0, amp=1.0, s2=0.01, eps=1e-4)
    ff = fit(X[:400], np.concatenate([Z[:6], Z[:1] + F(1e-4)]), y[:400], s2=1e-6, eps=0.0)
    mean, var = predict(X[:500], Z, out["alpha"], out["C"], gamma=1.0, amp=1.0)
    vr = var_rows(kernel(X[:700], Z, 1.0, 1.0), out["C"])
    return [bits(v).tobytes() for v in list(out.values()) + list(ff.values()) + [mean, var, vr]]


def test_bits_identical_for_every_worker_count(monkeypatch):
    first, *rest = results_per_worker_count_and_serial(monkeypatch, run_all)
    assert all(r == first for r in rest)


ENTRIES = {
    "xn_svgp_fit_ff": (8, [4, 3, 2], [0.5, 1.0, 0.2, 1e-3, 1.0], "xn_svgp_fit_ff"),
    "xn_svgp_predict": (6, [4, 3, 2], [0.5, 1.0, 1.0], "xn_svgp_predict"),
    "xn_svgp_var": (3, [4, 3], [1.0], "xn_svgp_var"),
}


@pytest.mark.parametrize("name", list(ENTRIES))
def test_refusals_write_nothing(name):
    naddr, sizes, floats, label = ENTRIES[name]
    fn = getattr(xp, name)
    bufs = [np.full(64, 7.0, F) for _ in range(naddr)]
    good = [addr(b) for b in bufs]
    # The address slots are read first: a null address wins over a negative size.
    for i in range(naddr):
        bad = list(good)
        bad[i] = 0
        assert refusal(fn, bad, [-1] + sizes[1:], floats) == NULL
    for i in range(len(sizes)):
        bad = list(sizes)
        bad[i] = -1
        assert refusal(fn, good, bad, floats) == NEG
    assert "must be real number" in refusal(fn, good, sizes, floats[:-1] + ["x"])
    assert refusal(fn, good, sizes[:-1], floats) == "list index out of range"
    # A size product past int64 is refused by the entry's own name before any work.
    for i in range(len(sizes)):
        big = list(sizes)
        big[i] = BIG
        big[(i + 1) % len(sizes)] = max(big[(i + 1) % len(sizes)], 8)
        assert refusal(fn, good, big, floats) == f"{label}: size product overflows int64"
    assert all((b == 7.0).all() for b in bufs)
