"""deruzo_models: PCA and truncated-SVD fits, rank finishing, transforms and whitening."""
import numpy as np
import pytest

import child_bits
import deruzo_models as dm
import models_reference as ref
from knn_reference import THREADS, bits, flush, from_bits, threads  # noqa: F401 (fixture)
from testutil import laid_over, refusal, results_per_worker_count

F = np.float32
NULL = "deruzo: null float32 buffer address"
BOOL_TEXT = "estimators host: integers expected, not booleans"


def data(n, d, seed=0, centre=5.0):
    """Rows with a well separated spectrum (scales d, d-1, ...) around a non-zero mean."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((d, d)))
    X = rng.standard_normal((n, d)) * np.arange(d, 0, -1) @ q.T + centre
    return X.astype(F)


def outputs(k, d):
    return {"comp": np.full((k, d), 7.0, F), "mean": np.full(d, 7.0, F), "ev": np.full(k, 7.0, F),
            "ratio": np.full(k, 7.0, F), "sv": np.full(k, 7.0, F)}


def pca(entry, X, k):
    n, d = X.shape
    o = outputs(k, d)
    noise = getattr(dm, entry)(X.ctypes.data, o["comp"].ctypes.data, o["mean"].ctypes.data, o["ev"].ctypes.data,
                               o["ratio"].ctypes.data, o["sv"].ctypes.data, [n, d, k])
    return noise, o


def close_up_to_sign(got, want, tol):
    signs = np.sign(np.sum(got * want, axis=1))[:, None]
    return np.abs(got - signs * want).max() <= tol


@pytest.mark.parametrize("entry", ["pca_fit", "pca_fit_full"])
@pytest.mark.parametrize("n,d,k", [(500, 6, 3), (300, 12, 12), (400, 140, 4)])
def test_pca_agrees_with_a_float64_svd(entry, n, d, k):
    X = data(n, d, seed=d)
    noise, o = pca(entry, X, k)
    X6 = X.astype(float)
    Xc = X6 - X6.mean(axis=0)
    _, s, vt = np.linalg.svd(Xc, full_matrices=False)
    ev = s ** 2 / (n - 1)
    assert np.allclose(o["mean"], X6.mean(axis=0), atol=1e-4)
    assert close_up_to_sign(o["comp"], vt[:k], 2e-3)
    assert np.allclose(o["ev"], ev[:k], rtol=1e-3)
    assert np.allclose(o["ratio"], ev[:k] / ev.sum(), rtol=1e-3)
    assert np.allclose(o["sv"], s[:k], rtol=1e-3)
    want_noise = ev[k:].mean() if k < d else 0.0
    assert noise == pytest.approx(want_noise, rel=1e-3)
    assert type(noise) is float


def test_pca_components_follow_the_sign_convention():
    _, o = pca("pca_fit", data(200, 5), 5)
    for row in o["comp"]:
        assert row[np.argmax(np.abs(row))] > 0


@pytest.mark.parametrize("explained", [False, True])
def test_tsvd_agrees_with_a_float64_svd(explained):
    n, d, k = 400, 10, 4
    X = data(n, d, seed=2, centre=1.0)
    comp, sv = np.full((k, d), 7.0, F), np.full(k, 7.0, F)
    ev, ratio = np.full(k, 7.0, F), np.full(k, 7.0, F)
    if explained:
        assert dm.tsvd_fit_explained(X.ctypes.data, comp.ctypes.data, sv.ctypes.data, ev.ctypes.data,
                                     ratio.ctypes.data, [n, d, k]) == 0
    else:
        assert dm.tsvd_fit(X.ctypes.data, comp.ctypes.data, sv.ctypes.data, [n, d, k]) == 0
    _, s, vt = np.linalg.svd(X.astype(float), full_matrices=False)
    assert close_up_to_sign(comp, vt[:k], 2e-3)
    assert np.allclose(sv, s[:k], rtol=1e-3)
    if not explained:
        assert ev.tolist() == [7.0] * k
        return
    # the explained variances come from the float32 components this call wrote
    ev2, ratio2 = np.full(k, 7.0, F), np.full(k, 7.0, F)
    dm.tsvd_explained(X.ctypes.data, comp.ctypes.data, ev2.ctypes.data, ratio2.ctypes.data, [n, d, k])
    assert np.array_equal(bits(ev), bits(ev2)) and np.array_equal(bits(ratio), bits(ratio2))
    proj = X.astype(float) @ comp.astype(float).T
    assert np.allclose(ev, proj.var(axis=0), rtol=1e-4)
    assert np.allclose(ratio, proj.var(axis=0) / X.astype(float).var(axis=0).sum(), rtol=1e-4)


WIDE = ("pca_fit_full on the CPU: the wide route (n_rows < n_cols, the transposed QR of DEVIATION 593) has no "
        "host restatement, so a 3 x 5 fit is refused by name on a CPU-only install rather than computed by an "
        "arithmetic the CPU identity gate never measured. decomposition/host/pca_full_oracle carries the tall route "
        "only; svd_solver='covariance_eigh' handles this shape on the CPU")


@pytest.mark.parametrize("entry,x,bad,params,want", [
    ("pca_fit", 1, None, [3, 2], "pca_fit: params must contain n_rows, n_features, n_components"),
    ("pca_fit_full", 1, None, [3, 2], "pca_fit_full: params must contain n_rows, n_features, n_components"),
    ("pca_fit", 1, "comp", ["x", 2, 1], NULL),
    ("pca_fit", 1, "sv", ["x", 2, 1], NULL),
    ("pca_fit", 1, None, [True, 2, 1], BOOL_TEXT),
    # a null X with a bad shape reports the shape
    ("pca_fit", 0, None, [1, 2, 1], "Parameter n_rows: number of rows cannot be less than two"),
    ("pca_fit", 0, None, [4, 1, 1], "Parameter n_cols: number of columns cannot be less than two"),
    ("pca_fit", 0, None, [4, 2, 0], "Parameter n_components: number of components cannot be less than one"),
    ("pca_fit", 0, None, [4, 2, 3], "n_components cannot exceed n_cols"),
    ("pca_fit", 0, None, [4, 2, 1], NULL),
    # the wide shape is refused before X is read
    ("pca_fit_full", 0, None, [3, 5, 2], WIDE),
    ("pca_fit_full", 0, None, [3, 5, 4], "full SVD n_components cannot exceed min(n_samples, n_features)"),
    ("pca_fit_full", 0, None, [5, 3, 2], NULL),
    ("pca_fit", 1, None, [2 ** 62, 4, 1], "pca_fit: size product overflows int64"),
])
def test_pca_fit_refusals(entry, x, bad, params, want):
    o = outputs(1, 2)
    addr = {name: (0 if name == bad else a.ctypes.data) for name, a in o.items()}
    assert refusal(getattr(dm, entry), x, addr["comp"], addr["mean"], addr["ev"], addr["ratio"], addr["sv"],
                   params) == want
    assert all(np.all(a == 7.0) for a in o.values())


def test_tsvd_refusals():
    X = data(4, 3)
    c, s = np.full(6, 7.0, F), np.full(2, 7.0, F)
    assert refusal(dm.tsvd_fit, X.ctypes.data, c.ctypes.data, s.ctypes.data, [1]) == (
        "tsvd_fit: params must contain 3 values")
    assert refusal(dm.tsvd_fit, X.ctypes.data, c.ctypes.data, 0, ["x", 0, 0]) == NULL
    assert refusal(dm.tsvd_fit, 0, c.ctypes.data, s.ctypes.data, [4, 3, 4]) == "n_components cannot exceed n_cols"
    assert refusal(dm.tsvd_fit, 0, c.ctypes.data, s.ctypes.data, [4, 3, 2]) == NULL
    assert refusal(dm.tsvd_fit_explained, X.ctypes.data, c.ctypes.data, s.ctypes.data, s.ctypes.data, 0,
                   [4, 3, 2]) == NULL
    assert refusal(dm.tsvd_explained, 0, 0, c.ctypes.data, s.ctypes.data, [1]) == (
        "tsvd_explained: params must contain 3 values")
    assert refusal(dm.tsvd_explained, 0, 0, c.ctypes.data, 0, [4, 3, 2]) == NULL
    assert refusal(dm.tsvd_explained, 0, 0, c.ctypes.data, s.ctypes.data, [4, 3, 0]) == (
        "Parameter n_components: number of components cannot be less than one")
    assert refusal(dm.tsvd_explained, X.ctypes.data, 0, c.ctypes.data, s.ctypes.data, [4, 3, 2]) == NULL
    assert np.all(c == 7.0) and np.all(s == 7.0)


def _rank(nc, keep, threshold, ratio=(0.5, 0.25, 0.125, 0.125), var=(8.0, 4.0, 2.0, 1.0)):
    r, v = np.array(ratio, F), np.array(var, F)
    return dm.pca_rank_finish(r.ctypes.data, v.ctypes.data, [nc, keep], threshold)


@pytest.mark.parametrize("nc,keep,threshold,want", [
    (4, -1, 0.7, [2, float(F(1.5))]),
    (4, -1, 0.75, [3, 1.0]),       # the running sum must exceed the threshold
    (4, -1, 2.0, [4, 0.0]),
    (4, -1, float("nan"), [4, 0.0]),
    (4, 1, 0.0, [1, float(F(7.0 / 3.0))]),
    (4, 9, 0.0, [4, 0.0]),
    (4, True, 0.0, [1, float(F(7.0 / 3.0))]),   # plain integer conversion: True counts as 1
    (4.9, 1.2, 0.0, [1, float(F(7.0 / 3.0))]),  # floats are truncated
])
def test_pca_rank_finish(nc, keep, threshold, want):
    got = _rank(nc, keep, threshold)
    assert got == want and type(got) is list and type(got[0]) is int and type(got[1]) is float


def test_pca_rank_finish_without_components_reads_nothing():
    assert dm.pca_rank_finish(0, 0, [0, -1], "not read") == [0, 0.0]
    assert refusal(dm.pca_rank_finish, 0, 1, [2, -1], 0.5) == NULL
    assert refusal(dm.pca_rank_finish, 1, 1, [2], 0.5) == "pca_rank_finish: params must contain nc, keep"


def _transform_data(n=203, d=19, k=7, seed=4):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)).astype(F)
    X[::5, 2] = F(3e-39)
    mean = rng.standard_normal(d).astype(F)
    mean[4] = F(-1e-39)
    C = rng.standard_normal((k, d)).astype(F)
    Z = rng.standard_normal((n, k)).astype(F)
    return X, mean, C, Z


@pytest.mark.parametrize("t", THREADS)
@pytest.mark.parametrize("k", [7, 37])  # 37: four and one panels of eight outputs, five more alone
def test_transforms_equal_the_reference_bits(threads, t, k):
    threads(t)
    X, mean, C, Z = _transform_data(k=k)
    n, d = X.shape
    k = C.shape[0]
    out = np.full((n, k), 7.0, F)
    assert dm.pca_transform(X.ctypes.data, mean.ctypes.data, C.ctypes.data, out.ctypes.data, [n, d, k]) == 0
    assert np.array_equal(bits(out), bits(ref.pca_transform(X, mean, C)))
    assert dm.tsvd_transform(X.ctypes.data, C.ctypes.data, out.ctypes.data, [n, d, k]) == 0
    assert np.array_equal(bits(out), bits(ref.row_chain(X, C)))
    back = np.full((n, d), 7.0, F)
    for flag, m in [(0, None), (2, mean)]:
        mean_addr = mean.ctypes.data if flag else 0  # the mean is not read without the flag
        assert dm.inverse_transform(Z.ctypes.data, C.ctypes.data, mean_addr, back.ctypes.data, [n, d, k, flag]) == 0
        assert np.array_equal(bits(back), bits(ref.inverse_transform(Z, C, m)))


# ---- outputs laid exactly over the rows they come from ------------------------------------

# Enough rows for several tasks at every worker count but one; as many outputs as features.
ON, OD = 3000, 16


def over_data():
    X, mean, C, _ = _transform_data(n=ON, d=OD, k=OD, seed=8)
    W = np.random.default_rng(9).standard_normal((OD + 1) * OD).astype(F)  # qn weights, d classes
    return X, mean, C, W


def over_calls(X, mean, C, W, out):
    a = lambda v: v.ctypes.data  # noqa: E731
    return {
        "pca_transform": lambda: dm.pca_transform(a(X), a(mean), a(C), a(out), [ON, OD, OD]),
        "tsvd_transform": lambda: dm.tsvd_transform(a(X), a(C), a(out), [ON, OD, OD]),
        "inverse_transform": lambda: dm.inverse_transform(a(X), a(C), a(mean), a(out), [ON, OD, OD, 1]),
        "qn_decision_function": lambda: dm.qn_decision_function(a(X), a(W), a(out), [ON, OD, 1, OD]),
    }


def over_rows(entry):
    X, mean, C, W = over_data()
    assert over_calls(X, mean, C, W, X)[entry]() == 0
    return X.tobytes()


def over_rows_pca_transform():
    return over_rows("pca_transform")


def over_rows_tsvd_transform():
    return over_rows("tsvd_transform")


def over_rows_inverse_transform():
    return over_rows("inverse_transform")


def over_rows_qn_decision_function():
    return over_rows("qn_decision_function")


def in_place_reference(entry):
    """The row tasks' order with the output over X: the centring one copies its row first,
    the shared row task reads the row as its earlier cells left it."""
    X, mean, C, W = over_data()
    if entry == "pca_transform":
        return ref.pca_transform(X, mean, C)
    if entry == "tsvd_transform":
        return ref.row_chain_in_place(X, C)
    if entry == "inverse_transform":
        return flush(flush(ref.row_chain_in_place(X, C.T.copy())) + flush(mean)[None, :])
    out = ref.row_chain_in_place(X, W[:OD * OD].reshape(OD, OD).T.copy())
    return flush(W[OD * OD:][None, :] + out)


@pytest.mark.parametrize("entry", ["pca_transform", "tsvd_transform", "inverse_transform", "qn_decision_function"])
def test_output_exactly_over_the_rows_keeps_its_workers(entry):
    """Row i's task keeps to row i: the output exactly over X runs on every worker, in the
    row tasks' order."""
    import hashlib
    runs = child_bits.runs(__name__, "over_rows_" + entry)
    want = hashlib.sha256(in_place_reference(entry).astype(F).tobytes()).hexdigest()[:24]
    assert {r.digest for r in runs.values()} == {want}, runs
    assert all(r.scopes == 0 for r in runs.values()) and runs[None].tasks > 1, runs


