"""deruzo_proximity: the kernel PCA steps and the symmetric eigen-decomposition, against
float64 numpy, the module's own kernel matrices and deruzo_factorize's eigh."""
import numpy as np
import pytest

import deruzo_factorize as xf
import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count

F = np.float32
NOT_CONVERGED = ("eigh: the round-robin Jacobi did not converge in 60 sweeps at n = {}. An unconverged "
                 "decomposition is not returned as if it were one (DEVIATION 590).")


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def center(K, cm, rm, g, out=None):
    R, C = K.shape
    out = np.full((R, C), 7.0, F) if out is None else out
    xp.xn_kpca_center([addr(K), addr(cm), addr(rm), addr(g), addr(out)], [R, C], None)
    return out


def svd_flip(U):
    U = np.array(U, F)
    xp.xn_svd_flip([addr(U)], list(U.shape), None)
    return U


def alpha_scale(A, lam, mode):
    out = np.full(A.shape, 7.0, F)
    xp.xn_kpca_alpha_scale([addr(A), addr(lam), addr(out)], [A.shape[0], A.shape[1], mode], None)
    return out


def scale_div(x, s):
    x = np.asarray(x, F)
    out = np.full(x.shape, 7.0, F)
    xp.xn_scale_div([addr(x), addr(out)], [x.size], [s])
    return out


def transform(Q, X, cm, g, P, kind=2, degree=3, gamma=0.5, coef0=1.0, div=None):
    nq, nf, k = Q.shape[0], cm.size, P.shape[1]
    d = Q.shape[1]
    Y = np.full((nq, k), 7.0, F)
    div = float(nf) if div is None else div
    xp.xn_kpca_transform([addr(Q), addr(X), addr(cm), addr(g), addr(P), addr(Y)], [nq, nf, d, k, kind, degree],
                         [gamma, coef0, div])
    return Y


def kernel(x, y, kind=2, gamma=0.5, coef0=1.0, degree=3):
    out = np.full((len(x), len(y)), 7.0, F)
    xp.xn_kernel([addr(x), addr(y), addr(out)], [len(x), len(y), x.shape[1], kind, degree], [gamma, coef0])
    return out


def eigh(A):
    n = A.shape[0]
    w, V = np.full(n, 7.0, F), np.full((n, n), 7.0, F)
    assert xp.xn_eigh([addr(A), addr(w), addr(V)], [n], None) == 0
    return w, V


def fit_terms(rng, nf, d):
    X = rng.standard_normal((nf, d)).astype(F)
    K = kernel(X, X).astype(np.float64)
    return X, K.mean(0).astype(F), np.array([K.mean()], F)


# ---- centring, scaling, sign rule ------------------------------------------------------


def test_center_matches_float64_and_runs_in_place():
    rng = np.random.default_rng(1)
    K = rng.standard_normal((37, 23)).astype(F)
    cm, rm, g = rng.standard_normal(23).astype(F), rng.standard_normal(37).astype(F), np.array([0.75], F)
    out = center(K, cm, rm, g)
    want = K.astype(np.float64) - cm - rm[:, None] + g[0]
    np.testing.assert_allclose(out, want, rtol=1e-5, atol=1e-6)
    inplace = K.copy()
    center(inplace, cm, rm, g, out=inplace)
    assert (bits(inplace) == bits(out)).all()


def flushed(x):
    x = np.asarray(x, F)
    b = x.view(np.uint32)
    return np.where((b & 0x7f800000) == 0, (b & 0x80000000).view(F), x)


def center_cells(K, cm, rm, g):
    """Each cell's steps in float32: flush(g + flush(flush(K - cm) - rm)), operands flushed."""
    with np.errstate(invalid="ignore", over="ignore"):
        t1 = flushed(flushed(K) - flushed(cm)[None, :])
        return flushed(flushed(g)[0] + flushed(t1 - flushed(rm)[:, None]))


