"""deruzo_models: labelled-reference and coordinate-descent prediction, kernel-method transforms."""
import numpy as np
import pytest

import deruzo_models as dm
from knn_reference import THREADS, bits, expf, flush, fma32, sqrt32, threads  # noqa: F401 (fixture)
from testutil import refusal

F = np.float32
I32 = np.int32
NULL32 = "deruzo: null float32 buffer address"
NULLI32 = "deruzo: null int32 buffer address"
BOOL_TEXT = "estimators host: integers expected, not booleans"


# ---- labelled reference ---------------------------------------------------------------


def brute_force(ref, keys, labels, X, metric, eps, use_eps):
    """Nearest reference by the kernel's own float32 distances, ties to the smaller key."""
    if metric == 2:
        ref, X = unit_rows(ref), unit_rows(X)
    dist = np.zeros((len(X), len(ref)), F)
    for f in range(X.shape[1]):
        diff = flush(X[:, f][:, None] - flush(ref[:, f])[None, :])
        dist = flush(dist + np.abs(diff)) if metric == 1 else flush(fma32(diff, diff, dist))
    thr = F({0: eps * eps, 1: eps, 2: 2 * eps}[metric])
    out_l, out_p = [], []
    for row in dist:
        best = None
        for j, v in enumerate(row):
            if use_eps and not v <= thr:
                continue
            if best is None or v < row[best] or (v == row[best] and keys[j] < keys[best]):
                best = j
        out_l.append(-1 if best is None else labels[best])
        out_p.append(-1 if best is None else best)
    return out_l, out_p


def unit_rows(x):
    h = np.zeros(len(x), F)
    for f in range(x.shape[1]):
        h = flush(h + flush(x[:, f] * x[:, f]))
    return flush(x / sqrt32(h)[:, None])


def lrp(ref, keys, labels, X, metric, eps, use_eps, out=None):
    n_ref, d = ref.shape
    lab = np.full(len(X), 99, I32) if out is None else out[0]
    pos = np.full(len(X), 99, I32) if out is None else out[1]
    assert dm.labeled_reference_predict(
        [ref.ctypes.data, keys.ctypes.data, labels.ctypes.data, X.ctypes.data, lab.ctypes.data, pos.ctypes.data],
        [n_ref, len(X), d, metric, eps, use_eps]) == 0
    return lab.tolist(), pos.tolist()


@pytest.mark.parametrize("metric", [0, 1, 2])
@pytest.mark.parametrize("use_eps", [0, 1])
def test_labeled_reference_agrees_with_brute_force(metric, use_eps):
    # small integer coordinates: every float32 distance is exact, ties included
    rng = np.random.default_rng(metric)
    ref = rng.integers(-3, 4, size=(40, 3)).astype(F)
    ref[ref.sum(1) == 0, 0] = 5  # no zero rows under cosine
    ref[np.all(ref == 0, axis=1)] = 1
    X = rng.integers(-3, 4, size=(25, 3)).astype(F)
    X[np.all(X == 0, axis=1)] = 2
    keys = rng.integers(0, 5, 40).astype(I32)
    labels = rng.integers(0, 9, 40).astype(I32)
    eps = {0: 1.5, 1: 2.0, 2: 0.05}[metric]
    got = lrp(ref, keys, labels, X, metric, eps, use_eps)
    want = brute_force(ref, keys, labels, X, metric, eps, use_eps)
    assert list(got) == [list(w) for w in want]
    if not use_eps:
        assert -1 not in got[0]


@pytest.mark.parametrize("metric,eps,inside", [
    (0, 2.0, [[0.0, 0.0]]), (1, 3.0, [[0.0, 0.0]]), (2, 0.5, [[1.0, 1.0]]),
])
def test_labeled_reference_threshold_boundary_counts(metric, eps, inside):
    # the query sits exactly at the threshold of the one reference row: it still counts,
    # and one a little farther does not
    ref = np.array([[2.0, 0.0]] if metric != 2 else [[1.0, 0.0]], F)
    if metric == 1:
        ref = np.array([[2.0, 1.0]], F)  # L1 distance 3 from the origin
    if metric == 2:
        inside = [[0.0, 1.0]]  # cosine distance 1: unit rows at squared distance 2 = 2 * 0.5 * 2
        eps = 1.0
    X = np.array(inside, F)
    got = lrp(ref, np.zeros(1, I32), np.array([7], I32), X, metric, eps, 1)
    assert got == ([7], [0])
    got = lrp(ref, np.zeros(1, I32), np.array([7], I32), X, metric, eps * 0.999, 1)
    assert got == ([-1], [-1])


