"""HDBSCAN prediction through deruzo_density and deruzo_densitypred: prediction data,
approximate prediction and membership vectors against float64 re-implementations, on
hand-built condensed trees and after a fit; refusals by name; both modules give the same
bits for every worker count."""
import numpy as np
import pytest

import deruzo_density as dd
import deruzo_densitypred as dp
import hdbscan_predict_reference as ref
from hdbscan_reference import hdbscan as ref_hdbscan
from testutil import addr as A, assert_arity_messages, refusal as raises, results_per_worker_count

F, I32 = np.float32, np.int32
FMAX = np.finfo(F).max
NULL_I32 = "deruzo: null int32 buffer address"
NULL_F32 = "deruzo: null float32 buffer address"
MODULES = [dd, dp]


def assert_close(got, want, tol=1e-5):
    want = np.asarray(want, np.float64)
    err = np.abs(np.asarray(got, np.float64) - want)
    assert np.all(err <= tol * (1 + np.abs(want))), err.max()


def core_of(x, k):
    d = np.sqrt(((x[:, None, :].astype(np.float64) - x[None, :, :]) ** 2).sum(-1))
    return np.sort(d, 1)[:, k].astype(F)


class Model:
    """A condensed tree (edges of (parent, child, lambda, size)), its rows and labels, and
    the prediction data deruzo_density derives from them."""

    def __init__(self, x, edges, labels, ilm, core=None):
        self.x = np.ascontiguousarray(x, F)
        self.m, self.d = self.x.shape
        self.parents = np.array([e[0] for e in edges], I32)
        self.children = np.array([e[1] for e in edges], I32)
        self.lambdas = np.array([e[2] for e in edges], F)
        self.sizes = np.array([e[3] for e in edges], I32)
        self.labels = np.array(labels, I32)
        self.ilm = np.array(ilm, I32)
        self.core = core_of(self.x, 2) if core is None else np.asarray(core, F)
        self.n_edges = len(edges)
        self.n_clusters = int(self.parents.max()) - self.m + 1
        self.S = len(ilm)
        self.generate()

    def generate(self):
        self.deaths = np.full(self.n_clusters, -7, F)
        self.selected = np.full(self.S, -7, I32)
        self.exemplars = np.full(self.m, -7, I32)
        self.offsets = np.full(self.S + 1, -7, I32)
        self.iic = np.full(self.n_edges + 1, -7, I32)
        self.n_ex = dd.hdbscan_generate_prediction_data(self.gen_addrs(), self.gen_params())
        self.exemplars = self.exemplars[:self.n_ex].copy()

    def gen_addrs(self):
        return [A(self.labels), A(self.parents), A(self.children), A(self.lambdas), A(self.sizes), A(self.ilm),
                A(self.deaths), A(self.selected), A(self.exemplars), A(self.offsets), A(self.iic)]

    def gen_params(self):
        return [self.m, self.n_edges, self.n_clusters, self.S]

    def pd(self):
        return dict(deaths=self.deaths.astype(np.float64), exemplars=self.exemplars, offsets=self.offsets,
                    selected=self.selected, iic=self.iic)

    def predict(self, mod, q, ms):
        lab, prob = np.full(len(q), -7, I32), np.full(len(q), -7, F)
        addrs = [A(self.x), A(self.core), A(self.labels), A(self.lambdas), A(self.deaths), A(self.selected),
                 A(self.iic), A(q), A(lab), A(prob)]
        assert mod.hdbscan_approximate_predict(addrs, [self.m, self.d, self.n_edges, self.n_clusters, self.S,
                                                       len(q), ms]) == len(q)
        return lab, prob

    def mv_args(self, q, ms, out):
        return ([A(self.x), A(self.core), A(self.labels), A(self.parents), A(self.lambdas), A(self.deaths),
                 A(self.selected), A(self.iic), A(self.exemplars), A(self.offsets), A(q), A(out)],
                [self.m, self.d, self.n_edges, self.n_clusters, self.S, self.n_ex, len(q), ms])

    def membership(self, mod, q, ms):
        out = np.full((len(q), self.S), -7, F)
        assert mod.hdbscan_membership_vector(*self.mv_args(q, ms, out)) == len(q)
        return out

    def all_args(self, row0, count, out):
        return ([A(self.x), A(self.parents), A(self.lambdas), A(self.deaths), A(self.selected), A(self.iic),
                 A(self.exemplars), A(self.offsets), A(out)],
                [self.m, self.d, self.n_edges, self.n_clusters, self.S, self.n_ex, row0, count])

    def all_points(self, mod, row0=0, count=None):
        count = self.m - row0 if count is None else count
        out = np.full((count, self.S), -7, F)
        assert mod.hdbscan_all_points_membership_vectors(*self.all_args(row0, count, out)) == count
        return out


