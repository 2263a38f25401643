import numpy as np
import pytest

import deruzo_base as db
from knn_reference import THREADS, F, U, bits, flush, knn, threads  # noqa: F401 (threads: fixture)

I32 = np.int32
SHAPE = "precomputed neighbors: invalid shape"


# --- plain reference of the prediction kernels ----------------------------------------------

def ref_weights(dist):
    dist = np.asarray(dist, F)
    w = np.zeros_like(dist)
    with np.errstate(all="ignore"):
        for q in range(dist.shape[0]):
            d = flush(dist[q])
            row = np.where(d == 0, F(1) / d, flush(F(1) / d)).astype(F)
            if np.any(np.isinf(row)):
                assert not np.any(row == -np.inf)
                row = np.where(row == np.inf, F(1), F(0)).astype(F)
            w[q] = row
    return w


def ref_probs(nbrs, class_idx, n_classes, weights=None):
    nq, k = nbrs.shape
    table = np.zeros((nq, n_classes), F)
    with np.errstate(all="ignore"):
        w = flush(F(1) / F(k))
        for q in range(nq):
            for j in range(k):
                c = class_idx[nbrs[q, j]]
                add = w if weights is None else flush(weights[q, j])
                table[q, c] = flush(add + table[q, c])
            if weights is not None:
                total = F(0)
                for c in range(n_classes):
                    total = flush(total + flush(table[q, c]))
                table[q] = flush(flush(table[q]) / total)
    return table


def ref_vote(table, classes):
    out = []
    for row in table:
        best, mx = -1, F(-1)
        for c, p in enumerate(row):
            if p > mx:
                best = c
            mx = max(p, mx) if not np.isnan(p) else mx
        out.append(classes[best])
    return np.array(out, I32)


def ref_regress(nbrs, targets, weights=None):
    nq, k = nbrs.shape
    out = np.zeros(nq, F)
    with np.errstate(all="ignore"):
        for q in range(nq):
            if weights is None:
                s = F(0)
                for j in range(k):
                    s = flush(s + flush(targets[nbrs[q, j]]))
                out[q] = flush(s / F(k))
            else:
                num, den = F(0), F(0)
                for j in range(k):
                    t = flush(weights[q, j])
                    y = flush(targets[nbrs[q, j]])
                    num = flush(num + flush(t * y))
                    den = flush(den + t)
                out[q] = flush(num / den)
    return out


def ref_classify(nbrs, labels_cols, proba, weights):
    preds, probas, classes = [], [], []
    for labels in labels_cols:
        cls = np.unique(labels).astype(I32)
        idx = np.searchsorted(cls, labels)
        table = ref_probs(nbrs, idx, len(cls), weights)
        classes.append(cls)
        probas.append(table.ravel())
        preds.append(ref_vote(table, cls))
    return np.stack(preds, axis=1), np.concatenate(probas), np.concatenate(classes)


# --- fixtures and callers -------------------------------------------------------------------

def data(seed=1, n_index=23, nq=17, d=5):
    rng = np.random.default_rng(seed)
    ref = np.round(rng.standard_normal((n_index, d)) * 2).astype(F)
    qry = np.round(rng.standard_normal((nq, d)) * 2).astype(F)
    qry[0] = ref[4]  # a zero distance
    qry[1] = ref[6]
    ref[9] = ref[6]  # two zero distances for one query
    labels = np.stack([rng.integers(0, 2, n_index), rng.integers(7, 10, n_index)], axis=0).astype(I32)
    targets = rng.standard_normal((2, n_index)).astype(F)
    return ref, qry, labels, targets


class Out:
    def __init__(self, nq, n_outputs, total_classes):
        self.pred = np.full((nq, n_outputs), -5, I32)
        self.proba = np.full(nq * total_classes, 3.5, F)
        self.classes = np.full(total_classes, -9, I32)
        self.result = np.full((nq, n_outputs), 4.25, F)

    def untouched(self):
        return (np.all(self.pred == -5) and np.all(self.proba == F(3.5)) and np.all(self.classes == -9)
                and np.all(self.result == F(4.25)))


