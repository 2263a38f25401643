"""svc_predict and svr_predict: decision values against the float32 cells bit for bit,
labels, the model-free case, worker counts and the refusal tables."""
import numpy as np
import pytest

from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from svm_reference import LINEAR, POLY, PRE, RBF, TANH, addr, decision, decision32, kernel64
from testutil import refusal

import deruzo_supportvec as sv

F = np.float32
TINY = np.float32(1e-40)  # subnormal


def model(n_rows, n_sv, d, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(0, 1, (n_rows, d)).astype(F)
    svs = rng.normal(0, 1, (n_sv, d)).astype(F)
    X[0, 0] = TINY
    X[1, -1] = -TINY
    svs[0, 0] = TINY
    coef = rng.uniform(-1, 1, n_sv).astype(F)
    return X, svs, coef


@pytest.mark.parametrize("d", [1, 9, 130])
@pytest.mark.parametrize("kind,kw", [(LINEAR, {}), (POLY, dict(gamma=0.4, degree=3, coef0=0.5)), (RBF, dict(gamma=0.3))],
                         ids=["linear", "poly", "rbf"])
@pytest.mark.parametrize("svr", [False, True], ids=["svc", "svr"])
def test_decision_values_bit_exact(d, kind, kw, svr):
    X, svs, coef = model(37, 11, d, d)  # 4 blocks of 8 rows and 5 single rows
    out = decision(X, svs, coef, -0.25, kind=kind, svr=svr, **kw)
    ref = decision32(X, svs, coef, -0.25, kind, **kw)
    assert np.array_equal(out.view(np.uint32), ref.view(np.uint32))


def test_tanh_and_precomputed_against_float64():
    X, svs, coef = model(40, 7, 5, 2)
    out = decision(X, svs, coef, 0.5, kind=TANH, gamma=0.1, coef0=0.2)
    ref = kernel64(X, svs, TANH, gamma=0.1, coef0=0.2) @ coef + 0.5
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-6)
    Kx = np.random.default_rng(0).uniform(-1, 1, (40, 7)).astype(F)
    out = decision(Kx, svs, coef, 0.5, kind=PRE)
    np.testing.assert_allclose(out, Kx.astype(np.float64) @ coef + 0.5, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("kind", [LINEAR, POLY, RBF, TANH])
def test_kernel_values_against_float64(kind):
    # One support vector with coefficient 1 and b = 0 gives the kernel values themselves.
    rng = np.random.default_rng(kind)
    X = rng.normal(0, 1, (50, 6)).astype(F)
    s = rng.normal(0, 1, (1, 6)).astype(F)
    kw = dict(gamma=0.2, degree=3, coef0=0.7)
    out = decision(X, s, np.ones(1, F), 0.0, kind=kind, **kw)
    np.testing.assert_allclose(out, kernel64(X, s, kind, **kw)[:, 0], rtol=2e-5, atol=1e-6)


def test_same_bits_for_any_worker_count(threads):  # noqa: F811
    X, svs, coef = model(1003, 40, 12, 4)
    outs = []
    for t in THREADS + ["1000"]:
        threads(t)
        outs.append(decision(X, svs, coef, 0.1, kind=RBF, gamma=0.1).tobytes())
    assert len(set(outs)) == 1


def svc_call(X, coef, svs, out, n, d, ns, b=0.0, labels=0, kind=LINEAR, low=-1.0, high=1.0):
    return sv.svc_predict(addr(X) if X is not None else 0, addr(coef), addr(svs), addr(out),
                          [n, d, ns, b, low, high, kind, 1.0, labels, 1.0, 3, 0.0])


def test_labels_and_signed_zero_decisions():
    X = np.array([[1.0], [-1.0], [0.0], [-0.0]], F)
    svs = np.array([[1.0]], F)
    out = np.zeros(4, F)
    svc_call(X, np.ones(1, F), svs, out, 4, 1, 1, labels=1, low=3.0, high=8.0)
    assert out.tolist() == [8, 3, 8, 8]
    # A decision value that would be a negative subnormal is flushed to -0: class_high.
    X2 = np.array([[-1e-20]], F)
    svc_call(X2, np.array([1e-20], F), svs, out[:1], 1, 1, 1, labels=1, low=3.0, high=8.0)
    assert out[0] == 8


def test_nan_decision_has_no_label():
    X = np.array([[1.0], [np.nan], [2.0], [np.nan]], F)
    svs = np.array([[1.0]], F)
    out = np.full(4, 5, F)
    msg = refusal(svc_call, X, np.ones(1, F), svs, out, 4, 1, 1, 0.0, 1)
    assert msg == "svc_predict: the decision value of row 1 is NaN, so it has no label"
    assert np.all(out == 5)
    svc_call(X, np.ones(1, F), svs, out, 4, 1, 1)  # decision values keep the NaN
    assert np.isnan(out[1]) and np.isnan(out[3]) and out[0] == 1


@pytest.mark.parametrize("b,labels,expect", [(0.3, 0, 0.3), (-1e-45, 1, 3.0), (0.0, 1, 8.0), (-0.0, 1, 8.0),
                                             (-1e-45, 0, -1e-45)])
def test_no_support_vectors(b, labels, expect):
    out = np.zeros(5, F)
    X = np.zeros((5, 2), F)
    sv.svc_predict(addr(X), 0, 0, addr(out), [5, 2, 0, b, 3.0, 8.0, PRE, 1.0, labels, 1.0, 3, 0.0])
    assert np.array_equal(out.view(np.uint32), np.full(5, F(expect)).view(np.uint32))
    sv.svr_predict(0, 0, 0, addr(out), [5, 2, 0, b, RBF, 1.0, 1.0])  # X is not needed
    assert np.all(out == F(b))


def test_svr_short_params_use_degree_3():
    X, svs, coef = model(9, 3, 4, 7)
    out7, out9 = np.zeros(9, F), np.zeros(9, F)
    sv.svr_predict(addr(X), addr(coef), addr(svs), addr(out7), [9, 4, 3, 0.0, POLY, 0.5, 1.0])
    sv.svr_predict(addr(X), addr(coef), addr(svs), addr(out9), [9, 4, 3, 0.0, POLY, 0.5, 1.0, 3, 0.0])
    assert out7.tobytes() == out9.tobytes()


# ---- refusals -----------------------------------------------------------------------------

BOOL = "svm host: integers expected, not booleans"
NULL = "deruzo: null float32 buffer address"


class Call:
    def __init__(self, svr):
        self.X = np.ones((4, 2), F)
        self.coef = np.ones(3, F)
        self.svs = np.ones((3, 2), F)
        self.out = np.full(4, 9, F)
        self.params = [4, 2, 3, 0.0, RBF, 1.0, 1.0] if svr else [4, 2, 3, 0.0, -1.0, 1.0, RBF, 1.0, 0, 1.0, 3, 0.0]
        self.args = [addr(self.X), addr(self.coef), addr(self.svs), addr(self.out), self.params]


def setp(slots):
    return lambda c: [c.params.__setitem__(i, v) for i, v in slots.items()]


def seta(i, v):
    return lambda c: c.args.__setitem__(i, v)


# (name, mutation of the svc call, svc message, slot map for svr or None, svr message)
CASES = [
    ("arity", lambda c: c.args.append(0), "TypeError: <dizu function>() takes 5 positional arguments but 6 were given"),
    ("null out", seta(3, 0), NULL),
    ("bool X", seta(0, False), BOOL),
    ("n_rows 0", setp({0: 0}), "{e}: n_rows and n_features must both be positive"),
    ("n_features 0", setp({1: 0}), "{e}: n_rows and n_features must both be positive"),
    ("n_support -1", setp({2: -1}), "{e}: n_support cannot be negative"),
    ("overflow", setp({1: 2 ** 62, 2: 4}), "{e}: size product overflows int64"),
    ("bool coef", seta(1, True), BOOL),
    ("cache 0", "cache", "{e}_host: the predict buffer (cache_size) must be a positive number of MiB, got 0.0"),
    ("precomputed", "pre", "{e}_host: kernel='precomputed' needs X with one column per support vector"),
    ("kernel 5", "kernel5", "svm: unknown kernel 5"),
    ("null coef", seta(1, 0), NULL),
    ("null vectors", seta(2, 0), NULL),
    ("null X", seta(0, 0), NULL),
]


def apply(c, how, svr):
    if callable(how):
        how(c)
        return
    cache, kernel = (6, 4) if svr else (9, 6)
    if how == "cache":
        c.params[cache] = 0.0
    elif how == "pre":
        c.params[kernel] = PRE
    elif how == "kernel5":
        c.params[kernel] = 5


@pytest.mark.parametrize("svr", [False, True], ids=["svc", "svr"])
@pytest.mark.parametrize("name,how,message", CASES, ids=[c[0] for c in CASES])
def test_predict_refusals(svr, name, how, message):
    c = Call(svr)
    apply(c, how, svr)
    entry = "svr_predict" if svr else "svc_predict"
    assert refusal(getattr(sv, entry), *c.args) == message.format(e=entry)
    assert np.all(c.out == 9)


@pytest.mark.parametrize("cache,text", [(-1.0, "-1.0"), (float("nan"), "nan")])
def test_cache_size_text(cache, text):
    c = Call(False)
    c.params[9] = cache
    assert refusal(sv.svc_predict, *c.args).endswith("got " + text)


def test_params_lengths():
    c = Call(False)
    c.params.pop()
    assert refusal(sv.svc_predict, *c.args) == "svc_predict: params must contain 12 values, got 11"
    c = Call(True)
    c.params.append(3)
    assert refusal(sv.svr_predict, *c.args) == "svr_predict: params must contain 7 values (9 with degree and coef0), got 8"


def test_svc_null_x_refused_without_support_vectors():
    c = Call(False)
    c.params[2] = 0
    c.args[0] = 0
    assert refusal(sv.svc_predict, *c.args) == NULL