def two_blobs():
    rng = np.random.default_rng(1)
    x = np.vstack([rng.normal(0, 0.3, (5, 2)), rng.normal((5, 0), 0.3, (5, 2)), [[2.5, 4.0], [-3.0, -3.0]]])
    edges = [(12, 10, 0.05, 1), (12, 11, 0.06, 1), (12, 13, 0.1, 5), (12, 14, 0.1, 5)]
    edges += [(13, r, lam, 1) for r, lam in zip(range(5), (0.8, 1.1, 1.5, 1.5, 0.9))]
    edges += [(14, r, lam, 1) for r, lam in zip(range(5, 10), (1.2, 0.7, 2.0, 1.3, 0.95))]
    return Model(x, edges, [0] * 5 + [1] * 5 + [-1, -1], [1, 2])


def nested():
    rng = np.random.default_rng(2)
    x = np.vstack([rng.normal(0, 0.2, (4, 3)), rng.normal((1.5, 0, 0), 0.2, (4, 3)),
                   rng.normal((0, 6, 0), 0.4, (4, 3)), [[0.7, 2, 0], [0.8, -2, 1], [4, 4, 4], [-4, 3, -2]]])
    edges = [(16, 17, 0.1, 10), (16, 18, 0.1, 4), (16, 14, 0.05, 1), (16, 15, 0.04, 1), (17, 12, 0.2, 1),
             (17, 13, 0.25, 1), (17, 19, 0.3, 4), (17, 20, 0.3, 4)]
    edges += [(19, r, lam, 1) for r, lam in zip(range(4), (1.0, 2.5, 1.7, 2.5))]
    edges += [(20, r, lam, 1) for r, lam in zip(range(4, 8), (3.0, 1.1, 0.9, 1.4))]
    edges += [(18, r, lam, 1) for r, lam in zip(range(8, 12), (0.6, 0.75, 0.5, 0.4))]
    return Model(x, edges, [1] * 4 + [2] * 4 + [0] * 4 + [-1] * 4, [2, 3, 4])


def selected_root():
    rng = np.random.default_rng(3)
    x = rng.normal(0, 1.0, (8, 2))
    edges = [(8, r, lam, 1) for r, lam in enumerate((0.5, 0.9, 1.3, 0.7, 1.3, 0.2, 1.0, 0.8))]
    return Model(x, edges, [0] * 8, [0])


TREES = {"two_blobs": two_blobs, "nested": nested, "selected_root": selected_root}


def queries(model, seed, n=40):
    rng = np.random.default_rng(seed)
    lo, hi = model.x.min(0) - 2, model.x.max(0) + 2
    return np.vstack([rng.uniform(lo, hi, (n, model.d)),
                      model.x[:6] + rng.normal(0, 0.05, (6, model.d))]).astype(F)


@pytest.mark.parametrize("make", TREES.values(), ids=TREES.keys())
def test_prediction_data_matches_reference(make):
    m = make()
    r = ref.prediction_data(m.parents, m.children, m.lambdas, m.sizes, m.labels, m.ilm, m.m, m.n_clusters, m.S)
    assert m.n_ex == len(r["exemplars"])
    np.testing.assert_array_equal(m.deaths, r["deaths"].astype(F))
    for name, got in (("exemplars", m.exemplars), ("offsets", m.offsets), ("selected", m.selected),
                      ("iic", m.iic)):
        np.testing.assert_array_equal(got, r[name], err_msg=name)


@pytest.mark.parametrize("make", TREES.values(), ids=TREES.keys())
@pytest.mark.parametrize("ms", [2, 3])
def test_approximate_predict_and_memberships_match_reference(make, ms):
    m = make()
    q = queries(m, seed=ms)
    want = ref.approximate_predict(m.x, m.core.astype(np.float64), m.labels, m.lambdas.astype(np.float64),
                                   m.deaths.astype(np.float64), m.selected, m.iic, q, ms)
    lab, prob = m.predict(dd, q, ms)
    np.testing.assert_array_equal(lab, [w[0] for w in want])
    assert_close(prob, [w[1] for w in want])
    mv = m.membership(dd, q, ms)
    rmv = ref.membership(0, q, m.x, m.parents, m.lambdas.astype(np.float64), m.pd(), m.m,
                         nearest=[w[2] for w in want], plam=[w[3] for w in want])
    assert_close(mv, rmv)
    ap = m.all_points(dd)
    rap = ref.membership(1, m.x, m.x, m.parents, m.lambdas.astype(np.float64), m.pd(), m.m)
    assert_close(ap, rap)
    # The inference module answers with the same bits.
    for got, again in ((lab, m.predict(dp, q, ms)[0]), (prob, m.predict(dp, q, ms)[1]), (mv, m.membership(dp, q, ms)),
                       (ap, m.all_points(dp))):
        assert got.tobytes() == again.tobytes()


