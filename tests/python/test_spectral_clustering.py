"""deruzo_scoring: the four spectral clustering entries and spectral_predict."""
import math
import os

import numpy as np
import pytest

import deruzo_base as db
import deruzo_scoring as ms
from testutil import addr as A, refusal as raises, results_per_worker_count

F, I32, U32 = np.float32, np.int32, np.uint32
NULL_I32 = "deruzo: null int32 buffer address"
NULL_F32 = "deruzo: null float32 buffer address"
SENTINEL = F(-7.25)
SENT_BITS = np.full(1, SENTINEL).view(I32)[0]


def blobs4(seed=1, per=100, d=8, scale=10.0):
    """Four well separated Gaussian blobs of `per` rows each, blob b in rows [b·per, (b+1)·per)."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(scale=scale, size=(4, d))
    return np.concatenate([c + rng.normal(size=(per, d)) for c in centers]).astype(F), centers


def two_blobs(n, d, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, (n, d))
    x[n // 2:] += 4.0
    return x.astype(F)


def knn_coo(x, nn):
    """The symmetrised k-NN connectivity graph from deruzo_base.knn_search's neighbours."""
    n, d = x.shape
    dist = np.zeros((n, nn), F)
    idx = np.zeros((n, nn), U32)
    assert db.knn_search(A(x), A(x), A(dist), A(idx), [n, n, d, nn, 1, 0], (1, 2.0, 0)) == 1
    a = np.zeros((n, n))
    np.put_along_axis(a, idx.astype(np.int64), 1.0, axis=1)
    s = 0.5 * (a + a.T)
    r, c = np.nonzero(s)
    return r.astype(I32), c.astype(I32), s[r, c].astype(F), idx


class Out:
    """Sentinel-filled output buffers of a clustering call (labels, embedding, state)."""

    def __init__(self, n, c, k, extra=0):
        self.labels = np.full(n + extra, -99, I32)
        self.emb = np.full(n * k + extra, SENTINEL, F)
        self.theta = np.full(k + extra, SENTINEL, F)
        self.semb = np.full(n * k + extra, SENTINEL, F)
        self.dsq = np.full(n + extra, SENTINEL, F)
        self.cent = np.full(c * k + extra, SENTINEL, F)

    def state(self):
        return [A(self.theta), A(self.semb), A(self.dsq), A(self.cent)]

    def untouched(self):
        return (self.labels == -99).all() and all(
            (b.view(I32) == SENT_BITS).all() for b in (self.emb, self.theta, self.semb, self.dsq, self.cent))


def fit_dataset(x, c, k, nn, n_init=3, tol=1e-5, seed=0, state=False, out=None):
    n, d = x.shape
    o = Out(n, c, k) if out is None else out
    params = [n, d, c, k, n_init, nn, tol, seed]
    if state:
        m = ms.spectral_fit_predict_dataset_state([A(x), A(o.labels), A(o.emb)] + o.state(), params)
    else:
        m = ms.spectral_fit_predict_dataset(A(x), A(o.labels), A(o.emb), params)
    return m, o


def fit_graph(rows, cols, vals, n, c, k, nn=1, n_init=3, tol=1e-5, seed=0, state=False):
    o = Out(n, c, k)
    params = [n, len(vals), c, k, n_init, nn, tol, seed]
    if state:
        m = ms.spectral_fit_predict_graph_state([A(rows), A(cols), A(vals), A(o.labels), A(o.emb)] + o.state(),
                                                params)
    else:
        m = ms.spectral_fit_predict_graph(A(rows), A(cols), A(vals), A(o.labels), A(o.emb), params)
    return m, o


def predict(q, train, o, n_train, c, k, nn, affinity=0):
    nq = len(q)
    labels = np.full(nq, -99, I32)
    emb = np.full((nq, k), SENTINEL, F)
    d = q.shape[1] if affinity == 0 else 0
    r = ms.spectral_predict([A(q), A(train), A(o.theta), A(o.semb), A(o.dsq), A(o.cent), A(labels), A(emb)],
                            [n_train, nq, d, k, c, nn, affinity])
    assert r == 0
    return labels, emb


