"""deruzo_density: the HDBSCAN fit entry against an independent float64 HDBSCAN."""
import numpy as np
import pytest

import deruzo_density as dd
from hdbscan_reference import hdbscan as ref_hdbscan
from testutil import addr as A, refusal as raises, results_per_worker_count

F, I32 = np.float32, np.int32
NULL_I32 = "deruzo: null int32 buffer address"
NULL_F32 = "deruzo: null float32 buffer address"


def blobs(n, d, k, seed, spread=1.0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, (k, d))
    lab = rng.integers(0, k, n)
    return (centres[lab] + spread * rng.standard_normal((n, d))).astype(F)


class Outputs:
    def __init__(self, n, form=10):
        self.n = n
        self.labels = np.full(n, -7, I32)
        self.core = np.full(n, -7, F)
        self.info = np.full(5, -7, I32)
        self.parents = np.full(2 * n, -7, I32)
        self.children = np.full(2 * n, -7, I32)
        self.lambdas = np.full(2 * n, -7, F)
        self.sizes = np.full(2 * n, -7, I32)
        self.inv = np.full(n, -7, I32)
        self.prob = np.full(n, -7, F)
        self.form = form

    def addrs(self, x):
        a = [A(x), A(self.labels), A(self.core), A(self.info)]
        if self.form >= 9:
            a += [A(self.parents), A(self.children), A(self.lambdas), A(self.sizes), A(self.inv)]
        if self.form in (5, 10):
            a.append(A(self.prob))
        return a

    def untouched(self):
        return all((b == -7).all() for b in (self.labels, self.core, self.info, self.parents, self.children,
                                             self.lambdas, self.sizes, self.inv, self.prob))


def params(n, d, ms=5, mcs=10, cap=0, alpha=1.0, single=0, method=0, eps=0.0, metric=1):
    return [n, d, ms, mcs, cap, alpha, single, method, eps, metric]


def fit(x, form=10, **kw):
    n, d = x.shape
    out = Outputs(n, form)
    r = dd.hdbscan_fit(out.addrs(x), params(n, d, **kw))
    return r, out


def test_registered_names_and_probes():
    names = [k for k, v in vars(dd).items() if callable(v)]
    assert names == ["hdbscan_host_numeric_mode", "hdbscan_host_vendor", "hdbscan_host_column",
                     "hdbscan_host_sabotage", "hdbscan_vendor", "hdbscan_numeric_mode", "hdbscan_fit",
                     "hdbscan_generate_prediction_data", "hdbscan_approximate_predict",
                     "hdbscan_host_predict_sabotage", "hdbscan_membership_vector",
                     "hdbscan_all_points_membership_vectors"]
    assert dd.hdbscan_host_numeric_mode() == dd.hdbscan_numeric_mode() == 1
    assert dd.hdbscan_host_vendor() == dd.hdbscan_vendor() == dd.hdbscan_host_column() == "cpu"
    assert dd.hdbscan_host_sabotage() is False and dd.hdbscan_host_predict_sabotage() is False
    assert raises(dd.hdbscan_fit, []) == "TypeError: <dizu function>() missing 1 required positional argument"


PARAM_SETS = [
    dict(n=300, d=2, k=3, ms=5, mcs=15),
    dict(n=800, d=5, k=4, ms=10, mcs=30, method=1),
    dict(n=1000, d=16, k=5, ms=3, mcs=20, cap=150),
    dict(n=400, d=3, k=1, ms=5, mcs=20, single=1),
    dict(n=600, d=4, k=6, ms=4, mcs=25, eps=3.0),
    dict(n=500, d=2, k=3, ms=6, mcs=40, single=1, eps=50.0),
    dict(n=2000, d=8, k=6, ms=8, mcs=40),
    dict(n=700, d=3, k=4, ms=5, mcs=20, alpha=1.7),
]