def classify(ref, qry, labels, k, proba, dist_params, out, counts=None, params=None, addr=None):
    n_outputs = labels.shape[0]
    if counts is None:
        counts = [len(np.unique(l)) for l in labels]
    if params is None:
        params = [ref.shape[0], qry.shape[0], ref.shape[1], k, None, n_outputs, proba] + counts
    a = dict(ref=ref.ctypes.data, qry=qry.ctypes.data, labels=labels.ctypes.data, pred=out.pred.ctypes.data,
             proba=out.proba.ctypes.data, classes=out.classes.ctypes.data)
    a.update(addr or {})
    return db.knn_classify(a["ref"], a["qry"], a["labels"], a["pred"], a["proba"], a["classes"], params,
                           dist_params)


def classify_nb(dist, nbrs, labels, n_index, proba, dist_params, out, counts=None, params=None, addr=None):
    nq, k = nbrs.shape
    n_outputs = labels.shape[0]
    if counts is None:
        counts = [len(np.unique(l)) for l in labels]
    if params is None:
        params = [n_index, nq, None, k, None, n_outputs, proba] + counts
    a = dict(dist=dist.ctypes.data, nbrs=nbrs.ctypes.data, labels=labels.ctypes.data, pred=out.pred.ctypes.data,
             proba=out.proba.ctypes.data, classes=out.classes.ctypes.data)
    a.update(addr or {})
    return db.knn_classify_neighbors(a["dist"], a["nbrs"], a["labels"], a["pred"], a["proba"], a["classes"],
                                     params, dist_params)


def regress(ref, qry, targets, k, dist_params, out, params=None, addr=None):
    if params is None:
        params = [ref.shape[0], qry.shape[0], ref.shape[1], k, None, targets.shape[0]]
    a = dict(ref=ref.ctypes.data, qry=qry.ctypes.data, t=targets.ctypes.data, r=out.result.ctypes.data)
    a.update(addr or {})
    return db.knn_regress(a["ref"], a["qry"], a["t"], a["r"], params, dist_params)


def regress_nb(dist, nbrs, targets, n_index, dist_params, out, params=None, addr=None):
    nq, k = nbrs.shape
    if params is None:
        params = [n_index, nq, None, k, None, targets.shape[0]]
    a = dict(dist=dist.ctypes.data, nbrs=nbrs.ctypes.data, t=targets.ctypes.data, r=out.result.ctypes.data)
    a.update(addr or {})
    return db.knn_regress_neighbors(a["dist"], a["nbrs"], a["t"], a["r"], params, dist_params)


# --- results against the reference ----------------------------------------------------------

SEARCH_CASES = [  # metric, weights, effective code of the search
    (0, 0, 0), (-1, 0, 0), (-1, 1, 1), (0, 1, 0), (3, 1, 3), (7, 0, 7), (9, 1, 9),
]


@pytest.mark.parametrize("metric,weights,code", SEARCH_CASES)
@pytest.mark.parametrize("proba", [0, 1])
@pytest.mark.parametrize("k", [1, 4, 23])
def test_classify_matches_the_reference(metric, weights, code, proba, k, threads):
    ref, qry, labels, _ = data()
    dist, nbrs = knn(code, qry, ref, k, F(1.5))
    want_pred, want_proba, want_classes = ref_classify(nbrs, labels, proba, ref_weights(dist) if weights else None)
    for t in THREADS:
        threads(t)
        out = Out(qry.shape[0], 2, 5)
        assert classify(ref, qry, labels, k, proba, (metric, 1.5, weights), out) == 1
        np.testing.assert_array_equal(out.classes, [0, 1, 7, 8, 9])
        if proba:
            np.testing.assert_array_equal(bits(out.proba), bits(want_proba))
            assert np.all(out.pred == -5)
        else:
            np.testing.assert_array_equal(out.pred, want_pred)
            assert np.all(out.proba == F(3.5))


@pytest.mark.parametrize("metric,weights,code", SEARCH_CASES)
@pytest.mark.parametrize("k", [1, 5, 23])
def test_regress_matches_the_reference(metric, weights, code, k, threads):
    ref, qry, _, targets = data(2)
    dist, nbrs = knn(code, qry, ref, k, F(1.5))
    w = ref_weights(dist) if weights else None
    want = np.stack([ref_regress(nbrs, t, w) for t in targets], axis=1)
    for t in THREADS:
        threads(t)
        out = Out(qry.shape[0], 2, 5)
        assert regress(ref, qry, targets, k, (metric, 1.5, weights), out) == 1
        np.testing.assert_array_equal(bits(out.result), bits(want))