# ---------------------------------------------------------------- refusals

X40 = two_blobs(40, 3, 1)
X12 = two_blobs(12, 3, 2)
X30 = two_blobs(30, 3, 3)
GR, GC, GV, _ = knn_coo(X40, 6)
E = len(GV)
_, FIT40 = fit_dataset(X40, 2, 2, 6, state=True)
Q5 = two_blobs(5, 3, 9)
AFF = np.abs(np.random.default_rng(4).normal(size=(5, 40))).astype(F)
SPX = "spectral_fit_predict_dataset"
SPXS = "spectral_fit_predict_dataset_state"
SPG = "spectral_fit_predict_graph"
SPGS = "spectral_fit_predict_graph_state"
NCL = "spectral clustering: n_clusters={} must satisfy 1 <= n_clusters <= n_samples"


def ds(params, x=None, labels=None, emb=None, x_=X40):
    return lambda o: ms.spectral_fit_predict_dataset(A(x_) if x is None else x, A(o.labels) if labels is None else labels,
                                                     A(o.emb) if emb is None else emb, params)


def dss(params, addrs=None, x_=X40, state=None):
    def call(o):
        a = [A(x_), A(o.labels), A(o.emb)] + o.state() if addrs is None else addrs
        if state is not None:
            a[3 + state[0]] = state[1]
        return ms.spectral_fit_predict_dataset_state(a, params)
    return call


def gr(params, rows=None, vals=None, labels=None, emb=None):
    return lambda o: ms.spectral_fit_predict_graph(A(GR) if rows is None else rows, A(GC),
                                                   A(GV) if vals is None else vals,
                                                   A(o.labels) if labels is None else labels,
                                                   A(o.emb) if emb is None else emb, params)


def grs(params, state=None):
    def call(o):
        a = [A(GR), A(GC), A(GV), A(o.labels), A(o.emb)] + o.state()
        if state is not None:
            a[5 + state[0]] = state[1]
        return ms.spectral_fit_predict_graph_state(a, params)
    return call


P = [40, 3, 2, 2, 3, 6, 1e-5, 0]
PG = [40, E, 2, 2, 3, 6, 1e-5, 0]


def with_slot(p, i, v):
    p = list(p)
    p[i] = v
    return p


