"""deruzo_proximity: the one-class SVM (weights, starting coefficients, SMO and ρ) against
its worked examples and a float64 numpy run of the same updates."""
import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count

F = np.float32
NULL = "x_neighbors: null buffer address"
NEG = "x_neighbors: a negative size was passed"


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def ocsvm(K, C, alpha, eps=1e-3, max_iter=100000):
    n = len(C)
    alpha = np.array(alpha, F)
    rho, it = np.full(1, 7.0, F), np.full(1, -7, np.int32)
    xp.xn_ocsvm([addr(K), addr(C), addr(alpha), addr(rho), addr(it)], [n, max_iter], [eps])
    return alpha, rho[0], int(it[0])


def unit_ff(w):
    w = np.asarray(w, F)
    u, flags = np.full(w.size, 7.0, F), np.full(2, 7, np.int32)
    xp.x_neighbors_unit_ff([addr(w) if w.size else 0, addr(u) if w.size else 0, addr(flags)], [w.size], None)
    return u, list(flags)


def alpha_init(w, nu):
    w = np.asarray(w, F)
    a = np.full(w.size, 7.0, F)
    xp.x_neighbors_ocsvm_alpha_init([addr(w), addr(a)], [w.size], [nu])
    return a


# ---- worked examples ---------------------------------------------------------------------


def test_two_point_update():
    K = np.eye(2, dtype=F)
    alpha, rho, it = ocsvm(K, np.ones(2, F), [1.0, 0.0])
    assert list(alpha) == [0.5, 0.5] and it == 1 and rho == 0.5


def test_no_update_cases():
    K = np.eye(2, dtype=F)
    alpha, rho, it = ocsvm(K, np.ones(2, F), [1.0, 0.0], max_iter=0)
    assert list(alpha) == [1.0, 0.0] and it == 0 and rho == 0.5   # ρ of the given α: (lb + ub) / 2
    alpha, rho, it = ocsvm(K, np.ones(2, F), [0.0, 0.0])
    assert list(alpha) == [0.0, 0.0] and it == 0 and rho == -np.inf
    rho, it = np.full(1, 7.0, F), np.full(1, 7, np.int32)
    xp.xn_ocsvm([8, 8, 8, addr(rho), addr(it)], [0, 5], [1e-3])
    assert it[0] == 0 and bits(rho)[0] == 0x7FC00000


def test_ties_pick_the_last_index():
    # Two equally placed candidates tie for j.
    K = np.ones((3, 3), F) + np.eye(3, dtype=F)
    alpha, rho, it = ocsvm(K, np.ones(3, F), [1.0, 1.0, 0.0], max_iter=1)
    # i is the one index below its bound (2); j the last of the two tied objectives (1).
    assert it == 1 and list(alpha) == [1.0, 0.5, 0.5]


def test_huge_max_iter_is_accepted():
    K = np.eye(2, dtype=F)
    _, _, it = ocsvm(K, np.ones(2, F), [1.0, 0.0], max_iter=2**62)
    assert it == 1


# ---- against a float64 run of the same updates ------------------------------------------


def smo64(K, C, alpha, eps, max_iter=200000):
    K, C, a = K.astype(np.float64), C.astype(np.float64), alpha.astype(np.float64)
    G = K @ a
    diag = np.diag(K)
    for _ in range(max_iter):
        up = C > a
        if not up.any():
            break
        cand = np.where(up, -G, -np.inf)
        i = len(G) - 1 - int(np.argmax(cand[::-1]))
        gmax = cand[i]
        low = a > 0
        gmax2 = G[low].max() if low.any() else -np.inf
        b = G + gmax
        q = diag[i] + diag - 2 * K[i]
        q = np.where(q > 0, q, 1e-12)
        obj = np.where(low & (b > 0), -(b * b) / q, np.inf)
        if not np.isfinite(obj).any() or eps > gmax2 + gmax:
            break
        j = len(G) - 1 - int(np.argmin(obj[::-1]))
        delta = (G[i] - G[j]) / q[j]
        s = a[i] + a[j]
        ai, aj = a[i] - delta, a[j] + delta
        if s > C[i]:
            if ai > C[i]:
                ai, aj = C[i], s - C[i]
        elif aj < 0:
            ai, aj = s, 0.0
        if s > C[j]:
            if aj > C[j]:
                aj, ai = C[j], s - C[j]
        elif ai < 0:
            aj, ai = s, 0.0
        di, dj = ai - a[i], aj - a[j]
        a[i], a[j] = ai, aj
        G += di * K[i] + dj * K[j]
    free = (a > 0) & (a < C)
    rho = G[free].mean() if free.any() else (G[a >= C].max() + G[a <= 0].min()) / 2
    return a, rho


