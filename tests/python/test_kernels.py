"""deruzo_kernels: the module surface, kernel ridge, Nystroem and random Fourier feature fits."""
import numpy as np
import pytest

import deruzo_kernels as dk
import deruzo_models as dm
import deruzo_supportvec as sv
from gmix_reference import philox
from knn_reference import THREADS, bits, threads  # noqa: F401 (fixture)
from test_models_predict import kernel64
from testutil import assert_arity_messages, refusal

F = np.float32
NULL32 = "deruzo: null float32 buffer address"
NULL64 = "deruzo: null float64 buffer address"
NULLI32 = "deruzo: null int32 buffer address"
LINEAR, POLY, RBF, SIGMOID, PRECOMPUTED, LAPLACIAN, COSINE, CHI2, ADD_CHI2 = range(9)
GAMMA, COEF0, DEGREE = 0.5, 1.0, 3

NAMES = ["kernel_methods_host_numeric_mode", "kernel_methods_host_vendor", "kernel_methods_host_column",
         "kernel_methods_host_sabotage", "kernel_methods_vendor", "kernel_methods_numeric_mode", "kernel_ridge_fit",
         "kernel_ridge_predict", "nystroem_fit", "nystroem_transform", "rbf_sampler_fit", "rbf_sampler_transform",
         "scale_gamma_limbs", "py2dizu_linear_flags"]


def a(arr):
    return arr.ctypes.data


# ---- calls -----------------------------------------------------------------------------


def krr_fit(x, y, kernel=RBF, alpha=0.5, sw=None, gamma=GAMMA, degree=DEGREE, coef0=COEF0):
    n, d = x.shape
    y2 = y.reshape(n, -1)
    dual = np.full(y2.shape, 7.0, F)
    scal = np.full(1, 7.0)
    addrs = [a(x), a(y2), a(dual), a(scal)] + ([a(sw)] if sw is not None else [])
    assert dk.kernel_ridge_fit(addrs, [n, d, y2.shape[1], kernel, degree, gamma, coef0, alpha]) == 0
    assert scal[0] == 0.0
    return dual


def nys_fit(x, q, kernel=RBF, seed=0, gamma=GAMMA, degree=DEGREE, coef0=COEF0):
    n, d = x.shape
    outs = dict(comp=np.full((q, d), 7.0, F), idx=np.full(q, -7, np.int32), norm=np.full((q, q), 7.0, F),
                vals=np.full(q, 7.0, F), vecs=np.full((q, q), 7.0, F), scal=np.full(1, 7.0))
    sweeps = dk.nystroem_fit([a(x)] + [a(outs[k]) for k in ("comp", "idx", "norm", "vals", "vecs", "scal")],
                             [n, d, kernel, degree, gamma, coef0, q, seed])
    assert type(sweeps) is int and outs["scal"][0] == float(sweeps)
    outs["sweeps"] = sweeps
    return outs


def rbf_fit(d, q, gamma=GAMMA, seed=0):
    W, off, scal = np.full((d, q), 7.0, F), np.full(q, 7.0, F), np.full(2, 7.0)
    assert dk.rbf_sampler_fit([a(W), a(off), a(scal)], [d, q, gamma, seed]) == 0
    return W, off, scal


def data(n, d, seed=0):
    return np.random.default_rng(seed).random((n, d)).astype(F)


# ---- module surface --------------------------------------------------------------------


def test_names_probes_and_arity():
    assert [n for n in vars(dk) if not n.startswith("__")] == NAMES
    probes = {"kernel_methods_host_numeric_mode": 1, "kernel_methods_numeric_mode": 1,
              "kernel_methods_host_vendor": "cpu", "kernel_methods_vendor": "cpu", "kernel_methods_host_column": "cpu",
              "kernel_methods_host_sabotage": False, "py2dizu_linear_flags": 3}
    for name, want in probes.items():
        got = getattr(dk, name)()
        assert got == want and type(got) is type(want)
    for name in NAMES:
        assert_arity_messages(getattr(dk, name), 0 if name in probes else 3 if name == "scale_gamma_limbs" else 2)