FIT_REFUSALS = [
    ("addrs 8 before params", dss("junk", addrs=[0] * 8), f"{SPXS}: addrs must contain 7 addresses, got 8"),
    ("graph addrs 7", lambda o: ms.spectral_fit_predict_graph_state([0] * 7, PG),
     f"{SPGS}: addrs must contain 9 addresses, got 7"),
    ("params 7", ds(P[:7]), f"{SPX}: params must contain 8 values, got 7"),
    ("params 9", gr(PG + [0]), f"{SPG}: params must contain 8 values, got 9"),
    ("state params 9", dss(P + [0]), f"{SPXS}: params must contain 8 values, got 9"),
    ("bool slot", ds(with_slot(P, 2, True)), "metrics host: integers expected, not booleans"),
    ("bool address", ds(P, x=True), "metrics host: integers expected, not booleans"),
    ("tol str", ds(with_slot(P, 6, "x")), "must be real number, not str"),
    ("null X", ds(P, x=0), NULL_F32),
    ("negative copy", ds(with_slot(P, 0, -2)), "deruzo: negative float32 copy length"),
    ("negative copy null X", ds(with_slot(P, 0, -2), x=0), NULL_F32),
    ("null rows", gr(PG, rows=0), NULL_I32),
    ("null vals", gr(PG, vals=0), NULL_F32),
    ("null labels", ds(P, labels=0), NULL_I32),
    ("null embedding", gr(PG, emb=0), NULL_F32),
    ("X product", ds(with_slot(with_slot(P, 0, 2**40), 1, 2**40)), f"{SPX}: size product overflows int64"),
    ("embedding product", ds(with_slot(P, 3, 2**62)), f"{SPX}: size product overflows int64"),
    ("centroid product", dss(with_slot(P, 2, 2**61)), f"{SPXS}: size product overflows int64"),
    ("null state address", dss(P, state=(2, 0)), NULL_F32),
    ("graph null state address", grs(PG, state=(3, 0)), NULL_F32),
    ("n_clusters 0", ds(with_slot(P, 2, 0)), NCL.format(0)),
    ("n_clusters n + 1", dss(with_slot(P, 2, 41)), NCL.format(41)),
    ("graph n_clusters n + 1", gr(with_slot(PG, 2, 41)), NCL.format(41)),
    ("n_init 0", ds(with_slot(P, 4, 0)), "spectral clustering: n_init must be at least 1, got 0"),
    ("graph n_neighbors 0", gr(with_slot(PG, 5, 0)), "spectral clustering: n_neighbors must be at least 1, got 0"),
    ("eigen_tol 0", ds(with_slot(P, 6, 0)), "spectral clustering: eigen_tol must be positive, got 0"),
    ("eigen_tol NaN", gr(with_slot(PG, 6, math.nan)), "spectral clustering: eigen_tol must be positive, got nan"),
    ("n_components 0", ds([30, 3, 2, 0, 3, 6, 1e-5, 0], x_=X30), "lanczos: need 1 <= n_components < n, got 0 for n=30"),
    ("n_components 9 of 12", ds([12, 3, 2, 9, 3, 6, 1e-5, 0], x_=X12),
     "lanczos: need n_components + 1 < ncv <= n, got ncv=3 n_components=9 n=12"),
    ("graph empty", gr(with_slot(PG, 1, -1)), "spectral clustering: the connectivity graph has no entries"),
    ("zero rows", ds(with_slot(P, 0, 0)), "spectral clustering: X must be n_samples x n_features with both positive, "
     "got 0 x 3"),
]


@pytest.mark.parametrize("call,message", [r[1:] for r in FIT_REFUSALS], ids=[r[0] for r in FIT_REFUSALS])
def test_fit_refusals_write_nothing(call, message):
    o = Out(40, 2, 2)
    assert raises(call, o) == message
    assert o.untouched()


def test_arity_is_checked_first():
    for fn, arity in ((ms.spectral_fit_predict_dataset, 4), (ms.spectral_fit_predict_graph, 6),
                      (ms.spectral_fit_predict_dataset_state, 2), (ms.spectral_fit_predict_graph_state, 2),
                      (ms.spectral_predict, 2)):
        assert raises(fn, *([0] * (arity + 1))) == (
            f"TypeError: <dizu function>() takes {arity} positional arguments but {arity + 1} were given")


def pred_call(params, theta=None, cent=None, x=None, train=None, labels=None, state_null=None):
    def call(o):
        a = [A(Q5) if x is None else x, A(X40) if train is None else train,
             A(FIT40.theta if theta is None else theta), A(FIT40.semb), A(FIT40.dsq),
             A(FIT40.cent if cent is None else cent), A(o.labels) if labels is None else labels, A(o.emb)]
        if state_null is not None:
            a[state_null] = 0
        return ms.spectral_predict(a, params)
    return call


PP = [40, 5, 3, 2, 2, 6, 0]
PA = [40, 5, 0, 2, 2, 0, 1]
THR = ("spectral_predict: embedding column 1 has normalized affinity eigenvalue 1 + theta = {}, |value| below the "
       "DEVIATION 2860 threshold 0.001; the Nystrom extension would divide by it, so predict is refused by name")


def theta_with(v):
    t = FIT40.theta.copy()
    t[1] = F(v)
    return t


def aff_with(v):
    a = AFF.copy()
    a[2, 7] = F(v)
    return a