@pytest.mark.parametrize("nu", [0.05, 0.5])
def test_rbf_blobs_match_a_float64_optimum(nu):
    rng = np.random.default_rng(21)
    X = np.concatenate([rng.normal(0, 1, (250, 2)), rng.normal(5, 0.5, (250, 2))])
    d2 = ((X[:, None] - X[None]) ** 2).sum(-1)
    K64 = np.exp(-0.5 * d2)
    K = K64.astype(F)
    n = len(X)
    C = np.ones(n, F)
    a0 = alpha_init(C, nu)
    alpha, rho, it = ocsvm(K, C, a0, eps=1e-4)
    assert it > 0
    a64, rho64 = smo64(K, C, a0, 1e-8)
    obj, obj64 = 0.5 * alpha @ K64 @ alpha, 0.5 * a64 @ K64 @ a64
    assert abs(obj - obj64) <= 1e-4 * abs(obj64)
    assert abs(rho - rho64) <= 1e-3 * abs(rho64)
    f, f64 = K64 @ alpha - rho, K64 @ a64 - rho64
    clear = np.abs(f64) > 1e-3 * abs(rho64)
    assert ((f >= 0) == (f64 >= 0))[clear].all()


# ---- weight functions -----------------------------------------------------------------


def test_unit_ff_examples():
    u, flags = unit_ff([1, 1, 1, 1])
    assert list(u) == [0.25] * 4 and flags == [0, 0]
    u, flags = unit_ff([1, 2])
    assert list(u) == [F(1 / 3), F(2 / 3)] and flags == [0, 0]
    u, flags = unit_ff([0, 0, 0])
    assert flags == [0, 1] and np.isnan(u).all()
    u, flags = unit_ff([2, -1, 3])
    assert flags == [1, 0] and list(u) == [0.5, -0.25, 0.75]
    u, flags = unit_ff([])
    assert flags == [0, 1]


def test_unit_ff_is_the_rounded_float64_quotient():
    rng = np.random.default_rng(3)
    w = rng.uniform(0, 1, 3001).astype(F)
    u, _ = unit_ff(w)
    want = (w.astype(np.float64) / w.astype(np.float64).sum()).astype(F)
    assert (np.abs(bits(u).astype(np.int64) - bits(want).astype(np.int64)) <= 1).all()


def test_alpha_init_examples():
    assert list(alpha_init(np.ones(10, F), 0.25)) == [1, 1, 0.5] + [0] * 7
    w = np.random.default_rng(4).uniform(0.5, 2, 600).astype(F)
    assert (bits(alpha_init(w, 1.0)) == bits(w)).all()
    a = np.full(1, 7.0, F)
    xp.x_neighbors_ocsvm_alpha_init([0, 0], [0], [0.5])
    xp.x_neighbors_ocsvm_alpha_init([addr(a), addr(a)], [0], [0.5])
    assert a[0] == 7.0


@pytest.mark.parametrize("nu", [0.1, 0.3333333333333333, 0.77])
def test_alpha_init_spends_the_float64_budget(nu):
    w = np.random.default_rng(5).uniform(0.5, 2, 1500).astype(F)
    a = alpha_init(w, nu)
    w64 = w.astype(np.float64)
    budget = nu * w64.sum()
    before = np.concatenate([[0.0], np.cumsum(w64)[:-1]])
    want = np.clip(budget - before, 0, None)
    want = np.minimum(w64, want).astype(F)
    assert (np.abs(bits(a).astype(np.int64) - bits(want).astype(np.int64)) <= 1).all()
    assert abs(a.astype(np.float64).sum() - budget) <= 1e-6 * budget


def test_weight_function_refusals_write_nothing():
    w = np.ones(3, F)
    flags = np.full(2, 7, np.int32)
    assert refusal(xp.x_neighbors_unit_ff, [addr(w), addr(w), 0], [0], None) == NULL
    assert refusal(xp.x_neighbors_unit_ff, [0, addr(w), addr(flags)], [3], None) == NULL
    assert refusal(xp.x_neighbors_unit_ff, [0, 0, 0], [-1], None) == NEG
    assert refusal(xp.x_neighbors_ocsvm_alpha_init, [0, addr(w)], [3], [0.5]) == NULL
    assert refusal(xp.x_neighbors_ocsvm_alpha_init, [0, 0], [-2], [0.5]) == NEG
    assert "must be real number" in refusal(xp.x_neighbors_ocsvm_alpha_init, [addr(w), addr(w)], [3], ["x"])
    assert refusal(xp.xn_ocsvm, [addr(w)] * 5, [2**31, 1], [1e-3]) == "xn_ocsvm: size product overflows int64"
    assert (w == 1).all() and (flags == 7).all()


def test_bits_do_not_depend_on_worker_count(monkeypatch):
    rng = np.random.default_rng(8)
    X = rng.normal(0, 1, (120, 3))
    K = np.exp(-0.5 * ((X[:, None] - X[None]) ** 2).sum(-1)).astype(F)
    C = np.ones(120, F)

    def run():
        a0 = alpha_init(C, 0.2)
        alpha, rho, it = ocsvm(K, C, a0)
        return bits(alpha).tobytes(), float(rho), it, bits(unit_ff(X[:, 0] ** 2)[0]).tobytes()

    runs = results_per_worker_count(monkeypatch, run)
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    runs.append(run())
    assert all(r == runs[0] for r in runs[1:])