# The module's distances come from the expanded form |a|^2 + |b|^2 - 2ab in float32, whose
# cancellation on rows of norm ~10 costs about 1e-4 relative on short distances.
E2E_TOL = 3e-4


def test_fit_then_predict_against_reference():
    rng = np.random.default_rng(5)
    centres = np.array([[0, 0], [8, 0], [0, 8]], float)
    x = (centres[rng.integers(0, 3, 240)] + rng.standard_normal((240, 2))).astype(F)
    n, d, ms, mcs = 240, 2, 5, 15
    labels, core = np.full(n, -7, I32), np.full(n, -7, F)
    info = np.full(5, -7, I32)
    par, chi, lam, siz = (np.full(2 * n, -7, t) for t in (I32, I32, F, I32))
    inv = np.full(n, -7, I32)
    dd.hdbscan_fit([A(x), A(labels), A(core), A(info), A(par), A(chi), A(lam), A(siz), A(inv)],
                   [n, d, ms, mcs, 0, 1.0, 0, 0, 0.0, 1])
    want = ref_hdbscan(x, ms, mcs)
    np.testing.assert_array_equal(labels, want["labels"])
    ne, S = int(info[4]), int(info[0])
    edges = list(zip(par[:ne], chi[:ne], lam[:ne], siz[:ne]))
    m = Model(x, edges, labels, inv[:S], core=core)
    rtree = want["tree"]
    r = ref.prediction_data([e[0] for e in rtree], [e[1] for e in rtree], [e[2] for e in rtree],
                            [e[3] for e in rtree], want["labels"], want["inverse_label_map"], n, want["n_clusters"],
                            S)
    np.testing.assert_array_equal(m.exemplars, r["exemplars"])
    np.testing.assert_array_equal(m.selected, r["selected"])
    q = (centres[rng.integers(0, 3, 60)] + 1.5 * rng.standard_normal((60, 2))).astype(F)
    wp = ref.approximate_predict(x, core.astype(np.float64), labels, m.lambdas.astype(np.float64),
                                 m.deaths.astype(np.float64), m.selected, m.iic, q, ms)
    lab, prob = m.predict(dp, q, ms)
    np.testing.assert_array_equal(lab, [w[0] for w in wp])
    assert_close(prob, [w[1] for w in wp], E2E_TOL)
    mv = m.membership(dp, q, ms)
    rmv = ref.membership(0, q, x, m.parents, m.lambdas.astype(np.float64), m.pd(), n,
                         nearest=[w[2] for w in wp], plam=[w[3] for w in wp])
    assert_close(mv, rmv, E2E_TOL)
    ap = m.all_points(dp)
    rap = ref.membership(1, x, x, m.parents, m.lambdas.astype(np.float64), m.pd(), n)
    assert_close(ap, rap, E2E_TOL)


def test_probes_names_and_arity():
    names = [k for k, v in vars(dp).items() if callable(v)]
    assert names == ["hdbscan_infer_host_numeric_mode", "hdbscan_infer_host_vendor", "hdbscan_infer_host_column",
                     "hdbscan_infer_host_sabotage", "hdbscan_vendor", "hdbscan_numeric_mode",
                     "hdbscan_approximate_predict", "hdbscan_membership_vector",
                     "hdbscan_all_points_membership_vectors"]
    assert dp.hdbscan_infer_host_numeric_mode() == dp.hdbscan_numeric_mode() == 1
    assert dp.hdbscan_infer_host_vendor() == dp.hdbscan_infer_host_column() == dp.hdbscan_vendor() == "cpu"
    assert dp.hdbscan_infer_host_sabotage() is False
    assert_arity_messages(dp.hdbscan_infer_host_sabotage, 0)
    for mod in MODULES:
        for name in ("hdbscan_approximate_predict", "hdbscan_membership_vector",
                     "hdbscan_all_points_membership_vectors"):
            assert_arity_messages(getattr(mod, name), 2)
    assert_arity_messages(dd.hdbscan_generate_prediction_data, 2)