def precomputed(seed=3, nq=6, k=4, n_index=9):
    rng = np.random.default_rng(seed)
    nbrs = rng.integers(0, n_index, (nq, k)).astype(U)
    dist = np.abs(rng.standard_normal((nq, k))).astype(F)
    dist[0] = [0.0, 1.0, 0.0, 2.0]  # zero-distance rule: two neighbours share the vote
    dist[1, 2] = F(1e-40)  # a subnormal distance counts as zero
    dist[2] = [F(-2.0), 1.0, 3.0, 4.0]  # a negative distance that is not refused
    labels = np.stack([rng.integers(0, 2, n_index), rng.integers(7, 10, n_index)]).astype(I32)
    labels[0, :2] = [0, 1]
    labels[1, :3] = [7, 8, 9]
    targets = rng.standard_normal((2, n_index)).astype(F)
    return dist, nbrs, labels, targets


@pytest.mark.parametrize("weights", [0, 1])
@pytest.mark.parametrize("proba", [0, 1])
def test_classify_neighbors_matches_the_reference(weights, proba):
    dist, nbrs, labels, _ = precomputed()
    want_pred, want_proba, _ = ref_classify(nbrs, labels, proba, ref_weights(dist) if weights else None)
    out = Out(nbrs.shape[0], 2, 5)
    assert classify_nb(dist, nbrs, labels, 9, proba, (0, 0.0, weights), out) == 1
    np.testing.assert_array_equal(out.classes, [0, 1, 7, 8, 9])
    if proba:
        np.testing.assert_array_equal(bits(out.proba), bits(want_proba))
    else:
        np.testing.assert_array_equal(out.pred, want_pred)


@pytest.mark.parametrize("weights", [0, 1])
def test_regress_neighbors_matches_the_reference(weights):
    dist, nbrs, _, targets = precomputed(4)
    w = ref_weights(dist) if weights else None
    want = np.stack([ref_regress(nbrs, t, w) for t in targets], axis=1)
    out = Out(nbrs.shape[0], 2, 5)
    assert regress_nb(dist, nbrs, targets, 9, (5, 0.0, weights), out) == 1
    np.testing.assert_array_equal(bits(out.result), bits(want))


@pytest.mark.parametrize("labels,k,want", [
    ([0, 0, 1], 3, 0),   # A, A, B: A wins with flush(w + w)
    ([5, 2], 2, 2),      # a tie goes to the smaller label
])
def test_votes(labels, k, want):
    labels = np.array([labels], I32)
    nbrs = np.arange(k, dtype=U).reshape(1, k)
    out = Out(1, 1, labels.size)
    classify_nb(np.zeros((1, k), F), nbrs, labels, k, 0, (0, 0.0, 0), out)
    assert out.pred[0, 0] == want
    out = Out(1, 1, len(set(labels.ravel())))
    classify_nb(np.zeros((1, k), F), nbrs, labels, k, 1, (0, 0.0, 0), out)
    w = F(1) / F(k)
    if k == 3:
        assert out.proba[0] == flush(w + w) and out.proba[1] == w
    else:
        assert list(out.proba) == [0.5, 0.5]


def test_regress_mean_of_three():
    nbrs = np.array([[0, 1, 2]], U)
    out = Out(1, 1, 1)
    regress_nb(np.zeros((1, 3), F), nbrs, np.array([[1, 2, 4]], F), 3, (0, 0.0, 0), out)
    assert out.result[0, 0] == F(7) / F(3)


def test_seventeen_classes_map_like_sixteen():
    # 17 distinct labels take the binary search; the predictions follow the labels either way
    labels = np.array([list(range(17)) + [16] * 3], I32)
    nbrs = np.array([[16, 3, 17], [0, 0, 1]], U)
    out = Out(2, 1, 17)
    classify_nb(np.zeros((2, 3), F), nbrs, labels, 20, 0, (0, 0.0, 0), out)
    assert list(out.pred[:, 0]) == [16, 0]


# --- refusals -------------------------------------------------------------------------------