@pytest.mark.parametrize("t", THREADS)
@pytest.mark.parametrize("d", [8, 13, 37])  # 203 rows: blocks of 32 and of 8 rows, three alone
def test_tsvd_exactly_over_its_rows_equals_the_row_task(threads, t, d):
    threads(t)
    X, _, C, _ = _transform_data(n=203, d=d, k=d, seed=d)
    want = ref.row_chain_in_place(X, C)
    assert dm.tsvd_transform(X.ctypes.data, C.ctypes.data, X.ctypes.data, [203, d, d]) == 0
    assert np.array_equal(bits(X), bits(want))


@pytest.mark.parametrize("entry", ["pca_transform", "tsvd_transform", "inverse_transform", "qn_decision_function"])
def test_output_one_row_into_the_rows_gives_one_result(entry, monkeypatch):
    """Shifted by a row, each row's output lands on a row another task reads: one order, at
    every worker count."""
    X0, mean, C, W = over_data()

    def run():
        X, out = laid_over(X0, (ON, OD), F, OD * 4)
        assert over_calls(X, mean, C, W, out)[entry]() == 0
        return out.tobytes()
    first, *rest = results_per_worker_count(monkeypatch, run)
    assert all(r == first for r in rest)


@pytest.mark.parametrize("call,want", [
    (lambda a: dm.pca_transform(*a["xmco"], [2]), "pca_transform: params must contain 3 values"),
    (lambda a: dm.tsvd_transform(a["x"], a["c"], a["o"], [2]), "tsvd_transform: params must contain 3 values"),
    (lambda a: dm.inverse_transform(a["x"], a["c"], a["m"], a["o"], [2, 3, 2]),
     "inverse_transform: params must contain 4 values"),
    (lambda a: dm.pca_transform(a["x"], a["m"], a["c"], 0, ["bad", 3, 2]), NULL),
    (lambda a: dm.pca_transform(0, a["m"], a["c"], a["o"], [2, 3, 0]),
     "estimators host: n_components must be at least 1, got 0"),
    (lambda a: dm.pca_transform(0, a["m"], a["c"], a["o"], [2, 3, 2]), NULL),
    (lambda a: dm.pca_transform(a["x"], 0, a["c"], a["o"], [2, 3, 2]), NULL),
    (lambda a: dm.tsvd_transform(a["x"], 0, a["o"], [2, 3, 2]), NULL),
    (lambda a: dm.pca_transform(a["x"], a["m"], a["c"], a["o"], [2 ** 40, 2 ** 30, 2]),
     "pca_transform: size product overflows int64"),
    (lambda a: dm.inverse_transform(a["x"], 0, a["m"], a["o"], [2, 3, 2, 0]), NULL),
    (lambda a: dm.inverse_transform(a["x"], a["c"], 0, a["o"], [2, 3, 2, 1]), NULL),
    (lambda a: dm.inverse_transform(0, a["c"], a["m"], a["o"], [2, 3, 2, 1]), NULL),
    (lambda a: dm.inverse_transform(a["x"], a["c"], a["m"], a["o"], [2, 3, 2, True]), BOOL_TEXT),
])
def test_transform_refusals_write_nothing(call, want):
    x = np.ones((2, 3), F)
    out = np.full(6, 7.0, F)
    a = {"x": x.ctypes.data, "m": x.ctypes.data, "c": x.ctypes.data, "o": out.ctypes.data}
    a["xmco"] = (a["x"], a["m"], a["c"], a["o"])
    assert refusal(call, a) == want
    assert np.all(out == 7.0)