def test_labeled_reference_refusals_in_order():
    ref = np.ones((2, 2), F)
    keys = np.zeros(2, I32)
    lab = np.full(3, 99, I32)
    good = [ref.ctypes.data, keys.ctypes.data, keys.ctypes.data, ref.ctypes.data, lab.ctypes.data, lab.ctypes.data]

    def call(addrs=good, params=(2, 2, 2, 0, 1.0, 0)):
        return refusal(dm.labeled_reference_predict, list(addrs), list(params))

    assert call(addrs=good[:5]) == "labeled_reference_predict: addrs must contain 6 addresses, got 5"
    assert call(params=(2, 2, 2, 0, 1.0)) == "labeled_reference_predict: params must contain 6 values, got 5"
    # the output addresses before any validation
    assert call(addrs=good[:5] + [0], params=(0, 0, 0, 9, 1.0, 0)) == NULLI32
    assert call(addrs=good[:4] + [0, 1], params=(0, 0, 0, 9, 1.0, 0)) == NULLI32
    assert call(params=(0, 2, 2, 0, 1.0, 0)).startswith("labeled_reference_predict: the fitted model holds no")
    assert call(params=(2, 0, 2, 0, 1.0, 0)) == "labeled_reference_predict: X has no rows; refused by name"
    assert call(params=(2, 2, 0, 0, 1.0, 0)) == "labeled_reference_predict: X has no features; refused by name"
    assert call(params=(2, 2, 2, 3, 1.0, 0)) == (
        "labeled_reference_predict: metric must be 0 (L2), 1 (L1) or 2 (cosine), got 3")
    assert call(params=(2, 2, 2, -1, 1.0, 0)).endswith("got -1")
    assert call(params=(2 ** 31, 2, 2, 0, 1.0, 0)) == (
        "labeled_reference_predict: n_reference 2147483648 exceeds the int32 positions it reports; refused by name")
    # the keys and labels addresses only after the row copies
    assert call(addrs=[0] + good[1:]) == NULL32
    assert call(addrs=good[:2] + [0] + good[3:]) == NULLI32
    assert call(addrs=good[:1] + [0] + good[2:]) == NULLI32
    assert call(params=(2, 2, 2, True, 1.0, 0)) == BOOL_TEXT
    assert np.all(lab == 99)


# ---- coordinate-descent prediction -----------------------------------------------------