def test_conversions_and_unread_slots():
    ref = rbf_fit(1, 3)
    for d in (True, 1.9, "1"):  # int() semantics: a bool counts as 1, floats truncate, strings parse
        W, off, scal = np.zeros((1, 3), F), np.zeros(3, F), np.zeros(2)
        assert dk.rbf_sampler_fit([a(W), a(off), a(scal)], [d, 3.0, 0.5, False]) == 0
        assert bits(W).tolist() == bits(ref[0]).tolist()
    W7 = rbf_fit(7, 2)[0]
    W, off, scal = np.zeros((7, 2), F), np.zeros(2, F), np.zeros(2)
    assert dk.rbf_sampler_fit([a(W), a(off), a(scal)], ["7", 2.9, 0.5, 0]) == 0 and np.array_equal(W, W7)
    sink = [a(W), a(off), a(scal)]
    assert refusal(dk.rbf_sampler_fit, sink, [None, 1, 0.5, 0]) == (
        "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'")
    assert refusal(dk.rbf_sampler_fit, sink, [1, 1, 0.5, 2 ** 63]) == "int too big to convert"
    assert refusal(dk.rbf_sampler_fit, sink, [1, 1, "0.5", 0]) == "must be real number, not str"
    assert refusal(dk.rbf_sampler_fit, 3, [1]) == "object of type 'int' has no len()"
    # slots a call does not read may hold anything
    x = data(6, 2)
    y = x.sum(1).astype(F)
    dual = krr_fit(x, y)
    out = np.zeros(6, F)
    assert dk.kernel_ridge_predict([a(x), a(dual), a(x), a(out)], [6, 2, 1, RBF, 3, GAMMA, 1.0, None, None, 6]) == 0
    fit = nys_fit(x, 3)
    z = np.zeros((6, 3), F)
    assert dk.nystroem_transform([a(fit["comp"]), None, a(fit["norm"]), None, None, a(x), a(z)],
                                 [3, 2, RBF, 3, GAMMA, 1.0, None, None, 6]) == 0


def test_transforms_and_limbs_equal_the_other_modules():
    rng = np.random.default_rng(3)
    x, xn = data(40, 5, 1), data(9, 5, 2)
    y = rng.random((40, 2)).astype(F)
    for kernel in (LINEAR, POLY, RBF, LAPLACIAN, COSINE, CHI2):
        dual = krr_fit(x, y, kernel=kernel, alpha=5.0)
        outs = []
        for mod in (dk, dm):
            out = np.full((9, 2), 7.0, F)
            assert mod.kernel_ridge_predict([a(x), a(dual), a(xn), a(out)],
                                            [40, 5, 2, kernel, 3, GAMMA, COEF0, 0, 0, 9]) == 0
            outs.append(bits(out))
        assert np.array_equal(*outs)
        fit = nys_fit(x, 6, kernel=kernel)
        outs = []
        for mod in (dk, dm):
            out = np.full((9, 6), 7.0, F)
            assert mod.nystroem_transform([a(fit["comp"]), 0, a(fit["norm"]), 0, 0, a(xn), a(out)],
                                          [6, 5, kernel, 3, GAMMA, COEF0, 0, 0, 9]) == 0
            outs.append(bits(out))
        assert np.array_equal(*outs)
    for d in (5, 70):
        W, off, scal = rbf_fit(d, 33)
        xr = data(9, d, 4)
        outs = []
        for mod in (dk, dm):
            out = np.full((9, 33), 7.0, F)
            assert mod.rbf_sampler_transform([a(W), a(off), a(xr), a(out)], [d, 33, 0, 0, 0, scal[1], 9]) == 0
            outs.append(bits(out))
        assert np.array_equal(*outs)
    vals = np.array([1.5, 0.0, -3.25, np.inf, 2.0 ** -140, 7e30], F)
    limbs = [np.full(28, 7, np.int64) for _ in range(2)]
    assert dk.scale_gamma_limbs(a(vals), 6, a(limbs[0])) == 6 == sv.scale_gamma_limbs(a(vals), 6, a(limbs[1]))
    assert np.array_equal(*limbs)
    assert refusal(dk.scale_gamma_limbs, a(vals), -1, a(limbs[0])) == "scale_gamma_limbs: null buffer or negative count"


# ---- refusals ----------------------------------------------------------------------------

KRR_ADDRS = "kernel_ridge_fit: addrs must contain 4 addresses (x, y, dual_out, scalars_out) and optionally sw, got "
KRR_PARAMS = "kernel_ridge_fit: params must contain 8 values (n, d, t, kernel, degree, gamma, coef0, alpha), got "
NYS_ADDRS = ("nystroem_fit: addrs must contain 7 addresses (x, components_out, indices_out, normalization_out, "
             "eigenvalues_out, eigenvectors_out, scalars_out), got ")