AFF_BAD = aff_with(-1e-30)
PRED_REFUSALS = [
    ("addrs 7", lambda o: ms.spectral_predict([0] * 7, "junk"), "spectral_predict: addrs must contain 8 addresses, got 7"),
    ("params 8", pred_call(PP + [0]), "spectral_predict: params must contain 7 values, got 8"),
    ("bool", pred_call(with_slot(PP, 6, False)), "metrics host: integers expected, not booleans"),
    ("affinity -1", pred_call(with_slot(PP, 6, -1)),
     "spectral_predict: affinity must be 0 (nearest_neighbors) or 1 (precomputed), got -1"),
    ("affinity 2", pred_call(with_slot(PP, 6, 2)),
     "spectral_predict: affinity must be 0 (nearest_neighbors) or 1 (precomputed), got 2"),
    ("n_train 1", pred_call([1, 5, 3, 2, 2, 1, 0]), "spectral_predict: the fitted model holds 1 training rows"),
    ("no rows", pred_call(with_slot(PP, 1, -3)), "spectral_predict: X has no rows; refused by name"),
    ("n_components", pred_call(with_slot(PP, 3, 0)),
     "spectral_predict: n_components=0 must satisfy 1 <= n_components < n_train=40"),
    ("n_neighbors", pred_call(with_slot(PP, 5, 41)),
     "spectral_predict: n_neighbors=41 must satisfy 1 <= n_neighbors <= n_train=40"),
    ("theta -1", pred_call(PP, theta=theta_with(-1)), THR.format("0")),
    ("theta -0.9995", pred_call(PP, theta=theta_with(-0.9995)), THR.format(str(F(-0.9995) + F(1)))),
    ("null state before labels", pred_call(PP, labels=0, state_null=4), NULL_F32),
    ("null labels", pred_call(PP, labels=0), NULL_I32),
    ("affinity -1e-30", pred_call(PA, x=A(AFF_BAD)),
     "spectral_predict: the affinity to the training rows has a non-finite or negative value at (2, 7); refused by name"),
    ("X product", pred_call(with_slot(PP, 1, 2**62)), "spectral_predict: size product overflows int64"),
    ("n_train int32", pred_call([2**31, 1, 1, 1, 1, 1, 1]),
     "spectral_predict: n_train=2147483648 is past the int32 range of node ids; refused by name"),
]

@pytest.mark.parametrize("call,message", [r[1:] for r in PRED_REFUSALS], ids=[r[0] for r in PRED_REFUSALS])
def test_predict_refusals_write_nothing(call, message):
    o = Out(5, 2, 2)
    assert raises(call, o) == message
    assert o.untouched()


def test_threshold_text_reads_back_as_the_float32():
    lam = F(-0.9995) + F(1)
    assert F(str(lam)) == lam and str(lam) == "0.00050002337"


@pytest.mark.parametrize("theta,affinity", [(-0.998, 0), (None, 1)])
def test_accepted_edges_of_predict(theta, affinity):
    # theta -0.998 passes; an affinity of -0 passes and an all-zero row gives a zero embedding row.
    o = Out(40, 2, 2)
    o.theta[:2], o.semb[:80], o.dsq[:40], o.cent[:4] = FIT40.theta[:2], FIT40.semb, FIT40.dsq, FIT40.cent
    if theta is not None:
        o.theta[1] = F(theta)
    if affinity == 0:
        labels, emb = predict(Q5, X40, o, 40, 2, 2, 6)
    else:
        x = AFF.copy()
        x[1] = F(-0.0)
        labels, emb = predict(x, X40, o, 40, 2, 2, 0, affinity=1)
        assert (emb[1] == 0).all()
        norms = (FIT40.cent.reshape(2, 2).astype(np.float64) ** 2).sum(1)
        assert labels[1] == np.argmin(norms)
    assert ((labels == 0) | (labels == 1)).all() and np.isfinite(emb).all()