# ---- whitening -------------------------------------------------------------------------


def whiten_fixture(n=61, d=9, k=5, fit_rows=300):
    X, mean, C, _ = _transform_data(n, d, k, seed=9)
    s = np.abs(np.random.default_rng(1).standard_normal(k)).astype(F) + F(0.5)
    s[1] = F(1e-11)  # below 1e-10: scaled by the square-root factor alone
    Z = np.random.default_rng(2).standard_normal((n, k)).astype(F)
    return X, mean, C, s, Z, fit_rows


@pytest.mark.parametrize("t", THREADS)
def test_whitening_pair_equals_the_reference_bits(threads, t):
    threads(t)
    X, mean, C, s, Z, fit_rows = whiten_fixture()
    n, d = X.shape
    k = C.shape[0]
    out = np.full((n, k), 7.0, F)
    assert dm.pca_whiten_transform(X.ctypes.data, mean.ctypes.data, C.ctypes.data, s.ctypes.data, out.ctypes.data,
                                   [n, d, k, fit_rows]) == 0
    W = ref.whiten_components(C, s, fit_rows, inverse=False)
    assert np.array_equal(bits(out), bits(ref.pca_transform(X, mean, W)))
    back = np.full((n, d), 7.0, F)
    assert dm.pca_whiten_inverse_transform(Z.ctypes.data, C.ctypes.data, s.ctypes.data, mean.ctypes.data,
                                           back.ctypes.data, [n, d, k, fit_rows]) == 0
    Wi = ref.whiten_components(C, s, fit_rows, inverse=True)
    assert np.array_equal(bits(back), bits(ref.inverse_transform(Z, Wi, mean)))