def _set(attr, index, value):
    def change(m):
        getattr(m, attr)[index] = value
    return change


# Counts no caller buffer can have, put into one params slot: refused before any copy
# allocates for them.
HUGE = (2**61 + 1, 2**62, 2**63 - 1)


def _huge_counts(entry, slots, with_model=True):
    def case(i, v):
        if with_model:
            return lambda m, a, p: (a, p[:i] + [v] + p[i + 1:])
        return lambda a, p: (a, p[:i] + [v] + p[i + 1:])
    return [(f"slot{i}={v}", case(i, v), entry + ": size product overflows int64") for i in slots for v in HUGE]


GEN = "hdbscan.generate_prediction_data: "
GEN_CASES = [
    ("addrs", lambda a, p: (a[:10], p), "hdbscan_generate_prediction_data: addrs must contain 11 addresses, got 10"),
    ("params", lambda a, p: (a, p[:3]), "hdbscan_generate_prediction_data: params must contain 4 values "
                                        "(n_leaves, n_edges, n_clusters, n_selected), got 3"),
    ("shape", lambda a, p: (a, [1] + p[1:]), "hdbscan_generate_prediction_data: shape refused by name "
                                             "(n_leaves=1, n_edges=14, n_clusters=3, n_selected=2)"),
    ("null_in", lambda a, p: (a[:3] + [0] + a[4:], p), NULL_F32),
    ("null_out", lambda a, p: (a[:7] + [0] + a[8:], p), NULL_I32),
    ("parent", _set("parents", 0, 15), GEN + "parent 15 at edge 0 is outside the condensed cluster ids; refused by name"),
    ("label", _set("labels", 2, 2), GEN + "exemplar label 2 is outside [0, 2]; refused by name"),
    ("no_exemplar", _set("labels", slice(5, 10), 0),
     GEN + "selected cluster 1 has no exemplar, and their transform at prediction_data.cu:228-234 would read past "
     "exemplar_labels; refused by name"),
    ("child", _set("children", 4, 15), GEN + "child 15 is outside [0, n_edges]; refused by name"),
] + _huge_counts("hdbscan_generate_prediction_data", (0, 1, 2, 3), with_model=False)


@pytest.mark.parametrize("change,msg", [c[1:] for c in GEN_CASES], ids=[c[0] for c in GEN_CASES])
def test_generate_refusals_write_nothing(change, msg):
    m = two_blobs()
    m.deaths[:], m.selected[:], m.offsets[:], m.iic[:] = -7, -7, -7, -7
    m.exemplars = np.full(m.m, -7, I32)
    a, p = m.gen_addrs(), m.gen_params()
    if change.__code__.co_argcount == 2:
        a, p = change(a, p)
    else:
        change(m)
    assert raises(dd.hdbscan_generate_prediction_data, a, p) == msg
    assert all((b == -7).all() for b in (m.deaths, m.selected, m.exemplars, m.offsets, m.iic))


def test_generate_without_exemplars_or_selection():
    m = two_blobs()
    m.labels[:] = -1
    m.ilm = np.zeros(0, I32)
    m.S = 0
    m.generate()
    assert m.n_ex == 0 and m.offsets.tolist() == [0] and (m.iic == -1).all()
    np.testing.assert_array_equal(m.deaths, np.array([0.1, 1.5, 2.0], F))