@pytest.mark.parametrize("case", PARAM_SETS, ids=lambda c: "-".join(f"{k}{v}" for k, v in c.items()))
def test_fit_against_float64_reference(case):
    case = dict(case)
    n, d, k = case.pop("n"), case.pop("d"), case.pop("k")
    x = blobs(n, d, k, seed=n + d, spread=1.5)
    kw = dict(ms=case.get("ms", 5), mcs=case.get("mcs", 10), cap=case.get("cap", 0), alpha=case.get("alpha", 1.0),
              single=case.get("single", 0), method=case.get("method", 0), eps=case.get("eps", 0.0))
    r, out = fit(x, **kw)
    ref = ref_hdbscan(x, kw["ms"], kw["mcs"], kw["cap"], kw["alpha"], bool(kw["single"]), kw["method"], kw["eps"])
    tree = ref["tree"]
    e = len(tree)
    assert r == out.info[0] == len(ref["inverse_label_map"])
    assert list(out.info) == [r, int(np.sum(out.labels == -1)), out.info[2], ref["n_clusters"], e]
    assert np.array_equal(out.labels, ref["labels"])
    assert out.labels.min() >= -1 and out.labels.max() < max(r, 1)
    assert np.array_equal(out.parents[:e], [t[0] for t in tree]) and (out.parents[e:] == -7).all()
    assert np.array_equal(out.children[:e], [t[1] for t in tree])
    assert np.array_equal(out.sizes[:e], [t[3] for t in tree])
    # the expanded float32 distance (norms minus twice the dot) carries cancellation error
    assert np.allclose(out.lambdas[:e], [t[2] for t in tree], rtol=5e-4)
    assert np.array_equal(out.inv[:r], ref["inverse_label_map"]) and (out.inv[r:] == -7).all()
    assert np.allclose(out.core, ref["core"], rtol=5e-4, atol=1e-4)
    assert np.allclose(out.prob, ref["prob"], atol=1e-3)


@pytest.mark.parametrize("form", [4, 5, 9, 10])
def test_address_forms_write_what_they_name(form):
    x = blobs(200, 3, 2, seed=1)
    r, out = fit(x, form=form, ms=5, mcs=10)
    assert r == out.info[0] and (out.labels >= -1).all() and (out.core >= 0).all()
    assert (out.info[4] == -7) == (form < 9)
    assert ((out.parents == -7).all() and (out.inv == -7).all()) == (form < 9)
    assert (out.prob == -7).all() == (form in (4, 9))


def test_integer_and_float_conversions():
    x = blobs(150, 2, 2, seed=2)
    _, a = fit(x, ms=5, single=1)
    out = Outputs(150)
    assert dd.hdbscan_fit(out.addrs(x), [150, 2, 5.9, 10, 0, 1.0, True, 0, 0.0, 1]) == a.info[0]
    assert np.array_equal(out.labels, a.labels)
    out7 = Outputs(150)
    dd.hdbscan_fit(out7.addrs(x), [150, 2, 5, 10, 0, 1.0, 7, 0, 0.0, 1])
    assert np.array_equal(out7.labels, a.labels)


X5 = np.arange(10, dtype=F).reshape(5, 2)


