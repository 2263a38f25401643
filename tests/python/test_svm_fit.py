"""svc_fit and svr_fit through the module: the solution against the float64 dual, the
decision values against float64 and bit-exact float32 references, worker-count
independence, edge cases and the refusal tables."""
import numpy as np
import pytest

from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from svm_reference import (LINEAR, POLY, PRE, RBF, TANH, addr, decision, decision32, dual_objective, fit, kernel64,
                           kkt_gap, problem, rebuild, smo64)
from testutil import refusal

import deruzo_supportvec as sv

F = np.float32


def blobs(n, d, seed, shift=1.5):
    rng = np.random.default_rng(seed)
    X = np.concatenate([rng.normal(0, 1, (n // 2, d)), rng.normal(shift, 1, (n - n // 2, d))]).astype(F)
    y = np.repeat([-1, 1], [n // 2, n - n // 2]).astype(F)
    return X, y


KERNELS = [
    (LINEAR, {}),
    (POLY, dict(gamma=0.3, degree=2, coef0=1.0)),
    (RBF, dict(gamma=0.5)),
    (TANH, dict(gamma=0.05, coef0=0.0)),
    (PRE, dict(gamma=0.5)),
]


@pytest.mark.parametrize("kind,kw", KERNELS, ids=["linear", "poly", "rbf", "tanh", "precomputed"])
@pytest.mark.parametrize("svr", [False, True], ids=["svc", "svr"])
@pytest.mark.parametrize("weighted", [False, True], ids=["C", "bounds"])
def test_solution_meets_the_float64_dual(kind, kw, svr, weighted):
    n, d = 150, 3
    X, y = blobs(n, d, 1 + kind)
    rng = np.random.default_rng(kind)
    if svr:
        y = (2 * X[:, 0] - X[:, 1] + rng.normal(0, 0.1, n)).astype(F)
    bounds = rng.uniform(0.2, 2.0, n).astype(F) if weighted else None
    if kind == PRE:
        K32 = kernel64(X, X, RBF, **kw).astype(F)
        train, K = K32, K32.astype(np.float64)
    else:
        train, K = X, kernel64(X, X, kind, **kw)
    ns, coef, sup, svs, info = fit(train, y, svr=svr, kind=kind, bounds=bounds, eps=0.1, **kw)
    assert ns == len(sup) == int(info[1]) and 0 < ns <= n
    assert np.all(np.diff(sup) > 0)
    Q, p, s, C = problem(K, y, svr=svr, eps=0.1, bounds=bounds)
    beta = rebuild(coef, sup, n, svr)
    assert np.all(beta <= C * (1 + 1e-6))
    assert kkt_gap(beta, Q, p, s, C) <= 2e-3
    best = dual_objective(smo64(Q, p, s, C, tol=1e-6), Q, p)
    assert abs(dual_objective(beta, Q, p) - best) <= 1e-3 * abs(best)
    # Decision values: float64 sum of coef * K + b, and for the plain kernels the float32
    # cells to the bit.
    if kind == PRE:
        test_rows = K32[:, sup]
        out = decision(test_rows, svs, coef, info[0], kind=kind, svr=svr, **kw)
        ref = K[:, sup] @ coef.astype(np.float64) + info[0]
    else:
        out = decision(X, svs, coef, info[0], kind=kind, svr=svr, **kw)
        ref = kernel64(X, svs, kind, **kw) @ coef.astype(np.float64) + info[0]
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-5 * np.abs(ref).max())
    if kind in (LINEAR, POLY, RBF):
        assert np.array_equal(out.view(np.uint32), decision32(X, svs, coef, info[0], kind, **kw).view(np.uint32))
    # The support rows are the training rows.
    assert np.array_equal(svs, train[sup])


def run_fit(X, y, svr):
    return fit(X, y, svr=svr, kind=RBF, gamma=0.2, eps=0.05)


@pytest.mark.parametrize("svr", [False, True], ids=["svc", "svr"])
def test_large_fit_same_bits_for_any_worker_count(threads, svr):  # noqa: F811
    # 1500 rows: the working set (1024 entries) is selected anew every outer iteration,
    # and n * changed * d passes the threshold of the parallel update.
    X, y = blobs(1500, 8, 3, shift=0.5)
    if svr:
        y = (X[:, 0] - X[:, 2] + np.random.default_rng(3).normal(0, 0.2, len(X))).astype(F)
    results = []
    for t in THREADS:
        threads(t)
        ns, coef, sup, svs, info = run_fit(X, y, svr)
        out = decision(X, svs, coef, info[0], kind=RBF, gamma=0.2, svr=svr)
        results.append((ns, coef.tobytes(), sup.tobytes(), info.tobytes(), out.tobytes()))
    assert results[0] == results[1] == results[2]
    K = kernel64(X, X, RBF, gamma=0.2)
    Q, p, s, C = problem(K, y, svr=svr, eps=0.05)
    assert kkt_gap(rebuild(coef, sup, len(X), svr), Q, p, s, C) <= 2e-3


def test_labels_map_to_signs_and_classes():
    X = np.array([[2.0], [0.0], [2.5], [-0.5]], F)
    y = np.array([7, 3, 7, 3], F)
    ns, coef, sup, svs, info = fit(X, y, kind=LINEAR)
    assert info[3] == 3.0 and info[4] == 7.0
    assert all((c > 0) == (y[i] == 7) for c, i in zip(coef, sup))
    out = np.zeros(4, F)
    sv.svc_predict(addr(X), addr(coef), addr(svs), addr(out), [4, 1, ns, info[0], 3.0, 7.0, 0, 1.0, 1, 1.0, 3, 0.0])
    assert out.tolist() == [7, 3, 7, 3]


def test_no_inner_iteration_gives_the_mean_intercept():
    X, y = blobs(5, 2, 0)  # two rows -1, three rows +1
    ns, coef, sup, svs, info = fit(X, y, inner=0)
    assert ns == 0 and info[1] == 0 and info[2] == 0
    assert info[0] == np.float64(F(1.0) / F(5.0))


def test_unused_outputs_stay_untouched():
    X, y = blobs(40, 2, 5)
    dual = np.full(40, -7, F)
    sup = np.full(40, -7, np.int32)
    svs = np.full((40, 2), -7, F)
    info = np.full(5, -7.0)
    ns = sv.svc_fit(addr(X), addr(y), addr(dual), addr(sup), addr(svs), addr(info),
                    [40, 2, RBF, 0.5, 1.0, 1e-3, -1, 1000, 3, 0.0])
    assert 0 < ns < 40 and info[1] == ns
    assert np.all(dual[ns:] == -7) and np.all(sup[ns:] == -7) and np.all(svs[ns:] == -7)


def test_optional_params_tails():
    X, y = blobs(30, 2, 6)
    base = fit(X, y, kind=LINEAR)
    same = fit(X, y, kind=LINEAR, bounds=None)  # slot 10 present and 0
    assert base[1].tobytes() == same[1].tobytes()
    ten = np.zeros(30, F), np.zeros(30, np.int32), np.zeros((30, 2), F), np.zeros(5)
    ns = sv.svc_fit(addr(X), addr(y), *map(addr, ten), [30, 2, LINEAR, 0.5, 1.0, 1e-3, -1, 10 ** 6, 3, 0.0])
    assert ns == base[0] and ten[0][:ns].tobytes() == base[1].tobytes()
    # svr: 9 and 10 values use degree 3, coef0 0; 12 values use slots 10 and 11.
    t = (X[:, 0] * 2).astype(F)
    outs = []
    for params in ([30, 2, POLY, 0.5, 1.0, 0.1, 1e-3, -1, 10 ** 6],
                   [30, 2, POLY, 0.5, 1.0, 0.1, 1e-3, -1, 10 ** 6, 0],
                   [30, 2, POLY, 0.5, 1.0, 0.1, 1e-3, -1, 10 ** 6, 0, 3, 0.0],
                   [30, 2, POLY, 0.5, 1.0, 0.1, 1e-3, -1, 10 ** 6, 0, 2, 1.0]):
        o = np.zeros(30, F), np.zeros(30, np.int32), np.zeros((30, 2), F), np.zeros(3)
        ns = sv.svr_fit(addr(X), addr(t), *map(addr, o), params)
        outs.append(o[0][:ns].tobytes() + o[2][:1].tobytes())
    assert outs[0] == outs[1] == outs[2] != outs[3]


# ---- refusals -----------------------------------------------------------------------------

N, D = 6, 2
X0 = np.arange(N * D, dtype=F).reshape(N, D) / 4
Y0 = np.array([0, 1, 0, 1, 0, 1], F)
SVC_PARAMS = [N, D, RBF, 0.5, 1.0, 1e-3, -1, 100, 3, 0.0]
SVR_PARAMS = [N, D, RBF, 0.5, 1.0, 0.1, 1e-3, -1, 100]
NON_FINITE = " (DEVIATION 636: a NaN or inf input cannot be fitted; a computed NaN has a vendor-specific payload)"
BOOL = "svm host: integers expected, not booleans"


class Args:
    """Fresh buffers (sentinel-filled outputs) and the argument list of one call."""

    def __init__(self, svr, x=None, y=None, bounds=None, params=None):
        self.x = X0.copy() if x is None else x
        self.y = Y0.copy() if y is None else y
        n = len(self.y)
        self.out = [np.full(n, 9, F), np.full(n, 9, np.int32), np.full((n, D), 9, F), np.full(5, 9.0)]
        self.bounds = bounds
        self.params = list(params or (SVR_PARAMS if svr else SVC_PARAMS))
        self.args = [addr(self.x), addr(self.y)] + [addr(o) for o in self.out] + [self.params]

    def untouched(self):
        return all(np.all(o == 9) for o in self.out)


def p(i, v):
    return lambda a: a.params.__setitem__(i, v)


def arg(i, v):
    return lambda a: a.args.__setitem__(i, v)


def call(params):
    """The whole call replaced: params as given, buffers for its row count (the baseline's
    when that count is too large for any buffer)."""
    def mutate(a):
        rows = params[0] if params[0] <= 1000 else N
        x, y = blobs(rows, D, 3)
        a.__init__(len(params) in (9, 12), x, y, params=params)
    return mutate


SVC_CASES = [
    ("arity", lambda a: a.args.pop(), "TypeError: <dizu function>() missing 1 required positional argument"),
    ("params 9", lambda a: a.params.pop(), "svc_fit: params must contain 10 values (11 with the per-row bounds), got 9"),
    ("params 12", lambda a: a.params.extend([0, 0]),
     "svc_fit: params must contain 10 values (11 with the per-row bounds), got 12"),
    ("null X", arg(0, 0), "deruzo: null float32 buffer address"),
    ("null dual", arg(2, 0), "deruzo: null float32 buffer address"),
    ("null support", arg(3, 0), "deruzo: null int32 buffer address"),
    ("null vectors", arg(4, 0), "deruzo: null float32 buffer address"),
    ("null info", arg(5, 0), "deruzo: null float64 buffer address"),
    ("bool address", arg(2, True), BOOL),
    ("bool slot", p(6, False), BOOL),
    ("numpy bool slot", p(7, np.bool_(True)), BOOL),
    ("float slot", p(0, 6.0), "'float' object cannot be interpreted as an integer"),
    ("n_rows 0 before y", lambda a: (a.params.__setitem__(0, 0), a.args.__setitem__(1, 0)),
     "svc_fit: n_rows and n_features must both be positive"),
    ("n_features 0", p(1, 0), "svc_fit: n_rows and n_features must both be positive"),
    ("overflow", lambda a: (a.params.__setitem__(0, 2 ** 40), a.params.__setitem__(1, 2 ** 40)),
     "svc_fit: size product overflows int64"),
    ("null y", arg(1, 0), "deruzo: null float32 buffer address"),
    ("kernel 5", p(2, 5), "svm: unknown kernel 5"),
    ("kernel -1", p(2, -1), "svm: unknown kernel -1"),
    ("degree 33", lambda a: (a.params.__setitem__(2, POLY), a.params.__setitem__(8, 33)),
     "svm: degree must be an integer in [0, 32] for the POLYNOMIAL kernel, got 33 (DEVIATION 1663: an ascending repeated product)"),
    ("degree -1", lambda a: (a.params.__setitem__(2, POLY), a.params.__setitem__(8, -1)),
     "svm: degree must be an integer in [0, 32] for the POLYNOMIAL kernel, got -1 (DEVIATION 1663: an ascending repeated product)"),
    ("poly gamma", lambda a: (a.params.__setitem__(2, POLY), a.params.__setitem__(3, -1e-45)),
     "svm: gamma must be finite and >= 0 for the POLYNOMIAL kernel, got -1e-45 (DEVIATION 636)"),
    ("tanh gamma", lambda a: (a.params.__setitem__(2, TANH), a.params.__setitem__(3, float("inf"))),
     "svm: gamma must be finite and >= 0 for the TANH kernel, got inf (DEVIATION 636)"),
    ("tanh coef0", lambda a: (a.params.__setitem__(2, TANH), a.params.__setitem__(9, float("nan"))),
     "svm: coef0 must be finite for the TANH kernel, got nan (DEVIATION 636)"),
    ("C 0 before gamma", lambda a: (a.params.__setitem__(4, 0.0), a.params.__setitem__(3, -1.0)),
     "svm: C must be positive, got 0.0"),
    ("C inf", p(4, float("inf")), "svm: C must be finite, got inf (DEVIATION 636)"),
    # Finite doubles that overflow the float32 the solver computes with count as infinite;
    # C = 1e300 used to run without end.
    ("C 1e300", call([30, 2, 2, 0.5, 1e300, 1e-3, -1, 1000, 3, 0.0]), "svm: C must be finite, got 1e+300 (DEVIATION 636)"),
    ("C -1e39", p(4, -1e39), "svm: C must be finite, got -1e+39 (DEVIATION 636)"),
    ("tol 1e39", p(5, 1e39), "svm: tol must be finite, got 1e+39 (DEVIATION 636)"),
    ("rbf gamma 1e39", p(3, 1e39), "svm: gamma must be finite and >= 0 for the RBF kernel, got 1e+39 (DEVIATION 636)"),
    ("tanh coef0 1e300", lambda a: (a.params.__setitem__(2, TANH), a.params.__setitem__(9, -1e300)),
     "svm: coef0 must be finite for the TANH kernel, got -1e+300 (DEVIATION 636)"),
    ("rows past any buffer", call([2 ** 61 + 1, 2, 2, 0.5, 1.0, 1e-3, -1, 1000, 3, 0.0]),
     "svc_fit: size product overflows int64"),
    ("tol 0", p(5, 0.0), "svm: tol must be positive, got 0.0"),
    ("tol nan", p(5, float("nan")), "svm: tol must be finite, got nan (DEVIATION 636)"),
    ("tol flushes to 0", p(5, 1e-45), "svm: tol must be positive, got 1e-45"),
    ("tol below float32", p(5, 5e-324), "svm: tol must be positive, got 5e-324"),
    ("rbf gamma", p(3, -1.0), "svm: gamma must be finite and >= 0 for the RBF kernel, got -1.0 (DEVIATION 636)"),
    ("precomputed not square", p(2, PRE), "svc_fit: kernel='precomputed' needs X with one column per training row"),
    ("nan in X", lambda a: a.x.__setitem__((2, 1), np.nan), "svm: X contains a non-finite value at flat index 5" + NON_FINITE),
    ("inf in y", lambda a: a.y.__setitem__(4, -np.inf), "svm: labels contains a non-finite value at flat index 4" + NON_FINITE),
    ("one class", lambda a: a.y.fill(2), "Only binary classification is implemented at the moment (got 1 classes)"),
    ("signed zeros", lambda a: a.y.__setitem__(slice(None), [0.0, -0.0] * 3),
     "Only binary classification is implemented at the moment (got 1 classes)"),
    ("three classes", lambda a: a.y.__setitem__(0, 2), "Only binary classification is implemented at the moment (got 3 classes)"),
]


@pytest.mark.parametrize("name,mutate,message", SVC_CASES, ids=[c[0] for c in SVC_CASES])
def test_svc_fit_refusals(name, mutate, message):
    a = Args(False)
    mutate(a)
    assert refusal(sv.svc_fit, *a.args) == message
    assert a.untouched()


SVR_CASES = [
    ("params 11", lambda a: a.params.extend([0, 3]),
     "svr_fit: params must contain 9 values (10 with the per-row bounds, 12 with degree and coef0), got 11"),
    ("n_rows 0", p(0, 0), "svr_fit: n_rows and n_features must both be positive"),
    ("epsilon negative", p(5, -1e-9), "svm: epsilon must be non-negative for EPSILON_SVR, got -1e-09"),
    ("epsilon inf", p(5, float("inf")), "svm: epsilon must be finite for EPSILON_SVR, got inf (DEVIATION 636)"),
    ("epsilon 1e39", p(5, 1e39), "svm: epsilon must be finite for EPSILON_SVR, got 1e+39 (DEVIATION 636)"),
    ("bool degree", lambda a: a.params.extend([0, True, 0.0]), BOOL),
    ("poly coef0", lambda a: (a.params.__setitem__(2, POLY), a.params.extend([0, 3, float("-inf")])),
     "svm: coef0 must be finite for the POLYNOMIAL kernel, got -inf (DEVIATION 636)"),
    ("nan target", lambda a: a.y.__setitem__(0, np.nan), "svm: labels contains a non-finite value at flat index 0" + NON_FINITE),
    ("precomputed", p(2, PRE), "svr_fit: kernel='precomputed' needs X with one column per training row"),
]


@pytest.mark.parametrize("name,mutate,message", SVR_CASES, ids=[c[0] for c in SVR_CASES])
def test_svr_fit_refusals(name, mutate, message):
    a = Args(True)
    mutate(a)
    assert refusal(sv.svr_fit, *a.args) == message
    assert a.untouched()


@pytest.mark.parametrize("values,message", [
    ([1, 1, 1, -1, 1, np.nan], "svm: the per-row bound C * sample_weight at row 3 is -1.0; it must be finite and >= 0"),
    ([1, 1, 1, np.nan, 1, -1], "svm: the per-row bound C * sample_weight at row 3 is nan; it must be finite and >= 0"),
    ([1, np.inf, 1, 1, 1, 1], "svm: the per-row bound C * sample_weight at row 1 is inf; it must be finite and >= 0"),
    ([1, -0.0, 1, 1, 1, 1], None),
])
def test_per_row_bounds(values, message):
    bounds = np.array(values, F)
    a = Args(False)
    a.params.append(addr(bounds))
    if message is None:
        assert sv.svc_fit(*a.args) >= 1
        assert 1 not in a.out[1][: a.out[3][1].astype(int)]  # the zero-bound row stays out
    else:
        assert refusal(sv.svc_fit, *a.args) == message
        assert a.untouched()


def test_integer_index_protocol_is_accepted():
    class Idx:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

    a = Args(False)
    a.params[0] = Idx(N)
    a.args[0] = Idx(addr(a.x))
    assert sv.svc_fit(*a.args) >= 1