def test_predict_with_affinity_1_never_reads_the_training_slot():
    labels = np.full(5, -99, I32)
    emb = np.full((5, 2), SENTINEL, F)
    assert ms.spectral_predict([A(AFF), "not an address", A(FIT40.theta), A(FIT40.semb), A(FIT40.dsq),
                                A(FIT40.cent), A(labels), A(emb)], [40, 5, 0, 2, 2, 0, 1]) == 0


# ---------------------------------------------------------------- clustering results

@pytest.fixture(scope="module")
def blob_fit():
    x, centers = blobs4()
    m, o = fit_dataset(x, 4, 4, 10, state=True)
    return x, centers, m, o


def test_blobs_are_partitioned_and_centroids_are_label_means(blob_fit):
    x, _, m, o = blob_fit
    assert m == 4
    lab = o.labels
    assert sorted(np.unique(lab)) == [0, 1, 2, 3]
    for b in range(4):
        assert len(np.unique(lab[b * 100:(b + 1) * 100])) == 1
    emb = o.emb.reshape(400, 4).astype(np.float64)
    cent = o.cent.reshape(4, 4).astype(np.float64)
    for c in range(4):
        mean = emb[lab == c].mean(0)
        assert np.abs(cent[c] - mean).max() <= 1e-5 * np.abs(mean).max()


def test_plain_entry_and_embedding_entry_agree_bit_for_bit(blob_fit):
    x, _, _, o = blob_fit
    m, plain = fit_dataset(x, 4, 4, 10)
    assert m == 4
    assert np.array_equal(plain.labels, o.labels) and np.array_equal(plain.emb.view(I32), o.emb.view(I32))
    emb = np.full((400, 4), SENTINEL, F)
    assert ms.spectral_embedding_dataset(A(x), A(emb), [400, 8, 4, 4, 10, 1, 0, 0, 1e-5]) == 4
    assert np.array_equal(emb.view(I32).ravel(), o.emb.view(I32))


@pytest.mark.parametrize("state", [False, True])
def test_graph_entry_on_the_numpy_graph_equals_the_dataset_entry(blob_fit, state):
    x, _, _, o = blob_fit
    r, c, v, _ = knn_coo(x, 10)
    m, g = fit_graph(r, c, v, 400, 4, 4, state=state)
    assert m == 4
    assert np.array_equal(g.labels, o.labels) and np.array_equal(g.emb.view(I32), o.emb.view(I32))
    if state:
        for a, b in ((g.theta, o.theta), (g.semb, o.semb), (g.dsq, o.dsq), (g.cent, o.cent)):
            assert np.array_equal(a.view(I32), b.view(I32))


def test_state_holds_the_undivided_embedding_and_the_eigenvalues(blob_fit):
    x, _, _, o = blob_fit
    div = o.semb.reshape(400, 4) / o.dsq[:, None]
    div[np.abs(div) < np.finfo(F).tiny] = 0
    assert np.array_equal(div.astype(F), o.emb.reshape(400, 4))
    r, c, v, _ = knn_coo(x, 10)
    a = np.zeros((400, 400))
    a[r, c] = v
    deg = a.sum(1) - np.diag(a)
    dsq = np.sqrt(deg)
    lap = np.eye(400) - (a - np.diag(np.diag(a))) / dsq[:, None] / dsq[None, :]
    w = np.linalg.eigvalsh(lap)[:4]
    assert np.abs(o.theta.astype(np.float64) + w).max() <= 1e-4


def extension_f64(slots_cols, slots_w, o, k):
    """Step by step the Nyström row extension in float64, on the same slots."""
    theta = o.theta.astype(np.float64)
    semb = o.semb.reshape(-1, k).astype(np.float64)
    dsq = o.dsq.astype(np.float64)
    d = slots_w.sum(1)
    r = np.sqrt(d)
    r[r == 0] = 1.0
    q = slots_w / (r[:, None] * dsq[slots_cols])
    acc = (q[:, :, None] * semb[slots_cols]).sum(1)
    return acc / (1.0 + theta)[None, :] / r[:, None]