@pytest.mark.parametrize("addrs_len,params_over,msg", [
    (3, {}, "hdbscan_fit: addrs must contain 4 addresses (x, labels_out, core_dists_out, info_out) or 9 (plus the "
            "condensed tree's parents, children, lambdas, sizes and inverse_label_map), either one followed by "
            "probabilities_out, got 3"),
    (7, {"len": 9}, "hdbscan_fit: addrs must contain 4 addresses (x, labels_out, core_dists_out, info_out) or 9 "
                    "(plus the condensed tree's parents, children, lambdas, sizes and inverse_label_map), either one "
                    "followed by probabilities_out, got 7"),
    (10, {"len": 11}, "hdbscan_fit: params must contain 10 values (n, d, min_samples, min_cluster_size, "
                      "max_cluster_size, alpha, allow_single_cluster, cluster_selection_method, "
                      "cluster_selection_epsilon, metric), got 11"),
    (10, {0: 1}, "hdbscan_fit_host needs n_rows >= 2, got 1"),
    (10, {1: 0}, "hdbscan_fit_host needs n_cols >= 1, got 0"),
    (10, {0: -1, 1: -1}, "hdbscan_fit_host needs n_rows >= 2, got -1"),
    (10, {2: 6, 9: 0}, "hdbscan.fit_hdbscan: min_samples must be at most the number of samples in X "
                       "(min_samples=6, n_rows=5)"),
    (10, {9: 0}, "hdbscan.fit_hdbscan: metric=0 refused by name; Currently only L2 expanded distance is supported "
                 "(their RAFT_EXPECTS, reachability.cuh:109)"),
    (10, {7: 2}, "hdbscan.fit_hdbscan: cluster_selection_method=2 refused by name; their enum has exactly two "
                 "values, EOM=0 and LEAF=1 (hdbscan.hpp:126)"),
    (10, {2: 0}, "hdbscan: min_samples=0 refused by name; it must be at least 1"),
    (10, {5: 1e39}, "hdbscan.build_mr_linkage: alpha refused by name; alpha must be finite and strictly positive"),
    (10, {5: float("nan")}, "hdbscan.build_mr_linkage: alpha refused by name; alpha must be finite and strictly "
                            "positive"),
    (10, {5: 0.0}, "hdbscan.build_mr_linkage: alpha refused by name; alpha must be finite and strictly positive"),
    (10, {3: 1}, "hdbscan.build_condensed_hierarchy: min_cluster_size=1 refused by name; it must be at least 2"),
    (10, {3: 6}, "hdbscan.build_condensed_hierarchy: min_cluster_size=6 > n_rows=5 refused by name; no subtree can "
                 "reach that size"),
    (10, {5: 1e-45}, "hdbscan.build_mr_linkage: 20 of 25 mutual reachability cells are NaN or infinite, first at "
                     "index 1; refused by name (DEVIATION 1607, IDENTITY_PATHS row 39). A computed NaN's payload is "
                     "the vendor's and this array is a recorded card stage. Note that lambda = FLT_MAX at delta == "
                     "0 is THEIR rule (condense.cuh:149) and is finite, so it is not what this refusal is about"),
])
def test_refusals_write_nothing(addrs_len, params_over, msg):
    out = Outputs(5)
    addrs = out.addrs(X5)[:addrs_len] if addrs_len <= 10 else out.addrs(X5) + [0]
    while len(addrs) < addrs_len:
        addrs.append(A(out.prob))
    p = params(5, 2, ms=2, mcs=2)
    for key, v in params_over.items():
        if key != "len":
            p[key] = v
    if "len" in params_over:
        p = (p + [0])[:params_over["len"]]
    assert raises(dd.hdbscan_fit, addrs, p) == msg
    assert out.untouched()


def test_null_addresses_and_copy():
    out = Outputs(5)
    good = out.addrs(X5)
    for slot, msg in [(1, NULL_I32), (2, NULL_F32), (3, NULL_I32), (0, NULL_F32), (9, NULL_F32), (4, NULL_I32),
                      (6, NULL_F32), (8, NULL_I32)]:
        a = list(good)
        a[slot] = 0
        assert raises(dd.hdbscan_fit, a, params(5, 2, ms=2, mcs=2)) == msg, slot
    # n * d past int64, and n whose outputs (or n * d float32 values) no buffer can hold.
    for n, d in [(2 ** 40, 2 ** 40), (2 ** 61 + 1, 3), (2 ** 61 + 1, 1), (2 ** 62, 1)]:
        assert raises(dd.hdbscan_fit, good, params(n, d)) == "hdbscan_fit: size product overflows int64", (n, d)
    assert out.untouched()


def test_no_selected_cluster():
    x = blobs(60, 2, 1, seed=3)
    r, out = fit(x, ms=3, mcs=60)
    assert r == 0 and (out.labels == -1).all() and out.info[1] == 60 and (out.prob == 0).all()


def test_worker_counts_give_identical_bits(monkeypatch):
    x = blobs(1500, 6, 5, seed=9)

    def run():
        _, out = fit(x, ms=6, mcs=30)
        return [b.tobytes() for b in (out.labels, out.core, out.info, out.parents, out.children, out.lambdas,
                                      out.sizes, out.inv, out.prob)]

    results = results_per_worker_count(monkeypatch, run)
    assert results[0] == results[1] == results[2]