NYS_PARAMS = "nystroem_fit: params must contain 8 values (n, d, kernel, degree, gamma, coef0, q, seed), got "
RBF_ADDRS = "rbf_sampler_fit: addrs must contain 3 addresses (weights_out, offset_out, scalars_out), got "
RBF_PARAMS = "rbf_sampler_fit: params must contain 4 values (d, q, gamma, seed), got "
NAN = float("nan")
DEV = "; refused by name (DEVIATION 1686)"
EXCEEDS = ("km_basis_indices: n_components (4) exceeds n_samples (3). scikit-learn WARNS and clamps to n_samples "
           "(kernel_approximation.py:1038-1047, 'XXX should we just bail?'); this lane RAISES, because a fit that "
           "silently returns a different number of components than it was asked for produces an embedding whose "
           "width is not the width the caller allocated for. DEVIATION 1673; pass n_components = n_samples "
           "explicitly for the full kernel")


def krr(x, y, o, s, p, sw=None):
    return lambda: dk.kernel_ridge_fit([x, y, o, s] + ([] if sw is None else [sw]), p)


def nys(x, o, p, i=None, s=None):
    return lambda: dk.nystroem_fit([x, o, o if i is None else i, o, o, o, o if s is None else s], p)


# Each case: (builder of the call from buffer addresses, message). Buffers: `ones` (64
# float32 ones), `zero` (64 zeros), `nan5` (NaN at flat index 5), `negw` and `w2` (float64
# weights, one negative at index 1), `out` and `dbl` (sentinel outputs).
REFUSALS = [
    # kernel ridge: lengths, nulls, matrices, kernel, factors, alpha, positive definiteness
    (lambda b: dk.kernel_ridge_fit([b["ones"]] * 3, [0] * 8), KRR_ADDRS + "3"),
    (lambda b: dk.kernel_ridge_fit([b["ones"]] * 6, [0] * 8), KRR_ADDRS + "6"),
    (lambda b: dk.kernel_ridge_fit([b["ones"]] * 4, [0] * 7), KRR_PARAMS + "7"),
    (lambda b: krr(b["ones"], b["ones"], 0, 0, [None] * 8)(), NULL32),
    (lambda b: krr(b["ones"], b["ones"], b["out"], 0, [None] * 8)(), NULL64),
    (lambda b: krr(0, b["ones"], b["out"], b["dbl"], [3, 2, 1, RBF, 3, 0.5, 1.0, 0.1])(), NULL32),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, RBF, 3, 0.5, 1.0, 0.1], sw=0)(), NULL64),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [0, 2, 1, RBF, 3, 0.5, 1.0, 0.1])(),
     "kernel_ridge X: need positive dimensions, got 0 x 2"),
    (lambda b: krr(b["ones"], b["nan5"], b["out"], b["dbl"], [3, 2, 2, 9, 3, NAN, 1.0, 0.1])(),
     "kernel_ridge y: NaN at flat index 5" + DEV),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 4, 1, PRECOMPUTED, 3, NAN, NAN, 0.1])(),
     "kernel_ridge_fit_host: kernel='precomputed' needs a square kernel matrix, got 3 x 4"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, 9, 3, 0.5, 1.0, 0.1])(),
     "kernel_ridge: unknown kernel value 9"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, POLY, 33, 0.5, 1.0, 0.1])(),
     "kernel_ridge: polynomial degree must be between 0 and 32"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, RBF, 3, NAN, 1.0, 0.1])(),
     "kernel_ridge: gamma is NaN"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, RBF, 3, 0.5, NAN, 0.1])(),
     "kernel_ridge: coef0 is NaN"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, RBF, 3, 0.0, 1.0, 0.1])(),
     "kernel_ridge: the rbf kernel needs a POSITIVE gamma; got a value that is not greater than zero"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, RBF, 3, 0.5, 1.0, 0.1], sw=b["negw"])(),
     "kernel_ridge_fit_host: sample weight factor 1 is negative or not finite; refused by name"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, RBF, 3, 0.5, 1.0, NAN])(),
     "kernel_ridge_fit_host: alpha is NaN; refused by name"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [3, 2, 1, RBF, 3, 0.5, 1.0, -1e-3])(),
     "kernel_ridge_fit_host: alpha must be non-negative, got a negative value. scikit-learn's own parameter "
     "constraint is Interval(Real, 0, None, closed='left'). DEVIATION 1686"),
    (lambda b: krr(b["zero"], b["ones"], b["out"], b["dbl"], [3, 2, 1, LINEAR, 3, 0.5, 1.0, 0.0])(),
     "kernel_ridge_fit_host: the ridged kernel matrix K + alpha I is NOT positive definite (info=1, the leading "
     "minor of order 1 failed). kernel=linear, n_samples=3. THE CLOSURE IS alpha: raise it (DEVIATION 1662)"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [2 ** 31, 1, 1, RBF, 3, 0.5, 1.0, 0.1])(),
     "kernel_ridge_fit: size product overflows int64"),
    (lambda b: krr(b["ones"], b["ones"], b["out"], b["dbl"], [2, 2 ** 62, 1, RBF, 3, 0.5, 1.0, 0.1])(),
     "kernel_ridge_fit: size product overflows int64"),
    # Nystroem
    (lambda b: dk.nystroem_fit([b["ones"]] * 6, [0] * 8), NYS_ADDRS + "6"),
    (lambda b: dk.nystroem_fit([b["ones"]] * 7, [0] * 9), NYS_PARAMS + "9"),
    (lambda b: nys(b["ones"], 0, [None] * 8)(), NULL32),
    (lambda b: nys(b["ones"], b["out"], [None] * 8, i=0)(), NULLI32),
    (lambda b: nys(b["ones"], b["out"], [None] * 8, s=0)(), NULL64),
    (lambda b: nys(0, b["out"], [3, 2, RBF, 3, 0.5, 1.0, 2, 0])(), NULL32),
    (lambda b: nys(b["nan5"], b["out"], [3, 2, RBF, 3, 0.5, 1.0, 2, 0])(), "nystroem X: NaN at flat index 5" + DEV),
    (lambda b: nys(b["ones"], b["out"], [3, 2, PRECOMPUTED, 3, 0.5, 1.0, 2, 0])(),
     "nystroem: kernel='precomputed' is refused by name (DEVIATION 1683)"),
    (lambda b: nys(b["ones"], b["out"], [3, 2, LAPLACIAN, 3, -1.0, 1.0, 2, 0])(),
     "nystroem: the laplacian kernel needs a POSITIVE gamma; got a value that is not greater than zero"),
    (lambda b: nys(b["ones"], b["out"], [3, 2, RBF, 3, 0.5, 1.0, 0, 0])(),
     "km_basis_indices: n_components must be positive, got 0. DEVIATION 1686"),
    (lambda b: nys(b["ones"], b["out"], [3, 2, RBF, 3, 0.5, 1.0, 4, 0])(), EXCEEDS),
    (lambda b: nys(b["ones"], b["out"], [3, 2, RBF, 3, 0.5, 1.0, 2 ** 33, 0])(),
     "nystroem_fit: size product overflows int64"),
    # random Fourier features
    (lambda b: dk.rbf_sampler_fit([b["out"]] * 2, [1, 1, 0.5, 0]), RBF_ADDRS + "2"),
    (lambda b: dk.rbf_sampler_fit([b["out"]] * 3, [1, 1, 0.5]), RBF_PARAMS + "3"),
    (lambda b: dk.rbf_sampler_fit([b["out"], 0, b["dbl"]], [None] * 4), NULL32),
    (lambda b: dk.rbf_sampler_fit([b["out"], b["out"], 0], [None] * 4), NULL64),
    (lambda b: dk.rbf_sampler_fit([b["out"], b["out"], b["dbl"]], [0, 1, 0.5, 0]),
     "rbf_sampler_fit_host: n_features must be positive, got 0"),
    (lambda b: dk.rbf_sampler_fit([b["out"], b["out"], b["dbl"]], [2, -3, 0.5, 0]),
     "rbf_sampler_fit_host: n_components must be positive, got -3. scikit-learn's constraint is "
     "Interval(Integral, 1, None, closed='left'). DEVIATION 1686"),
    (lambda b: dk.rbf_sampler_fit([b["out"], b["out"], b["dbl"]], [2, 3, 1e-50, 0]),
     "rbf_sampler_fit_host: gamma must be POSITIVE; got a value that is not greater than zero. DEVIATION 1686"),
    (lambda b: dk.rbf_sampler_fit([b["out"], b["out"], b["dbl"]], [2, 3, NAN, 0]),
     "rbf_sampler_fit_host: gamma must be POSITIVE; got a value that is not greater than zero. DEVIATION 1686"),
    (lambda b: dk.rbf_sampler_fit([b["out"], b["out"], b["dbl"]], [2 ** 31, 2 ** 31, 0.5, 0]),
     "rbf_sampler_fit: size product overflows int64"),
]