SHAPE = "PCA whitening requires positive rows/components, features>=2 and fit_rows>=2"
INT32 = "PCA whitening dimensions exceed Int32"
CELLS = "PCA whitening matrix cell count exceeds Int32"
ALIGN = "PCA whitening requires positive aligned FP32 pointers"
OVERLAP = "PCA whitening output must not overlap any input"
FINITE = "PCA whitening requires finite inputs and outputs"


class Whiten:
    """One arena holding every buffer of a 4 x 3 (2 components) whitening call."""

    def __init__(self):
        self.arena = np.zeros(256, F)
        base = self.arena.ctypes.data
        rng = np.random.default_rng(0)
        self.arena[:] = rng.standard_normal(256).astype(F)
        self.arena[60:62] = [2.0, 1.0]  # singular values
        self.addr = {"x": base, "mean": base + 4 * 40, "comp": base + 4 * 50, "sv": base + 4 * 60,
                     "out": base + 4 * 100}
        self.params = [4, 3, 2, 10]

    def call(self, inverse=False, **changes):
        a = dict(self.addr)
        a.update({k: v for k, v in changes.items() if k != "params"})
        p = changes.get("params", self.params)
        if inverse:
            return dm.pca_whiten_inverse_transform(a["x"], a["comp"], a["sv"], a["mean"], a["out"], p)
        return dm.pca_whiten_transform(a["x"], a["mean"], a["comp"], a["sv"], a["out"], p)