def neg_zero_dist():
    dist, nbrs, labels, targets = precomputed()
    dist[3] = [1.0, F(-0.0), 2.0, 3.0]
    return dist


def nan_dist():
    dist, _, _, _ = precomputed()
    dist[4] = [np.nan, 1.0, 2.0, 3.0]
    return dist


NEG_TEXT = ("host_distance_weights: query row 3 slot 1 has a NEGATIVE distance, which no implemented metric can "
            "produce; refusing rather than weighting it")
VOTE_TEXT = ("knn_classifier_predict: query row 4 of output column 0 has no class that wins the vote: every class "
             "probability is NaN (a neighbour distance is NaN, or the inverse-distance weights overflow float32); "
             "refusing rather than voting")


def underflow_text(row, d):
    return (f"knn weights='distance': every neighbour of query row {row} has 1/d that underflows float32 (the "
            f"nearest is at distance {d}), so the row's normalizer is zero on an FTZ column and not on a "
            "denormal-honoring one (DEVIATION 555)")


NB_CASES = [  # entry, changes, message
    ("c", dict(params=[9, 6, None, 4, None, 2, 0, 2]),
     "knn_classify: params must hold 7 + n_outputs (9) values, got 8"),
    ("c", dict(params=[9, 6, None, 4, None, 2]), "knn_classify: params must hold at least 7 values, got 6"),
    ("c", dict(params=[9, 6, None, 4, None, 0, 0]), SHAPE),
    ("c", dict(dist_params=(0, 0.0, 2)), "precomputed neighbors: unsupported weights"),
    ("c", dict(dist_params=(0, 0.0, -1)), "precomputed neighbors: unsupported weights"),
    ("c", dict(counts=[2, 0]), "precomputed neighbors: class counts must be positive"),
    ("c", dict(counts=[2, 2]), "knn_classifier_predict: the implemented getUniquelabels found 3 classes for output 1 "
     "and the caller sized its buffers for 2; one of the two class sets is wrong and nothing is written"),
    ("c", dict(nbr_value=(5, 2, 9)), "precomputed neighbor index outside reference data"),
    ("c", dict(nbr_value=(5, 2, -1)), "precomputed neighbor index outside reference data"),
    ("c", dict(params=[9, 6, None, 10, None, 2, 0, 2, 3]), SHAPE),
    ("c", dict(addr=dict(nbrs=0)), "deruzo: null uint32 buffer address"),
    ("c", dict(addr=dict(pred=0)), "deruzo: null int32 buffer address"),
    ("c", dict(addr=dict(proba=0)), "deruzo: null float32 buffer address"),
    ("c", dict(addr=dict(classes=0)), "deruzo: null int32 buffer address"),
    ("c", dict(addr=dict(labels=0)), "deruzo: null int32 buffer address"),
    ("c", dict(addr=dict(dist=0), dist_params=(0, 0.0, 1)), "deruzo: null float32 buffer address"),
    ("c", dict(dist=neg_zero_dist, dist_params=(0, 0.0, 1)), NEG_TEXT),
    ("c", dict(dist=nan_dist, dist_params=(0, 0.0, 1)), VOTE_TEXT),
    ("r", dict(params=[9, 6, None, 4, None]), "knn_regress: params must hold 6 values, got 5"),
    ("r", dict(params=[9, 6, None, 4, None, 0]), SHAPE),
    ("r", dict(params=[9, 0, None, 4, None, 2]), SHAPE),
    ("r", dict(dist_params=(0, 0.0, 2)), "precomputed neighbors: unsupported weights"),
    ("r", dict(nbr_value=(0, 0, 9)), "precomputed neighbor index outside reference data"),
    ("r", dict(addr=dict(r=0)), "deruzo: null float32 buffer address"),
    ("r", dict(addr=dict(t=0)), "deruzo: null float32 buffer address"),
    ("r", dict(addr=dict(dist=0), dist_params=(0, 0.0, 1)), "deruzo: null float32 buffer address"),
    ("r", dict(dist=neg_zero_dist, dist_params=(0, 0.0, 1)), NEG_TEXT),
    # Label and target tables of n_outputs x n_index values whose size cannot be formed, in
    # elements or in bytes, are refused before any allocation for the outputs.
    ("c", dict(params=[2**62, 6, None, 4, None, 2, 0, 2, 3]), "knn_classify_neighbors: size product overflows int64"),
    ("c", dict(params=[2**61, 6, None, 4, None, 2, 0, 2, 3]), "knn_classify_neighbors: size product overflows int64"),
    ("r", dict(params=[2**62, 6, None, 4, None, 2]), "knn_regress_neighbors: size product overflows int64"),
    ("r", dict(params=[2**61, 6, None, 4, None, 2]), "knn_regress_neighbors: size product overflows int64"),
    ("r", dict(params=[9, 6, None, 4, None, 2**61]), "knn_regress_neighbors: size product overflows int64"),
    ("r", dict(params=[2**62, 6, None, 4, None, 2], dist_params=(0, 0.0, 1)),
     "knn_regress_neighbors: size product overflows int64"),
]