@pytest.mark.parametrize("call,want", REFUSALS)
def test_refusals_in_order_write_nothing(call, want):
    ones, zero = np.ones(64, F), np.zeros(64, F)
    nan5 = np.ones(64, F)
    nan5[5] = np.nan
    negw = np.array([1.0, -0.25, 1.0])
    out, dbl = np.full(64, 7.0, F), np.full(4, 7.0)
    bufs = dict(ones=a(ones), zero=a(zero), nan5=a(nan5), negw=a(negw), out=a(out), dbl=a(dbl))
    assert refusal(call, bufs) == want
    assert np.all(out == 7.0) and np.all(dbl == 7.0)


# (flat index, value) pairs placed in a matrix large enough to be checked in pieces: the
# refusal names the lowest one whichever piece holds it.
BIG_BAD = [
    ([(0, np.nan)], "NaN at flat index 0"),
    ([(1_199_999, np.inf)], "infinity at flat index 1199999"),
    ([(700_001, np.nan), (65_537, -np.inf)], "infinity at flat index 65537"),
    ([(65_535, np.nan), (65_536, np.inf)], "NaN at flat index 65535"),
    ([(131_072, -np.inf), (131_073, np.nan), (1_000_000, np.nan)], "infinity at flat index 131072"),
]


@pytest.mark.parametrize("bad,want", BIG_BAD)
def test_large_x_refusal_names_the_first_non_finite_value(bad, want, threads):
    x = data(300_000, 4, 9)
    for i, v in bad:
        x.flat[i] = v
    comp, norm = data(3, 4, 1), np.eye(3, dtype=F)
    for value in THREADS:
        threads(value)
        z = np.full((300_000, 3), 7.0, F)
        got = refusal(dk.nystroem_transform, [a(comp), 0, a(norm), 0, 0, a(x), a(z)], [3, 4, RBF, 3, 0.5, 0, 0, 0,
                                                                                      300_000])
        assert got == "nystroem transform X: " + want + "; refused by name (DEVIATION 1686)"
        assert np.all(z == 7.0)
        outs = [np.full(s, 7.0, F) for s in ((3, 4), (3, 3), (3, 3), (3,))]
        fit_addrs = [a(x), a(outs[0]), a(np.zeros(3, np.int32)), a(outs[1]), a(outs[3]), a(outs[2]), a(np.zeros(1))]
        got = refusal(dk.nystroem_fit, fit_addrs, [300_000, 4, RBF, 3, 0.5, 0, 3, 0])
        assert got == "nystroem X: " + want + "; refused by name (DEVIATION 1686)"