@pytest.mark.parametrize("changes,want", [
    ({"params": [4, 3, 2]}, "PCA whitening params require rows, features, components, fit_rows"),
    ({"params": [4, 1, 1, 10]}, SHAPE), ({"params": [4, 3, 4, 10]}, SHAPE), ({"params": [4, 3, 2, 1]}, SHAPE),
    ({"params": [0, 3, 2, 10]}, SHAPE), ({"params": [4, 3, 0, 10]}, SHAPE),
    ({"params": [2 ** 31, 3, 2, 10]}, INT32), ({"params": [4, 3, 2, 2 ** 31]}, INT32),
    ({"params": [2 ** 31 - 1, 2, 2, 10]}, CELLS), ({"params": [2 ** 30, 2, 2, 10]}, CELLS),
    ({"params": [4, True, 2, 10]}, BOOL_TEXT),
    ({"mean": 0}, ALIGN), ({"x": -4}, ALIGN), ({"comp": "offset+2"}, ALIGN), ({"out": "offset+2"}, ALIGN),
    ({"out": "x+8"}, OVERLAP), ({"out": "sv+4"}, OVERLAP), ({"out": "mean-8"}, OVERLAP),
])
def test_whitening_guards(changes, want):
    w = Whiten()
    for key, v in list(changes.items()):
        if isinstance(v, str):
            name, off = v.replace("+", " +").replace("-", " -").split()
            src = key if name == "offset" else name
            changes[key] = w.addr[src] + int(off)
    before = w.arena.copy()
    assert refusal(lambda: w.call(**changes)) == want
    assert np.array_equal(bits(w.arena), bits(before))