AP = "hdbscan.approximate_predict: "
AP_CASES = [
    ("addrs", lambda m, a, p: (a[:9], p), "hdbscan_approximate_predict: addrs must contain 10 addresses, got 9"),
    ("params", lambda m, a, p: (a, p[:6]), "hdbscan_approximate_predict: params must contain 7 values "
                                           "(m, d, n_edges, n_clusters, n_selected, nq, min_samples), got 6"),
    ("shape", lambda m, a, p: (a, [1] + p[1:]), "hdbscan_approximate_predict: shape refused by name "
                                                "(m=1, d=2, n_edges=14, n_clusters=3, n_selected=2, nq=3)"),
    ("null_in", lambda m, a, p: (a[:6] + [0] + a[7:], p), NULL_I32),
    ("null_out", lambda m, a, p: (a[:9] + [0], p), NULL_F32),
    ("nonfinite", lambda m, a, p: m.q.__setitem__((1, 1), np.inf) or (a, p),
     AP + "points_to_predict has a NaN or infinite value at row 1, column 1; refused by name (DEVIATION 1607)"),
    ("ms1", lambda m, a, p: (a, p[:6] + [1]), AP + "min_samples=1 refused by name; the prediction neighborhood "
                                                   "(min_samples - 1) * 2 (predict.cuh:161) is empty below 2"),
    ("k_over_m", lambda m, a, p: (a, p[:6] + [8]), AP + "the prediction neighborhood 14 = (min_samples - 1) * 2 "
                                                        "exceeds the 12 training rows; refused by name"),
    ("huge_ms", lambda m, a, p: (a, p[:6] + [2**62]), AP + f"the prediction neighborhood {(2**62 - 1) * 2} = "
                                                           "(min_samples - 1) * 2 exceeds the 12 training rows; "
                                                           "refused by name"),
    ("label", lambda m, a, p: m.labels.__setitem__(3, 5) or (a, p),
     AP + "label 5 of training row 3 is outside [-1, 2); refused by name"),
    ("selected", lambda m, a, p: m.selected.__setitem__(1, 99) or (a, p),
     AP + "selected cluster 1 is node 99, outside the condensed clusters; refused by name"),
    ("edge", lambda m, a, p: m.iic.__setitem__(14, 40) or (a, p),
     AP + "index_into_children[14] = 40 is outside the edges; refused by name"),
] + _huge_counts("hdbscan_approximate_predict", (0, 1, 2, 3, 4, 5))


@pytest.mark.parametrize("mod", MODULES, ids=["density", "densitypred"])
@pytest.mark.parametrize("change,msg", [c[1:] for c in AP_CASES], ids=[c[0] for c in AP_CASES])
def test_approximate_predict_refusals_write_nothing(mod, change, msg):
    m = two_blobs()
    m.q = m.x[:3].copy()
    lab, prob = np.full(3, -7, I32), np.full(3, -7, F)
    a = [A(m.x), A(m.core), A(m.labels), A(m.lambdas), A(m.deaths), A(m.selected), A(m.iic), A(m.q), A(lab),
         A(prob)]
    a, p = change(m, a, [m.m, m.d, m.n_edges, m.n_clusters, m.S, 3, 2])
    assert raises(mod.hdbscan_approximate_predict, a, p) == msg
    assert (lab == -7).all() and (prob == -7).all()


def test_neighbourhood_equal_to_m_is_accepted():
    m = two_blobs()
    lab, _ = m.predict(dp, m.x[:2].copy(), 7)
    assert lab.tolist() == [0, 0]


MV = "hdbscan.membership_vector: "
SOFT_CASES = [
    ("shape", lambda m, a, p: (a, [1] + p[1:]), "hdbscan_membership_vector: shape refused by name "
                                                "(1, 2, 14, 3, 2, 3, 3)"),
    ("params", lambda m, a, p: (a, p[:7]), "hdbscan_membership_vector: params must contain 8 values (m, d, n_edges, "
                                           "n_clusters, n_selected, n_exemplars, nq, min_samples), got 7"),
    ("addrs", lambda m, a, p: (a[:11], p), "hdbscan_membership_vector: addrs must contain 12 addresses, got 11"),
    ("null_out", lambda m, a, p: (a[:11] + [0], p), NULL_F32),
    ("tree", lambda m, a, p: (a, p[:2] + [13] + p[3:]),
     MV + "the condensed tree does not have one edge per point and per non-root cluster (n_leaves=12, n_edges=13, "
     "n_clusters=3, n_rows=12); refused by name"),
    ("counts", lambda m, a, p: (a, p[:5] + [1] + p[6:]),
     MV + "the prediction data has 2 selected clusters and 1 exemplars; refused by name"),
    ("span", lambda m, a, p: m.offsets.__setitem__(2, 2) or (a, p),
     MV + "exemplar_label_offsets does not span the exemplars; refused by name"),
    ("empty_cluster", lambda m, a, p: m.offsets.__setitem__(1, 0) or (a, p),
     MV + "selected cluster 0 has no exemplar; refused by name"),
    ("selected", lambda m, a, p: m.selected.__setitem__(1, 11) or (a, p),
     MV + "selected cluster 1 is node 11, outside the condensed clusters; refused by name"),
    ("exemplar", lambda m, a, p: m.exemplars.__setitem__(0, 12) or (a, p),
     MV + "exemplar 0 is row 12, outside the training rows; refused by name"),
    ("parent", lambda m, a, p: m.parents.__setitem__(3, 15) or (a, p),
     MV + "parent 15 at edge 3 is outside the condensed clusters; refused by name"),
    ("lambda", lambda m, a, p: m.lambdas.__setitem__(4, np.nan) or (a, p),
     MV + "condensed lambda 4 is not finite; refused by name (DEVIATION 1607)"),
    ("death", lambda m, a, p: m.deaths.__setitem__(1, np.inf) or (a, p),
     MV + "death 1 is not finite; refused by name (DEVIATION 1607)"),
    ("child_index", lambda m, a, p: m.iic.__setitem__(0, -1) or (a, p),
     MV + "index_into_children[0] = -1 is outside the edges; refused by name"),
    ("walk", lambda m, a, p: m.parents.__setitem__(2, 14) or (a, p),
     MV + "cluster 13 has parent 14, not a smaller id, so the merge height walk would not reach the root; "
     "refused by name"),
    ("ms1", lambda m, a, p: (a, p[:7] + [1]), AP + "min_samples=1 refused by name; the prediction neighborhood "
                                                   "(min_samples - 1) * 2 (predict.cuh:161) is empty below 2"),
] + _huge_counts("hdbscan_membership_vector", (0, 1, 2, 3, 4, 5, 6))