# ---- kernel ridge ------------------------------------------------------------------------


def krr_ref(K, y, alpha, s=None):
    s = np.ones(len(K)) if s is None else s
    S = np.diag(s)
    return S @ np.linalg.solve(S @ K @ S + alpha * np.eye(len(K)), S @ y)


@pytest.mark.parametrize("kernel", range(9))
@pytest.mark.parametrize("t", [1, 3])
@pytest.mark.parametrize("weighted", [False, True])
def test_kernel_ridge_dual_matches_float64(kernel, t, weighted):
    n, d = 24, 4
    x = data(n, d, kernel)
    rng = np.random.default_rng(10 + kernel)
    y = rng.standard_normal((n, t)).astype(F)
    sw = rng.uniform(0.2, 3.0, n) if weighted else None
    s = None if sw is None else np.sqrt(sw).astype(F).astype(float)
    K = kernel64(RBF if kernel == PRECOMPUTED else kernel, x, x, GAMMA, COEF0, DEGREE)
    xin = K.astype(F) if kernel == PRECOMPUTED else x
    # sigmoid and additive chi2 are not positive semi-definite: the ridge lifts the spectrum
    low = np.linalg.eigvalsh(K if s is None else np.diag(s) @ K @ np.diag(s))[0]
    alpha = float(F(max(0.5, 1.0 - 2.0 * low)))
    want = krr_ref(K if kernel != PRECOMPUTED else xin.astype(float), y.astype(float), alpha, s)
    got = krr_fit(xin, y, kernel=kernel, alpha=alpha, sw=sw)
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-4 * np.abs(want).max() + 1e-6)