@pytest.mark.parametrize("entry,change,message", NB_CASES)
def test_neighbors_entries_refuse_and_write_nothing(entry, change, message):
    dist, nbrs, labels, targets = precomputed()
    if "dist" in change:
        dist = change["dist"]()
    if "nbr_value" in change:
        r, c, v = change["nbr_value"]
        nbrs = nbrs.astype(np.int64)
        nbrs[r, c] = v
        nbrs = nbrs.astype(np.int32).view(U)
    out = Out(6, 2, 5)
    with pytest.raises(Exception) as e:
        if entry == "c":
            classify_nb(dist, nbrs, labels, 9, 0, change.get("dist_params", (0, 0.0, 0)), out,
                        counts=change.get("counts"), params=change.get("params"), addr=change.get("addr"))
        else:
            regress_nb(dist, nbrs, targets, 9, change.get("dist_params", (0, 0.0, 0)), out,
                       params=change.get("params"), addr=change.get("addr"))
    assert type(e.value) is Exception
    assert str(e.value) == message
    assert out.untouched()


def test_nan_distance_in_probability_mode_passes_through():
    dist = nan_dist()
    _, nbrs, labels, _ = precomputed()
    out = Out(6, 2, 5)
    assert classify_nb(dist, nbrs, labels, 9, 1, (0, 0.0, 1), out) == 1
    assert np.all(np.isnan(out.proba[8:10]))  # query row 4 of column 0
    assert not np.any(np.isnan(out.proba[:8]))


def test_regress_neighbors_uniform_skips_the_distances():
    _, nbrs, _, targets = precomputed()
    out = Out(6, 2, 5)
    assert regress_nb(np.zeros(1, F), nbrs, targets, 9, (0, 0.0, 0), out, addr=dict(dist=0)) == 1


def test_slots_that_are_not_read_may_hold_anything():
    dist, nbrs, labels, targets = precomputed()
    out = Out(6, 2, 5)
    assert classify_nb(dist, nbrs, labels, 9, 0, (0, 0.0, 0), out, params=[9, 6, "x", 4, object(), 2, 0, 2, 3]) == 1
    assert regress_nb(dist, nbrs, targets, 9, (0, 0.0, 0), out, params=[9, 6, None, 4, "y", 2]) == 1
    ref, qry, labels, targets = data()
    out = Out(17, 2, 5)
    assert regress(ref, qry, targets, 3, (0, 0.0, 0), out, params=[23, 17, 5, 3, "z", 2]) == 1