@pytest.mark.parametrize("affinity", [0, 1])
def test_predict_matches_a_float64_extension_and_nearest_centroids(blob_fit, affinity):
    x, centers, _, o = blob_fit
    rng = np.random.default_rng(5)
    blob = np.repeat(np.arange(4), 25)
    q = (centers[blob] + rng.normal(size=(100, 8))).astype(F)
    if affinity == 0:
        dist = np.zeros((100, 10), F)
        idx = np.zeros((100, 10), U32)
        db.knn_search(A(x), A(q), A(dist), A(idx), [400, 100, 8, 10, 1, 0], (1, 2.0, 0))
        cols = np.sort(idx.astype(np.int64), axis=1)
        w = np.full(cols.shape, 0.5)
        labels, emb = predict(q, x, o, 400, 4, 4, 10)
    else:
        aff = np.exp(-((q[:, None, :].astype(np.float64) - x[None]) ** 2).sum(-1) / 50.0).astype(F)
        cols = np.broadcast_to(np.arange(400), (100, 400))
        w = aff.astype(np.float64)
        labels, emb = predict(aff, x, o, 400, 4, 4, 0, affinity=1)
    ref = extension_f64(cols, w, o, 4)
    assert np.abs(emb - ref).max() <= 1e-5 * np.abs(ref).max()
    cent = o.cent.reshape(4, 4).astype(np.float64)
    d2 = ((emb.astype(np.float64)[:, None, :] - cent[None]) ** 2).sum(-1)
    best = np.sort(d2, 1)
    clear = best[:, 1] - best[:, 0] > 1e-4
    assert clear.sum() >= 90
    assert np.array_equal(labels[clear], d2.argmin(1)[clear])
    train_label = o.labels[np.arange(4) * 100]
    if affinity == 0:
        assert np.array_equal(labels, train_label[blob])


# ---------------------------------------------------------------- trace and worker counts

@pytest.mark.parametrize("value", [None, ""])
def test_no_trace_without_the_variable(tmp_path, monkeypatch, value):
    monkeypatch.chdir(tmp_path)
    if value is None:
        monkeypatch.delenv("DERUZO_IDENTITY_TRACE", raising=False)
    else:
        monkeypatch.setenv("DERUZO_IDENTITY_TRACE", value)
    fit_dataset(X40, 2, 2, 6)
    assert os.listdir(tmp_path) == []


def test_trace_records_are_tagged_spectral(tmp_path, monkeypatch):
    path = tmp_path / "t" / "trace.txt"
    monkeypatch.setenv("DERUZO_IDENTITY_TRACE", str(path))
    fit_dataset(X40, 2, 2, 6)
    lines = [ln for ln in path.read_text().splitlines() if not ln.startswith("#")]
    assert lines and all(ln.split("\t")[1].startswith("spectral.") for ln in lines)
    before = len(lines)
    fit_graph(GR, GC, GV, 40, 2, 2)
    assert len([ln for ln in path.read_text().splitlines() if not ln.startswith("#")]) > before


def test_bits_do_not_depend_on_the_worker_count(monkeypatch):
    x, centers = blobs4(seed=2, per=600)
    q = (centers[np.arange(2000) % 4] + np.random.default_rng(3).normal(size=(2000, 8))).astype(F)

    def run():
        _, o = fit_dataset(x, 4, 4, 12, tol=1e-4, state=True)
        labels, emb = predict(q, x, o, 2400, 4, 4, 12)
        aff = np.abs(q[:50, :1] - x[None, :, 0]).astype(F)
        labels1, emb1 = predict(aff, x, o, 2400, 4, 4, 0, affinity=1)
        return [a.view(I32).copy() for a in (o.labels, o.emb, o.semb, o.cent, labels, emb, labels1, emb1)]

    first, *rest = results_per_worker_count(monkeypatch, run)
    for other in rest:
        assert all(np.array_equal(a, b) for a, b in zip(first, other))