def test_integer_weights_equal_repeated_rows():
    x = data(12, 3, 5)
    y = (x @ np.array([1.0, -2.0, 0.5]) + 0.1).astype(F)
    w = np.array([1, 2, 3, 1, 1, 4, 2, 1, 1, 3, 1, 2], float)
    rep = np.repeat(np.arange(12), w.astype(int))
    xn = data(7, 3, 6)
    preds = []
    for xf, yf, sw in ((x, y, w), (x[rep].copy(), y[rep].copy(), None)):
        dual = krr_fit(xf, yf, alpha=0.3, sw=sw)
        out = np.zeros((7, 1), F)
        assert dk.kernel_ridge_predict([a(xf), a(dual), a(xn), a(out)],
                                       [len(xf), 3, 1, RBF, 3, GAMMA, COEF0, 0, 0, 7]) == 0
        preds.append(out)
    np.testing.assert_allclose(preds[0], preds[1], atol=1e-4)


def test_weight_four_acts_as_factor_two():
    # factors of exactly 2 scale every step by powers of two: the weighted fit with alpha
    # equals the unweighted one with alpha / 4 bit for bit
    x, y = data(20, 3, 8), data(20, 2, 9)
    weighted = krr_fit(x, y, alpha=0.5, sw=np.full(20, 4.0))
    plain = krr_fit(x, y, alpha=0.125)
    assert np.array_equal(bits(weighted), bits(plain))


# ---- Nystroem ------------------------------------------------------------------------------

FNV_BASIS, FNV_PRIME = 0xcbf29ce484222325, 0x100000001b3


def stream_key(seed, tag):
    h = FNV_BASIS
    for byte in (seed % 2 ** 64).to_bytes(8, "little") + tag.to_bytes(8, "little"):
        h = ((h ^ byte) * FNV_PRIME) % 2 ** 64
    return h


def basis_ref(n, m, seed):
    w = philox(0, 0, np.arange(n, dtype=np.uint64), 0, stream_key(seed, 17))
    values = w[0] | (w[1] << np.uint64(32))
    return np.argsort(values, kind="stable")[:m]


def sign_fix(V):
    V = V.copy()
    for j in range(V.shape[1]):
        i = np.argmax(np.abs(V[:, j]))
        if V[i, j] < 0:
            V[:, j] = -V[:, j]
    return V


@pytest.mark.parametrize("n,m,seed", [(40, 40, 0), (40, 7, 0), (40, 7, -1), (200, 25, 12345)])
def test_basis_indices_match_philox_order(n, m, seed):
    x = data(n, 2, 1)
    fit = nys_fit(x, m, seed=seed)
    assert fit["idx"].tolist() == basis_ref(n, m, seed).tolist()
    assert np.array_equal(bits(fit["comp"]), bits(x[fit["idx"]]))


def test_nystroem_spectrum_matches_float64_eigh():
    x = data(60, 4, 2)
    fit = nys_fit(x, 12, kernel=RBF)
    C = x[fit["idx"]]
    lam, V = np.linalg.eigh(kernel64(RBF, C, C, GAMMA, COEF0, DEGREE))
    order = np.argsort(-np.abs(lam), kind="stable")
    lam = np.abs(lam[order])
    np.testing.assert_allclose(fit["vals"], lam, rtol=0, atol=1e-4 * lam[0])
    assert np.all(np.diff(fit["vals"]) <= 0)


def test_nystroem_vectors_normalization_and_reconstruction():
    # a basis with a well-separated spectrum: linear kernel of X = Q1 diag(s) Q2^T
    rng = np.random.default_rng(4)
    m = 8
    q1, _ = np.linalg.qr(rng.standard_normal((m, m)))
    q2, _ = np.linalg.qr(rng.standard_normal((m, m)))
    x = (q1 @ np.diag(np.linspace(2.0, 0.6, m)) @ q2.T).astype(F)
    fit = nys_fit(x, m, kernel=LINEAR, seed=3)
    C = x[fit["idx"]].astype(float)
    K = C @ C.T
    lam, V = np.linalg.eigh(K)
    order = np.argsort(-np.abs(lam), kind="stable")
    lam, V = lam[order], sign_fix(V[:, order])
    np.testing.assert_allclose(fit["vals"], np.abs(lam), rtol=1e-4)
    np.testing.assert_allclose(fit["vecs"], V, atol=1e-3)
    np.testing.assert_allclose(fit["norm"], V @ np.diag(np.sign(lam) / np.sqrt(np.abs(lam))) @ V.T, atol=1e-3)
    z = np.zeros((m, m), F)
    assert dk.nystroem_transform([a(fit["comp"]), 0, a(fit["norm"]), 0, 0, a(x), a(z)],
                                 [m, m, LINEAR, 3, GAMMA, COEF0, 0, 0, m]) == 0
    np.testing.assert_allclose(z.astype(float) @ z.T, x.astype(float) @ x.T, atol=1e-3)