@pytest.mark.parametrize("mod", MODULES, ids=["density", "densitypred"])
@pytest.mark.parametrize("change,msg", [c[1:] for c in SOFT_CASES], ids=[c[0] for c in SOFT_CASES])
def test_membership_refusals_write_nothing(mod, change, msg):
    m = two_blobs()
    q = m.x[:3].copy()
    out = np.full((3, m.S), -7, F)
    a, p = m.mv_args(q, 2, out)
    a, p = change(m, a, p)
    assert raises(mod.hdbscan_membership_vector, a, p) == msg
    assert (out == -7).all()


AL = "hdbscan_all_points_membership_vectors: "
ALL_CASES = [
    (0, 13, AL + "rows 0 + 13 exceed m=12; refused by name"),
    (-1, 3, AL + "rows -1 + 3 exceed m=12; refused by name"),
    (2**62, 2**62, AL + f"rows {2**62} + {2**62} exceed m=12; refused by name"),
    (0, 0, AL + "shape refused by name (12, 2, 14, 3, 2, 3, 0)"),
]


@pytest.mark.parametrize("row0,count,msg", ALL_CASES)
def test_all_points_window_refusals(row0, count, msg):
    m = two_blobs()
    out = np.full((3, m.S), -7, F)
    assert raises(dp.hdbscan_all_points_membership_vectors, *m.all_args(row0, count, out)) == msg
    assert (out == -7).all()


@pytest.mark.parametrize("mod", MODULES, ids=["density", "densitypred"])
@pytest.mark.parametrize("change,msg", [c[1:] for c in _huge_counts(AL[:-2], (0, 1, 2, 3, 4, 5))],
                         ids=[c[0] for c in _huge_counts(AL[:-2], (0, 1, 2, 3, 4, 5))])
def test_all_points_huge_counts_write_nothing(mod, change, msg):
    m = two_blobs()
    out = np.full((3, m.S), -7, F)
    assert raises(mod.hdbscan_all_points_membership_vectors, *change(m, *m.all_args(0, 3, out))) == msg
    assert (out == -7).all()


def test_all_points_window_and_soft_names():
    m = two_blobs()
    full = m.all_points(dp)
    assert m.all_points(dp, 9, 3).tobytes() == full[9:].tobytes()
    m.lambdas[4] = np.nan
    out = np.full((1, m.S), -7, F)
    assert raises(dp.hdbscan_all_points_membership_vectors, *m.all_args(0, 1, out)) == (
        "hdbscan.all_points_membership_vectors: condensed lambda 4 is not finite; refused by name (DEVIATION 1607)")


def test_query_without_qualifying_neighbour_gets_zeros():
    m = two_blobs()
    m.core[:] = np.inf
    q = m.x[:2].copy()
    for mod in MODULES:
        lab, prob = m.predict(mod, q, 2)
        assert lab.tolist() == [-1, -1] and prob.tolist() == [0, 0]
        assert (m.membership(mod, q, 2) == 0).all()


def test_worker_counts_give_identical_bits(monkeypatch):
    m = nested()
    q = queries(m, seed=7, n=6000)

    def run():
        return [m.predict(dp, q, 3)[1].tobytes(), m.membership(dd, q, 3).tobytes(), m.all_points(dp).tobytes()]

    results = results_per_worker_count(monkeypatch, run)
    assert results[0] == results[1] == results[2]