SEARCH_REFUSALS = [  # entry, changes, message
    ("c", dict(params=[23, 17, 5, 3, None, 0, 0]), "knn_classifier_predict: n_outputs must be positive, got 0"),
    ("c", dict(dist_params=(0, 0.0, 2)),
     "knn_classifier_predict: weights value 2 is neither WEIGHTS_UNIFORM nor WEIGHTS_DISTANCE"),
    ("c", dict(dist_params=(0, 0.0, -1)),
     "knn_classifier_predict: weights value -1 is neither WEIGHTS_UNIFORM nor WEIGHTS_DISTANCE"),
    ("c", dict(params=[23, -17, 5, 3, None, 2, 0, 2, 3]), "knn_classify: a negative dimension was passed"),
    ("c", dict(params=[23, 17, 5, 24, None, 2, 0, 2, 3]),
     "knn_search: k (24) exceeds n_index (23); the upstream's short-index fill is not implemented"),
    ("c", dict(dist_params=(5, 0.0, 0)), "knn host: no CPU implementation of cuVS DistanceType value 5 yet; the "
     "host computes sqeuclidean (0), euclidean/l2 (1), cosine (2), manhattan (3), chebyshev (7) and minkowski (9) "
     "only (core/knn_host_predict)"),
    ("c", dict(counts=[3, 3]), "knn_classifier_predict: the implemented getUniquelabels found 2 classes for output 0 "
     "and the caller sized its buffers for 3; one of the two class sets is wrong and nothing is written"),
    ("c", dict(addr=dict(labels=0)), "deruzo: null int32 buffer address"),
    ("c", dict(addr=dict(ref=0)), "deruzo: null float32 buffer address"),
    ("c", dict(nan_query=True, dist_params=(0, 0.0, 1)), "knn_classifier_predict: query row 5 of output column 0 "
     "has no class that wins the vote: every class probability is NaN (a neighbour distance is NaN, or the "
     "inverse-distance weights overflow float32); refusing rather than voting"),
    ("r", dict(params=[23, 17, 5, 3, None, 0]), "knn_regressor_predict: n_outputs must be positive, got 0"),
    ("r", dict(dist_params=(0, 0.0, 2)),
     "knn_regressor_predict: weights value 2 is neither WEIGHTS_UNIFORM nor WEIGHTS_DISTANCE"),
    ("r", dict(params=[23, 17, -5, 3, None, 2]), "knn_regress: a negative dimension was passed"),
    ("r", dict(addr=dict(t=0)), "deruzo: null float32 buffer address"),
    ("r", dict(addr=dict(r=0)), "deruzo: null float32 buffer address"),
    ("r", dict(huge=True), underflow_text(0, "inf")),
    ("r", dict(params=[23, 17, 5, 3, None, 2**59]), "knn_regress: size product overflows int64"),
]


@pytest.mark.parametrize("entry,change,message", SEARCH_REFUSALS)
def test_search_entries_refuse_and_write_nothing(entry, change, message):
    ref, qry, labels, targets = data()
    if change.get("nan_query"):
        qry[5, 1] = np.nan
    if change.get("huge"):
        ref = np.full_like(ref, F(3e38))
        qry = np.full_like(qry, F(-3e38))
    out = Out(17, 2, 5)
    with pytest.raises(Exception) as e:
        if entry == "c":
            classify(ref, qry, labels, 3, 0, change.get("dist_params", (0, 0.0, 0)), out, counts=change.get("counts"),
                     params=change.get("params"), addr=change.get("addr"))
        else:
            regress(ref, qry, targets, 3, change.get("dist_params", (0, 0.0, 1 if change.get("huge") else 0)), out,
                    params=change.get("params"), addr=change.get("addr"))
    assert type(e.value) is Exception
    assert str(e.value) == message
    assert out.untouched()


@pytest.mark.parametrize("n_index,n_outputs", [(2**62, 4), (2**61, 2), (2**32, 2**31), (3, 2**62)])
@pytest.mark.parametrize("weights", [0, 1])
def test_regress_neighbors_huge_target_table_is_refused_before_allocating(n_index, n_outputs, weights):
    # One query, one valid neighbour: only the claimed target table is out of reach.
    dist, nbrs, targets = np.ones(1, F), np.zeros(1, U), np.full(4, 2.5, F)
    result = np.full(4, -1.0, F)
    with pytest.raises(Exception) as e:
        db.knn_regress_neighbors(dist.ctypes.data, nbrs.ctypes.data, targets.ctypes.data, result.ctypes.data,
                                 [n_index, 1, None, 1, None, n_outputs], (1, 2.0, weights))
    assert type(e.value) is Exception and str(e.value) == "knn_regress_neighbors: size product overflows int64"
    assert (result == -1.0).all()


def test_arity_of_the_prediction_entries():
    for fn, arity in [(db.knn_classify, 8), (db.knn_regress, 6), (db.knn_classify_neighbors, 8),
                      (db.knn_regress_neighbors, 6)]:
        with pytest.raises(Exception) as e:
            fn(*([0] * (arity + 1)))
        assert str(e.value) == (f"TypeError: <dizu function>() takes {arity} positional arguments but "
                                f"{arity + 1} were given")