def test_nystroem_one_component_and_zero_kernel():
    x = data(5, 3, 7)
    one = nys_fit(x, 1, kernel=POLY, coef0=-3.0, gamma=0.1, degree=1)  # K00 = 0.1|c|^2 - 3 < 0
    c = x[one["idx"][0]].astype(float)
    k00 = 0.1 * c @ c - 3.0
    assert one["sweeps"] == 0 and one["vecs"].tolist() == [[1.0]]
    np.testing.assert_allclose(one["vals"], [abs(k00)], rtol=1e-6)
    np.testing.assert_allclose(one["norm"], [[-1 / np.sqrt(abs(k00))]], rtol=1e-6)
    zero = nys_fit(np.zeros((6, 2), F), 4, kernel=LINEAR)
    assert zero["sweeps"] == 0 and np.all(zero["vals"] == F(1e-12))
    assert np.array_equal(zero["vecs"], np.eye(4, dtype=F))


# m x q x d: blocks of rows that end short, panels of normalization columns that end short,
# rbf kernel rows cut into column tiles (q past 2048), one block only, and calls small
# enough, or with few enough rows for the workers, for the whole-matrix form.
@pytest.mark.parametrize("m,q,d", [(1000, 100, 8), (3000, 33, 1), (37, 700, 3), (50, 2100, 5), (5, 300, 64),
                                   (9, 40, 2)])
@pytest.mark.parametrize("kernel", [LINEAR, POLY, RBF, SIGMOID, LAPLACIAN, COSINE, CHI2, ADD_CHI2])
def test_nystroem_transform_equals_kernel_ridge_predict(m, q, d, kernel, threads):
    # K(x, C) N^T is the kernel ridge prediction from C with dual coefficients N^T: both keep
    # every kernel entry's own rule and the product's leaves and tree, at every worker count
    rng = np.random.default_rng(m + q + d)
    comp = rng.standard_normal((q, d)).astype(F)
    norm = rng.standard_normal((q, q)).astype(F)
    norm[0, :5] = F(3e-39)  # subnormal normalization entries
    x = rng.standard_normal((m, d)).astype(F)
    x[0, 0] = F(-2e-39)  # a subnormal feature
    x[1] = comp[min(2, q - 1)]  # a component itself
    x[2] += F(40.0)  # far from every component: the kernel row underflows to zeros
    dual = np.ascontiguousarray(norm.T)
    runs = []
    for value in THREADS:
        threads(value)
        z, want = np.full((m, q), 7.0, F), np.full((m, q), 7.0, F)
        assert dk.nystroem_transform([a(comp), 0, a(norm), 0, 0, a(x), a(z)],
                                     [q, d, kernel, 3, 0.3, 0.5, 0, 0, m]) == 0
        assert dk.kernel_ridge_predict([a(comp), a(dual), a(x), a(want)],
                                       [q, d, q, kernel, 3, 0.3, 0.5, 0, 0, m]) == 0
        assert np.array_equal(bits(z), bits(want)), value
        runs.append(bits(z))
    for run in runs[1:]:
        assert np.array_equal(run, runs[0])


# ---- random Fourier features -------------------------------------------------------------