@pytest.mark.parametrize("g0", [0.375, -0.0, -1e-39])
@pytest.mark.parametrize("R,C", [(1, 1), (3, 7), (2, 8), (5, 17), (300, 1201), (1100, 1000)])
def test_center_cells_bit_for_bit_at_every_worker_count(monkeypatch, R, C, g0):
    # Rows whose length is no multiple of eight, ranges that start inside a row, subnormal
    # cells and means (a zero row less a positive subnormal mean keeps its sign only if that
    # mean is flushed first), NaN and infinities; out fresh and out exactly over K.
    rng = np.random.default_rng(R * C)
    K = rng.standard_normal((R, C)).astype(F)
    cm, rm = rng.standard_normal(C).astype(F), rng.standard_normal(R).astype(F)
    K.flat[::97] = np.float32(3e-39)
    K.flat[5::211] = np.nan
    K.flat[7::307] = -np.inf
    cm[::5] = np.float32(-1e-40)
    cm[C // 2::3] = np.float32(1e-40)
    rm[::3] = np.float32(2e-39)
    K[0] = 0.0
    rm[0] = 0.0
    g = np.array([g0], F)
    want = center_cells(K, cm, rm, g)

    def run():
        inplace = K.copy()
        center(inplace, cm, rm, g, out=inplace)
        return center(K, cm, rm, g), inplace

    for out, inplace in results_per_worker_count(monkeypatch, run):
        for got in (out, inplace):
            assert (np.isnan(got) == np.isnan(want)).all()
            assert (bits(got)[~np.isnan(want)] == bits(want)[~np.isnan(want)]).all()


def test_scale_div_cases():
    x = np.array([3.0, -2.0, 0.0, 1e-39, 7.0], F)
    assert (bits(scale_div(x, 4.0)) == bits(np.array([0.75, -0.5, 0.0, 0.0, 1.75], F))).all()
    z = scale_div(np.array([1.0, -1.0, 0.0], F), 0.0)
    assert z[0] == np.inf and z[1] == -np.inf and np.isnan(z[2])
    # A subnormal divisor is a zero of its sign.
    z = scale_div(np.array([1.0], F), -1e-40)
    assert z[0] == -np.inf


@pytest.mark.parametrize("column,want", [
    ([1.0, -3.0, 3.0], [-1.0, 3.0, -3.0]),       # tie of magnitudes: the upper entry decides
    ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
    ([0.0, -0.0, 0.0], [0.0, -0.0, 0.0]),        # largest entry -0: unchanged
    ([np.nan, -2.0, 1.0], [-np.nan, 2.0, -1.0]),  # a NaN never wins, and is flipped too
    ([-0.0, 2.0, -1.0], [-0.0, 2.0, -1.0]),
])
def test_svd_flip_columns(column, want):
    U = np.array(column, F)[:, None].repeat(2, axis=1)
    U[:, 1] = [5.0, 1.0, 0.0]
    got = svd_flip(U)
    assert np.array_equal(np.signbit(got[:, 0]), np.signbit(np.array(want, F)))
    assert (got[:, 1] == [5.0, 1.0, 0.0]).all()
    svd_flip(np.zeros((0, 3), F))


def test_svd_flip_is_the_eigh_sign_rule_on_rectangles():
    rng = np.random.default_rng(2)
    U = rng.standard_normal((50, 7)).astype(F)
    got = svd_flip(U)
    for j in range(7):
        col = U[:, j]
        i = int(np.argmax(np.abs(col)))
        want = -col if col[i] < 0 else col
        assert (bits(got[:, j]) == bits(want)).all()


def test_alpha_scale_modes_and_edge_eigenvalues():
    A = np.array([[4.0, -2.0, 1.0, 3.0, 0.0, 5.0]], F).repeat(2, axis=0)
    lam = np.array([4.0, 9.0, 0.0, -1.0, np.nan, 1e-40], F)
    mul, div = alpha_scale(A, lam, 0), alpha_scale(A, lam, 1)
    assert (bits(mul[:, :5]) == bits(np.array([8.0, -6.0, 0.0, 0.0, 0.0], F))).all()
    assert (bits(div[:, :5]) == bits(np.array([2.0, -2.0 / 3.0, 0.0, 0.0, 0.0], F))).all()
    # A positive subnormal eigenvalue has root 0: zeros when multiplying, inf when dividing.
    assert (mul[:, 5] == 0.0).all() and (div[:, 5] == np.inf).all()
    rng = np.random.default_rng(3)
    A, lam = rng.standard_normal((30, 9)).astype(F), rng.uniform(0.1, 40, 9).astype(F)
    np.testing.assert_allclose(alpha_scale(A, lam, 0), A * np.sqrt(lam.astype(np.float64)), rtol=1e-6)
    np.testing.assert_allclose(alpha_scale(A, lam, 1), A / np.sqrt(lam.astype(np.float64)), rtol=1e-6)


def test_resident_flag():
    assert xp.x_neighbors_kpca_resident() == 0


# ---- projection of new rows ------------------------------------------------------------


def transform64(Q, X, cm, g, P, gamma=0.5, div=None):
    d2 = ((Q.astype(np.float64)[:, None, :] - X.astype(np.float64)[None]) ** 2).sum(-1)
    Kq = np.exp(-gamma * d2)
    mu = Kq.sum(1) / (Kq.shape[1] if div is None else div)
    Kc = Kq - cm.astype(np.float64) - mu[:, None] + float(g[0])
    return Kc @ P.astype(np.float64), np.abs(Kc) @ np.abs(P.astype(np.float64))


@pytest.mark.parametrize("nq,nf,d,k", [(1, 1, 1, 1), (13, 40, 5, 3), (200, 150, 16, 8)])
def test_transform_matches_float64(nq, nf, d, k):
    rng = np.random.default_rng(nq + nf)
    X, cm, g = fit_terms(rng, nf, d)
    Q = rng.standard_normal((nq, d)).astype(F)
    P = rng.standard_normal((nf, k)).astype(F)
    Y = transform(Q, X, cm, g, P)
    want, scale = transform64(Q, X, cm, g, P)
    assert (np.abs(Y - want) <= 1e-5 * scale + 1e-6).all()


def test_transform_kind_100_equals_the_kernel_path():
    rng = np.random.default_rng(4)
    X, cm, g = fit_terms(rng, 60, 6)
    Q = rng.standard_normal((45, 6)).astype(F)
    P = rng.standard_normal((60, 5)).astype(F)
    for kind in (2, 0, 1):
        via_kernel = transform(kernel(Q, X, kind), X, cm, g, P, kind=100)
        assert (bits(via_kernel) == bits(transform(Q, X, cm, g, P, kind=kind))).all()
    # The fit rows are not read with kind 100: any non-zero address will do.
    Kq = kernel(Q, X)
    Y = np.full((45, 5), 7.0, F)
    xp.xn_kpca_transform([addr(Kq), 8, addr(cm), addr(g), addr(P), addr(Y)], [45, 60, 60, 5, 100, 3], [0.5, 1.0, 60.0])
    assert (bits(Y) == bits(transform(Q, X, cm, g, P))).all()


def test_transform_refuses_kind_100_with_a_short_row():
    buf = np.full(64, 7.0, F)
    a = addr(buf)
    msg = refusal(xp.xn_kpca_transform, [a] * 6, [2, 5, 3, 2, 100, 3], [0.5, 1.0, 5.0])
    assert msg == "xn_kpca_transform: kernel kind 100 needs d == nf, got d=3, nf=5"
    assert (buf == 7.0).all()


def test_transform_blocks_equal_one_row_calls():
    # nf = 2^20 fit rows make blocks of 16 new rows.
    rng = np.random.default_rng(5)
    nf, d, k, nq = 2**20, 2, 2, 40
    X = rng.standard_normal((nf, d)).astype(F)
    cm = rng.uniform(0, 0.1, nf).astype(F)
    g = np.array([0.01], F)
    Q = rng.standard_normal((nq, d)).astype(F)
    P = (rng.standard_normal((nf, k)) * 1e-3).astype(F)
    whole = transform(Q, X, cm, g, P)
    for i in (0, 15, 16, 31, 39):
        assert (bits(transform(Q[i:i + 1].copy(), X, cm, g, P)) == bits(whole[i])).all()


def test_transform_edges():
    rng = np.random.default_rng(6)
    X, cm, g = fit_terms(rng, 5, 3)
    P = rng.standard_normal((5, 2)).astype(F)
    Y = np.full((1, 2), 7.0, F)
    xp.xn_kpca_transform([addr(X), addr(X), addr(cm), addr(g), addr(P), addr(Y)], [0, 5, 3, 2, 2, 3], [0.5, 1.0, 5.0])
    assert (Y == 7.0).all()
    Q = rng.standard_normal((4, 3)).astype(F)
    Y = transform(Q, X, cm[:0].copy(), g, P[:0].copy())
    assert (bits(Y) == 0).all()


# ---- eigen-decomposition ------------------------------------------------------------------


def sign_rule(V):
    V = V.copy()
    for j in range(V.shape[1]):
        i = int(np.argmax(np.abs(V[:, j])))
        if V[i, j] < 0:
            V[:, j] = -V[:, j]
    return V


@pytest.mark.parametrize("n", [1, 2, 17, 200])
def test_eigh_matches_float64(n):
    rng = np.random.default_rng(n)
    B = rng.standard_normal((n, n))
    A = ((B + B.T) / 2).astype(F)
    w, V = eigh(A)
    w64, V64 = np.linalg.eigh(A.astype(np.float64))
    norm = max(np.abs(w64).max(), 1e-30)
    assert (np.abs(w - w64) <= 1e-5 * norm).all()
    gaps = np.diff(w64)
    sep = np.minimum(np.r_[np.inf, gaps], np.r_[gaps, np.inf])
    ok = sep > 1e-2 * norm  # vectors of well-separated eigenvalues are defined up to sign
    assert (np.abs(V - sign_rule(V64))[:, ok] <= 2e-3).all()
    assert (bits(sign_rule(V)) == bits(V)).all()


@pytest.mark.parametrize("kind", ["zero", "identity", "diagonal"])
def test_eigh_structured(kind):
    n = 6
    A = {"zero": np.zeros((n, n), F), "identity": np.eye(n, dtype=F),
         "diagonal": np.diag(np.array([3.0, -1.0, 2.0, 2.0, 0.5, -4.0], F))}[kind]
    w, V = eigh(A)
    if kind == "diagonal":
        assert (w == np.sort(np.diag(A))).all()
        assert (np.abs(V) @ np.ones(n) == 1).all() and set(np.abs(V).sum(0)) == {1.0}
        assert (np.abs(A @ V - V * w) == 0).all()
    else:
        assert (w == (0.0 if kind == "zero" else 1.0)).all()
        assert (V == np.eye(n, dtype=F)[:, ::-1]).all()  # equal values come out reversed


@pytest.mark.parametrize("power", [40, -40])
def test_eigh_scaled_input(power):
    rng = np.random.default_rng(7)
    B = rng.standard_normal((9, 9))
    A = (B + B.T) / 2
    A = (0.75 * A / np.abs(A).max()).astype(F)  # inside the unscaled range
    w, V = eigh(A)
    ws, Vs = eigh((A * F(2.0**power)).astype(F))
    assert (bits(Vs) == bits(V)).all()
    assert (bits(ws) == bits((w * F(2.0**power)).astype(F))).all()


@pytest.mark.parametrize("n,asym", [(1, 0), (5, 0), (64, 0), (300, 0), (31, 1e-4), (300, 1e-5)])
def test_eigh_is_factorize_eigh_bit_for_bit(n, asym):
    rng = np.random.default_rng(n)
    B = rng.standard_normal((n, n))
    A = ((B + B.T) / 2 + asym * rng.standard_normal((n, n))).astype(F)
    w, V = eigh(A)
    w2, V2 = np.full(n, 7.0, F), np.full((n, n), 7.0, F)
    xf.x_decomp_eigh(addr(A), addr(w2), addr(V2), (n,))
    assert (bits(w) == bits(w2)).all() and (bits(V) == bits(V2)).all()


@pytest.mark.parametrize("n,fill,message", [
    (0, None, "x_neighbors: eigh needs n >= 1"),
    (46341, None, "eigh: n must be in [1, 46340] so n * n cells stay addressable, got 46341"),
    (2**62, None, "eigh: n must be in [1, 46340] so n * n cells stay addressable, got 4611686018427387904"),
    (1, np.nan, NOT_CONVERGED.format(1)),
    (1, np.inf, NOT_CONVERGED.format(1)),
    (3, np.nan, NOT_CONVERGED.format(3)),
    (3, np.inf, NOT_CONVERGED.format(3)),
])
def test_eigh_refusals_write_nothing(n, fill, message):
    A = np.eye(max(min(n, 3), 1), dtype=F)
    if fill is not None:
        A[0, 0] = fill
    w, V = np.full(9, 7.0, F), np.full(9, 7.0, F)
    assert refusal(xp.xn_eigh, [addr(A), addr(w), addr(V)], [n], None) == message
    assert (w == 7.0).all() and (V == 7.0).all()


# ---- worker counts -------------------------------------------------------------------------


def test_bits_do_not_depend_on_worker_count_or_serial_switch(monkeypatch):
    rng = np.random.default_rng(12)
    X, cm, g = fit_terms(rng, 300, 7)
    Q = rng.standard_normal((90, 7)).astype(F)
    P = rng.standard_normal((300, 6)).astype(F)
    K = rng.standard_normal((70, 41)).astype(F)
    B = rng.standard_normal((300, 300))
    S = ((B + B.T) / 2).astype(F)

    def run():
        outs = [transform(Q, X, cm, g, P), transform(Q, X, cm, g, P, kind=1),
                center(K, K[0].copy(), K[:, 0].copy(), np.array([0.5], F)),
                svd_flip(K), alpha_scale(K, np.abs(K[0]), 1), scale_div(K.ravel(), 3.0)]
        outs += list(eigh(S))
        return [bits(o).tobytes() for o in outs]

    runs = results_per_worker_count(monkeypatch, run)
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    runs.append(run())
    assert all(r == runs[0] for r in runs[1:])


# ---- counts that cannot be formed, for every kernel-estimator entry ------------------------

BIG = 2**62


@pytest.mark.parametrize("name,addrs,sizes,floats", [
    ("xn_kpca_center", 5, [BIG, 2], None),
    ("xn_scale_div", 2, [2**61], [1.0]),
    ("xn_svd_flip", 1, [BIG, 2], None),
    ("xn_kpca_alpha_scale", 3, [2, BIG, 0], None),
    ("xn_kpca_transform", 6, [1, BIG, 1, 1, 2, 3], [0.5, 1.0, 1.0]),
    ("xn_kpca_transform", 6, [BIG, 1, 1, 4, 2, 3], [0.5, 1.0, 1.0]),
    ("xn_ocsvm", 5, [2**31, 1], [1e-3]),
    ("xn_achi2", 2, [2**20, 2**20, 2**21], [0.5]),
    ("xn_achi2", 2, [1, 1, BIG], [0.5]),
    ("xn_skew_weights", 2, [2**61], None),
    ("xn_skew_transform", 4, [1, 2**61, 1], None),
    ("xn_skew_transform", 4, [2**31, 0, 2**31], None),
    ("xn_pcs", 4, [1, 1, 1, BIG, 1], [0.5, 1.0]),
    ("xn_pcs_resident", 4, [BIG, 1, 1, 1, 1], [0.5, 1.0]),
    ("xn_pcs_sketch", 4, [2**20, 1, 1, 2**20, 2**22], [0.5, 1.0]),
    ("xn_pcs_copy0", 2, [2**20, 2**20, 2**22], None),
    ("xn_pcs_conv", 3, [2**20, 2**20, 2**22, 1], None),
])
def test_counts_that_cannot_be_formed_are_refused(name, addrs, sizes, floats):
    buf = np.full(16, 7.0, F)
    msg = refusal(getattr(xp, name), [addr(buf)] * addrs, sizes, floats)
    assert msg == f"{name}: size product overflows int64"
    assert (buf == 7.0).all()


@pytest.mark.parametrize("name", ["x_neighbors_ocsvm_alpha_init", "x_neighbors_unit_ff"])
def test_weight_counts_that_cannot_be_formed_are_refused(name):
    buf = np.full(16, 7.0, F)
    msg = refusal(getattr(xp, name), [addr(buf)] * 3, [2**61], [0.5])
    assert msg == f"{name}: size product overflows int64"
    assert (buf == 7.0).all()