def oracle_leaf_dot(Xc, coef, n_rows, n_cols):
    """Rows of the column-major X times coef with the standard leaf length and the balanced tree."""
    leaf = n_cols if n_cols <= 128 else (128 if -(-n_cols // 128) <= 1024 else -(-n_cols // 1024))
    X = Xc.reshape(n_cols, n_rows).T  # row i, column k
    starts = np.arange(0, n_cols, leaf)
    parts = np.zeros((n_rows, len(starts)), F)
    for off in range(leaf):
        cols = starts + off
        ok = cols < n_cols
        c = np.where(ok, cols, 0)
        step = flush(fma32(flush(X[:, c]), flush(coef[c])[None, :], parts))
        parts = np.where(ok[None, :], step, parts)
    while parts.shape[1] > 1:
        m = parts.shape[1] // 2 * 2
        pairs = flush(flush(parts[:, 0:m:2]) + flush(parts[:, 1:m:2]))
        parts = np.concatenate([pairs, parts[:, m:]], axis=1) if m < parts.shape[1] else pairs
    return flush(parts[:, 0]), leaf


def cd(Xc, coef, n_rows, n_cols, intercept):
    out = np.full(n_rows, 7.0, F)
    assert dm.cd_predict(Xc.ctypes.data, coef.ctypes.data, out.ctypes.data, [n_rows, n_cols, intercept]) == 0
    return out


def test_cd_predict_reads_x_column_by_column():
    assert cd(np.array([1, 2, 3, 4], F), np.array([1, 0], F), 2, 2, 0.0).tolist() == [1.0, 2.0]


@pytest.mark.parametrize("n_rows,n_cols,leaf", [(3, 50, 50), (2, 129, 128), (2, 131_073, 129)])
def test_cd_predict_leaf_rule_and_bits(n_rows, n_cols, leaf):
    rng = np.random.default_rng(n_cols)
    Xc = rng.standard_normal(n_rows * n_cols).astype(F)
    coef = rng.standard_normal(n_cols).astype(F)
    want, used = oracle_leaf_dot(Xc, coef, n_rows, n_cols)
    assert used == leaf
    got = cd(Xc, coef, n_rows, n_cols, 0.0)
    assert np.array_equal(bits(got), bits(want))
    ref64 = Xc.astype(float).reshape(n_cols, n_rows).T @ coef.astype(float)
    assert np.allclose(got, ref64, rtol=1e-4, atol=1e-3)


def test_cd_predict_intercepts():
    Xc = np.array([-1.0, 0.0, 1.0, 0.0], F)  # rows (-1, 1) and (0, 0)
    coef = np.array([1.0, 0.0], F)
    for b in (0.0, -0.0):
        assert bits(cd(Xc, coef, 2, 2, b)).tolist() == bits(np.array([-1.0, 0.0], F)).tolist()
    assert cd(Xc, coef, 2, 2, 1.0).tolist() == [0.0, 1.0]


@pytest.mark.parametrize("x,coef,out,params,want", [
    (1, 1, 1, [2, 2], "cd_predict: params must contain n_rows, n_cols, intercept"),
    (1, 1, 0, ["bad", 2, 0.0], NULL32),
    (0, 0, None, [0, 2, 0.0], "cd_predict_host needs n_rows and n_cols >= 1: got 0, 2"),
    (0, 0, None, [2, -1, 0.0], "cd_predict_host needs n_rows and n_cols >= 1: got 2, -1"),
    (0, 0, None, [1, 2, 0.0], "Parameter n_rows: number of rows cannot be less than two"),
    (0, None, None, [2, 2, 0.0], NULL32),
    (None, 0, None, [2, 2, 0.0], NULL32),
    (None, None, None, [2, True, 0.0], BOOL_TEXT),
    (None, None, None, [2 ** 62, 4, 0.0], "cd_predict: size product overflows int64"),
])
def test_cd_predict_refusals(x, coef, out, params, want):
    buf = np.ones(4, F)
    o = np.full(4, 7.0, F)
    args = [buf.ctypes.data if v is None else v for v in (x, coef)] + [o.ctypes.data if out is None else out]
    assert refusal(dm.cd_predict, *args, params) == want
    assert np.all(o == 7.0)


# ---- kernel-method transforms ----------------------------------------------------------

LINEAR, POLY, RBF, SIGMOID, PRECOMPUTED, LAPLACIAN, COSINE, CHI2, ADD_CHI2 = range(9)


def kernel64(kernel, A, B, gamma, coef0, degree):
    A, B = A.astype(float), B.astype(float)
    dot = A @ B.T
    if kernel == LINEAR:
        return dot
    if kernel == POLY:
        return (gamma * dot + coef0) ** degree
    if kernel == RBF:
        return np.exp(-gamma * ((A[:, None] - B[None]) ** 2).sum(-1))
    if kernel == SIGMOID:
        return np.tanh(gamma * dot + coef0)
    if kernel == LAPLACIAN:
        return np.exp(-gamma * np.abs(A[:, None] - B[None]).sum(-1))
    if kernel == COSINE:
        return (A / np.linalg.norm(A, axis=1)[:, None]) @ (B / np.linalg.norm(B, axis=1)[:, None]).T
    s = A[:, None] + B[None]
    with np.errstate(all="ignore"):
        terms = np.where(s == 0, 0.0, (A[:, None] - B[None]) ** 2 / np.where(s == 0, 1, s))
    c = terms.sum(-1)
    return np.exp(-gamma * c) if kernel == CHI2 else -c


def krr(xf, dual, xn, kernel, degree=3, gamma=0.5, coef0=1.0):
    n, d = xf.shape
    t = dual.shape[1]
    q = xn.shape[0]
    out = np.full((q, t), 7.0, F)
    assert dm.kernel_ridge_predict([xf.ctypes.data, dual.ctypes.data, xn.ctypes.data, out.ctypes.data],
                                   [n, d, t, kernel, degree, gamma, coef0, "alpha", None, q]) == 0
    return out


def nystroem(comp, norm, x, kernel, degree=3, gamma=0.5, coef0=1.0):
    q, d = comp.shape
    m = x.shape[0]
    out = np.full((m, q), 7.0, F)
    assert dm.nystroem_transform([comp.ctypes.data, None, norm.ctypes.data, "x", 0, x.ctypes.data, out.ctypes.data],
                                 [q, d, kernel, degree, gamma, coef0, "seed", None, m]) == 0
    return out


@pytest.mark.parametrize("kernel,gamma", [(LINEAR, 0.0), (POLY, 0.3), (RBF, 0.4), (SIGMOID, 0.1), (LAPLACIAN, 0.3),
                                          (COSINE, -1.0), (CHI2, 0.5), (ADD_CHI2, 0.0)])
def test_kernel_transforms_agree_with_float64(kernel, gamma):
    rng = np.random.default_rng(kernel)
    pos = kernel in (CHI2, ADD_CHI2)
    draw = (lambda *s: rng.random(s)) if pos else (lambda *s: rng.standard_normal(s))
    xf, xn = draw(40, 5).astype(F), draw(30, 5).astype(F)
    if pos:
        xf[0, :2] = 0
        xn[0, :2] = 0  # positions where x + y = 0 are skipped
    dual = rng.standard_normal((40, 2)).astype(F)
    K = kernel64(kernel, xn, xf, gamma, 1.0, 3)
    want = K @ dual.astype(float)
    got = krr(xf, dual, xn, kernel, gamma=gamma)
    assert np.abs(got - want).max() <= 1e-5 * (1 + np.abs(want).max())
    norm = rng.standard_normal((40, 40)).astype(F)
    got = nystroem(xf, norm, xn, kernel, gamma=gamma)
    want = K @ norm.astype(float).T
    assert np.abs(got - want).max() <= 1e-5 * (1 + np.abs(want).max())


def test_kernel_ridge_precomputed_multiplies_the_given_kernel():
    rng = np.random.default_rng(3)
    Kq = rng.standard_normal((6, 4)).astype(F)
    dual = rng.standard_normal((4, 2)).astype(F)
    got = krr(np.zeros((4, 4), F), dual, Kq, PRECOMPUTED)
    assert np.allclose(got, Kq.astype(float) @ dual, rtol=1e-6, atol=1e-6)
    out = np.full(12, 7.0, F)
    big = np.zeros(64, F)
    assert refusal(dm.kernel_ridge_predict, [big.ctypes.data, big.ctypes.data, Kq.ctypes.data, out.ctypes.data],
                   [4, 6, 2, PRECOMPUTED, 3, 1.0, 0.0, 0, 0, 2]) == (
        "kernel_ridge predict: kernel='precomputed' needs X with n_samples columns")


def poly_direct(A, B, gamma, coef0, degree):
    """The direct route of the polynomial kernel: flushed chains in feature order."""
    A, B = flush(A), flush(B)
    s = np.zeros((A.shape[0], B.shape[0]), F)
    for k in range(A.shape[1]):
        s = flush(fma32(A[:, k][:, None], B[:, k][None, :], s))
    v = flush(fma32(s, F(gamma), F(coef0)))
    r = np.ones_like(v)
    for _ in range(degree):
        r = flush(v * r)
    return r


@pytest.mark.parametrize("d", [64, 65])
def test_polynomial_routes(d):
    rng = np.random.default_rng(d)
    comp = (0.2 * rng.standard_normal((7, d))).astype(F)
    x = (0.2 * rng.standard_normal((9, d))).astype(F)
    eye = np.eye(7, dtype=F)
    got = nystroem(comp, eye, x, POLY, degree=2, gamma=0.5, coef0=1.0)
    if d == 64:  # the direct route, bit for bit
        assert np.array_equal(bits(got), bits(poly_direct(x, comp, 0.5, 1.0, 2)))
    want = kernel64(POLY, x, comp, 0.5, 1.0, 2)
    assert np.allclose(got, want, rtol=1e-5)


def laplacian_ref(A, B, gamma):
    s = np.zeros((A.shape[0], B.shape[0]), F)
    for k in range(A.shape[1]):
        s = flush(s + np.abs(flush(flush(A[:, k])[:, None] - flush(B[:, k])[None, :])))
    return expf(flush(s * F(-gamma)))


@pytest.mark.parametrize("na", [4681, 4682])
def test_laplacian_gate_gives_the_same_bits_for_every_worker_count(threads, na):
    # na * nb * d = 4681 * 7 = 32767 stays on the calling thread; 4682 * 7 = 32774 splits
    rng = np.random.default_rng(na)
    x = rng.standard_normal((na, 7)).astype(F)
    comp = rng.standard_normal((1, 7)).astype(F)
    want = laplacian_ref(x, comp, 0.25)
    for t in THREADS:
        threads(t)
        got = nystroem(comp, np.ones((1, 1), F), x, LAPLACIAN, gamma=0.25)
        assert np.array_equal(bits(got[:, 0]), bits(want[:, 0]))


@pytest.mark.parametrize("t", THREADS)
def test_kernel_paths_give_the_same_bits_for_every_worker_count(threads, t):
    rng = np.random.default_rng(7)
    xf, xn = rng.random((300, 12)).astype(F), rng.random((200, 12)).astype(F)
    dual = rng.standard_normal((300, 3)).astype(F)
    runs = {}
    for t2 in ("1", t):
        threads(t2)
        runs[t2] = [bits(krr(xf, dual, xn, k, gamma=0.2)).tobytes() for k in (POLY, RBF, SIGMOID, LAPLACIAN, CHI2)]
    assert runs["1"] == runs[t]


def test_large_products_split_over_tasks_with_the_same_bits(threads):
    # 3000 x 64 x 40 multiply-adds: the kernel GEMM splits its rows over tasks
    rng = np.random.default_rng(8)
    xf, xn = rng.standard_normal((64, 40)).astype(F), rng.standard_normal((3000, 40)).astype(F)
    dual = rng.standard_normal((64, 2)).astype(F)
    runs = []
    for t in THREADS:
        threads(t)
        runs.append(bits(krr(xf, dual, xn, RBF, gamma=0.05)).tobytes())
    assert runs[0] == runs[1] == runs[2]
    want = kernel64(RBF, xn, xf, 0.05, 0.0, 0) @ dual.astype(float)
    assert np.abs(np.frombuffer(runs[0], np.uint32).view(F).reshape(3000, 2) - want).max() < 1e-4


def rbf_sampler(W, off, x, scale):
    m, d = x.shape
    q = off.shape[0]
    out = np.full((m, q), 7.0, F)
    assert dm.rbf_sampler_transform([W.ctypes.data, off.ctypes.data, x.ctypes.data, out.ctypes.data],
                                    [d, q, "gamma", None, "sigma", scale, m]) == 0
    return out


@pytest.mark.parametrize("d", [5, 80])
def test_rbf_sampler_agrees_with_float64(threads, d):
    rng = np.random.default_rng(d)
    W = rng.standard_normal((d, 16)).astype(F)
    off = (rng.random(16) * 2 * np.pi).astype(F)
    x = (0.3 * rng.standard_normal((50, d))).astype(F)
    scale = float(np.sqrt(2 / 16))
    want = scale * np.cos(x.astype(float) @ W.astype(float) + off)
    runs = []
    for t in THREADS:
        threads(t)
        got = rbf_sampler(W, off, x, scale)
        runs.append(bits(got).tobytes())
        assert np.abs(got - want).max() < 2e-5
    assert runs[0] == runs[1] == runs[2]


def test_rbf_sampler_non_finite_argument_gives_nan():
    W = np.array([[3e38, 1.0]], F)
    off = np.array([0.0, 0.0], F)
    x = np.array([[10.0]], F)  # 10 * 3e38 overflows
    got = rbf_sampler(W, off, x, 1.0)
    assert np.isnan(got[0, 0]) and np.isfinite(got[0, 1])


KRR_ADDRS = "kernel_ridge_predict: addrs must contain 4 addresses (x_fit, dual, x_new, out), got "
KRR_PARAMS = ("kernel_ridge_predict: params must contain 10 values (n, d, t, kernel, degree, gamma, coef0, alpha, "
              "info, q), got ")
NYS_ADDRS = ("nystroem_transform: addrs must contain 7 addresses (components, indices, normalization, eigenvalues, "
             "eigenvectors, x, out), got ")
NYS_PARAMS = "nystroem_transform: params must contain 9 values (q, d, kernel, degree, gamma, coef0, seed, sweeps, m), got "
RBF_ADDRS = "rbf_sampler_transform: addrs must contain 4 addresses (weights, offset, x, out), got "
RBF_PARAMS = "rbf_sampler_transform: params must contain 7 values (d, q, gamma, seed, sigma, scale, m), got "


@pytest.mark.parametrize("call,want", [
    (lambda b, o: dm.kernel_ridge_predict([b, b, b], [0] * 10), KRR_ADDRS + "3"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [0] * 9), KRR_PARAMS + "9"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, 0], ["bad"] * 10), NULL32),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [0, 2, 1, RBF, 3, 1.0, 0.0, 0, 0, 1]),
     "kernel_ridge_predict: n and t must be positive, got 0, 1"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [2, 2, -1, RBF, 3, 1.0, 0.0, 0, 0, 1]),
     "kernel_ridge_predict: n and t must be positive, got 2, -1"),
    (lambda b, o: dm.kernel_ridge_predict([0, b, b, o], [2, 2, 1, RBF, 3, 1.0, 0.0, 0, 0, 1]), NULL32),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [2, 2, 1, RBF, 3, 1.0, 0.0, 0, 0, 0]),
     "predict X: need positive dimensions, got 0 x 2"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [2, 2, 1, 9, 3, 1.0, 0.0, 0, 0, 1]),
     "kernel_ridge: unknown kernel value 9"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [2, 2, 1, POLY, 33, 1.0, 0.0, 0, 0, 1]),
     "kernel_ridge: polynomial degree must be between 0 and 32"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [2, 2, 1, RBF, 3, float("nan"), 0.0, 0, 0, 1]),
     "kernel_ridge: gamma is NaN"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [2, 2, 1, RBF, 3, 1.0, float("nan"), 0, 0, 1]),
     "kernel_ridge: coef0 is NaN"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [2, 2, 1, RBF, 3, 0.0, 0.0, 0, 0, 1]),
     "kernel_ridge: the rbf kernel needs a POSITIVE gamma; got a value that is not greater than zero"),
    (lambda b, o: dm.kernel_ridge_predict([b, b, b, o], [2 ** 62, 4, 1, RBF, 3, 1.0, 0.0, 0, 0, 1]),
     "kernel_ridge_predict: size product overflows int64"),
    (lambda b, o: dm.nystroem_transform([b] * 6, [0] * 9), NYS_ADDRS + "6"),
    (lambda b, o: dm.nystroem_transform([b] * 7, [0] * 8), NYS_PARAMS + "8"),
    (lambda b, o: dm.nystroem_transform([b] * 6 + [o], [-1, 2, RBF, 3, 1.0, 0.0, 0, 0, 1]),
     "nystroem_transform: q must not be negative, got -1"),
    (lambda b, o: dm.nystroem_transform([b] * 6 + [0], [1, 2, RBF, 3, 1.0, 0.0, 0, 0, 1]), NULL32),
    (lambda b, o: dm.nystroem_transform([b] * 6 + [o], [1, 2, PRECOMPUTED, 3, 1.0, 0.0, 0, 0, 1]),
     "nystroem: kernel='precomputed' is refused by name (DEVIATION 1683)"),
    (lambda b, o: dm.nystroem_transform([b] * 6 + [o], [1, 2, RBF, 3, 1.0, 0.0, 0, 0, -3]),
     "nystroem transform X: need positive dimensions, got -3 x 2"),
    (lambda b, o: dm.rbf_sampler_transform([b] * 3, [0] * 7), RBF_ADDRS + "3"),
    (lambda b, o: dm.rbf_sampler_transform([b] * 4, [0] * 6), RBF_PARAMS + "6"),
    (lambda b, o: dm.rbf_sampler_transform([b] * 3 + [o], [2, -1, 0, 0, 0, 1.0, 1]),
     "rbf_sampler_transform: q must not be negative, got -1"),
    (lambda b, o: dm.rbf_sampler_transform([b, b, 0, o], [2, 1, 0, 0, 0, 1.0, 1]), NULL32),
    (lambda b, o: dm.rbf_sampler_transform([b] * 3 + [0], [2, 1, 0, 0, 0, 1.0, 1]), NULL32),
])
def test_kernel_transform_refusals_write_nothing(call, want):
    buf = np.ones(16, F)
    out = np.full(16, 7.0, F)
    assert refusal(call, buf.ctypes.data, out.ctypes.data) == want
    assert np.all(out == 7.0)


def test_kernel_transform_matrix_checks_and_plain_integers():
    x = np.array([1.0, np.inf, 2.0, np.nan], F)
    out = np.full(4, 7.0, F)
    ones8 = np.ones(8, F)
    b = ones8.ctypes.data
    assert refusal(dm.rbf_sampler_transform, [b, b, x.ctypes.data, out.ctypes.data], [2, 1, 0, 0, 0, 1.0, 2]) == (
        "rbf_sampler transform X: infinity at flat index 1; refused by name (DEVIATION 1686)")
    # plain integer conversion: True is 1 and floats truncate
    ones = np.ones(4, F)
    assert dm.rbf_sampler_transform([b, b, ones.ctypes.data, out.ctypes.data], [True, 1.9, 0, 0, 0, 1.0, 2]) == 0
    assert dm.rbf_sampler_transform([b, b, ones.ctypes.data, out.ctypes.data], [1, 0, 0, 0, 0, 1.0, 2]) == 0