def rbf_ref(d, q, gamma, seed):
    jp = np.arange((q + 1) // 2, dtype=np.uint64)[None, :]
    i = np.arange(d, dtype=np.uint64)[:, None]
    w = philox(0, 0, jp, i, stream_key(seed, 18))
    u1 = np.maximum((w[0] >> np.uint64(8)).astype(float) * 2.0 ** -24, 2.0 ** -24)
    theta = (w[1] >> np.uint64(8)).astype(float) * 2.0 ** -24 * 2 * np.pi
    rho = np.sqrt(-2 * np.log(u1))
    z = np.stack([rho * np.cos(theta), rho * np.sin(theta)], -1).reshape(d, -1)[:, :q]
    sigma = np.sqrt(2 * gamma)
    o = philox(0, 0, np.arange(q, dtype=np.uint64), 0, stream_key(seed, 19))
    off = (o[0] >> np.uint64(8)).astype(float) * 2.0 ** -24 * 2 * np.pi
    return sigma * z, off, sigma, np.repeat(rho, 2, axis=1)[:, :q]


@pytest.mark.parametrize("d,q,seed", [(3, 8, 0), (5, 7, -1), (2, 1, 99)])
def test_rbf_fit_matches_float64_formulas(d, q, seed):
    W, off, scal = rbf_fit(d, q, gamma=0.75, seed=seed)
    Wr, offr, sigma, rho = rbf_ref(d, q, 0.75, seed)
    assert np.all(np.abs(W - Wr) <= 1e-6 * sigma * rho + 1e-7)
    np.testing.assert_allclose(off, offr, rtol=0, atol=1e-6)
    np.testing.assert_allclose(scal, [sigma, np.sqrt(2 / q)], rtol=1e-6)


def test_rbf_fit_columns_tiny_gamma_and_kernel_average():
    W5, off5, _ = rbf_fit(4, 5, seed=2)
    W6, off6, _ = rbf_fit(4, 6, seed=2)
    assert np.array_equal(W5, W6[:, :5]) and np.array_equal(off5, off6[:5])
    Wt, _, st = rbf_fit(3, 4, gamma=2.0 ** -128)
    assert st[0] == 0.0 and not np.any(bits(Wt))
    x = (data(30, 4, 11) * 0.8).astype(F)
    W, off, scal = rbf_fit(4, 4096, gamma=0.5, seed=1)
    z = np.zeros((30, 4096), F)
    assert dk.rbf_sampler_transform([a(W), a(off), a(x), a(z)], [4, 4096, 0, 0, 0, scal[1], 30]) == 0
    err = np.abs(z.astype(float) @ z.T - kernel64(RBF, x, x, 0.5, 0, 3))
    assert err.mean() < 0.03


# ---- worker counts -------------------------------------------------------------------------


def test_bits_do_not_depend_on_worker_count(threads):
    big = data(140000, 2, 3)
    x, y = data(300, 8, 4), data(300, 2, 5)
    sw = np.random.default_rng(6).uniform(0.5, 2.0, 300)
    runs = []
    for value in THREADS:
        threads(value)
        nf = nys_fit(big, 9)
        W, off, _ = rbf_fit(64, 1024, seed=7)
        runs.append([bits(krr_fit(x, y, alpha=0.5, sw=sw)), nf["idx"], bits(nf["norm"]), bits(W), bits(off)])
    for run in runs[1:]:
        for got, want in zip(run, runs[0]):
            assert np.array_equal(got, want)


@pytest.mark.parametrize("d", [1, 7, 64])
def test_rbf_transform_row_path_columns_equal_one_column_calls(d):
    # the narrow projection and the cosine map run columns side by side; each must keep the
    # bits of its own chain, which a one-column call computes alone (subnormal inputs and
    # sums, every octant, non-finite arguments)
    rng = np.random.default_rng(d)
    q, m = 45, 5
    W = rng.standard_normal((d, q)).astype(F)
    W[0, ::3] = F(3e-39)
    x = rng.standard_normal((m, d)).astype(F)
    x[0] *= F(1e9)  # octant numbers past 2^26
    x[1] = F(1e-20)
    x[2, 0] = F(-2e-39)
    x[3] *= F(1e6)  # every octant
    x[4, 0] = F(3e38)  # overflowing sums give NaN
    off = rng.random(q).astype(F)
    z = np.zeros((m, q), F)
    assert dk.rbf_sampler_transform([a(W), a(off), a(x), a(z)], [d, q, 0, 0, 0, 0.5, m]) == 0
    for j in range(q):
        w1, o1, z1 = np.ascontiguousarray(W[:, j:j + 1]), off[j:j + 1].copy(), np.zeros((m, 1), F)
        assert dk.rbf_sampler_transform([a(w1), a(o1), a(x), a(z1)], [d, 1, 0, 0, 0, 0.5, m]) == 0
        assert np.array_equal(bits(z1[:, 0]), bits(z[:, j])), j