def test_whitening_cell_count_edge_passes():
    # 1073741823 rows of 2 features pass both Int32 tests; the call then fails on memory
    # checks only because the addresses are misaligned on purpose.
    w = Whiten()
    assert refusal(lambda: w.call(params=[1073741823, 2, 2, 10], mean=w.addr["mean"] + 2)) == ALIGN


@pytest.mark.parametrize("inverse", [False, True])
def test_whitening_touching_ranges_are_accepted(inverse):
    w = Whiten()
    width = 2 if not inverse else 3
    # out ends exactly where the mean begins (4 rows x width floats before it)
    out = w.addr["mean"] - 4 * 4 * width
    w.arena[: (out - w.addr["x"]) // 4] = np.random.default_rng(3).standard_normal((out - w.addr["x"]) // 4)
    assert w.call(inverse=inverse, x=w.addr["out"], out=out) == 0


@pytest.mark.parametrize("where,pattern", [
    ("x", 0x7F800001), ("x", 0xFFC00123), ("x", 0x7F800000), ("mean", 0xFF800000), ("comp", 0x7FFFFFFF),
    ("sv", 0x7FC00000),
])
def test_whitening_non_finite_inputs_are_refused_before_writing(where, pattern):
    w = Whiten()
    w.arena[(w.addr[where] - w.addr["x"]) // 4 + 1] = from_bits(np.uint32(pattern))
    before = w.arena.copy()
    assert refusal(w.call) == FINITE
    assert np.array_equal(bits(w.arena), bits(before))


def test_whitening_singular_values():
    w = Whiten()
    w.arena[61] = -0.0
    assert w.call() == 0
    w.arena[61] = -1e-30
    before = w.arena.copy()
    assert refusal(w.call) == "PCA whitening singular values must be nonnegative"
    assert np.array_equal(bits(w.arena), bits(before))


def test_whitening_overflowing_output_is_refused_after_writing():
    w = Whiten()
    w.arena[0:12] = F(3e38)
    w.arena[50:56] = F(3e38)
    w.arena[40:43] = 0
    w.arena[100:108] = 7.0
    assert refusal(w.call) == FINITE
    assert np.isinf(w.arena[100:108]).any()
