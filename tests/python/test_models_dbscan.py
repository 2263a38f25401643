"""deruzo_models: dbscan_fit, dbscan_fit_core and dbscan_core_arrays."""
import numpy as np
import pytest

import deruzo_models as dm
from knn_reference import THREADS, threads  # noqa: F401 (fixture)
from testutil import refusal

F = np.float32
L2, L1, COSINE, PRECOMPUTED = range(4)


def fit(X, eps, min_samples, metric=L2, method=0, weights=None, max_iter=0, core=True):
    n, d = X.shape
    labels = np.full(n, 99, np.int32)
    flags = np.full(n, 9, np.uint8)
    w = 0 if weights is None else weights.ctypes.data
    params = [n, d, eps, min_samples, 0, max_iter, method, metric]
    if core:
        passes = dm.dbscan_fit_core(X.ctypes.data, labels.ctypes.data, w, flags.ctypes.data, params)
    else:
        passes = dm.dbscan_fit(X.ctypes.data, labels.ctypes.data, w, params)
    return labels, flags, passes


def pair_distances(X, metric):
    A = X.astype(float)
    if metric == L2:
        return np.sqrt(((A[:, None] - A[None]) ** 2).sum(-1))
    if metric == L1:
        return np.abs(A[:, None] - A[None]).sum(-1)
    if metric == COSINE:
        U = A / np.linalg.norm(A, axis=1)[:, None]
        return 1 - U @ U.T
    return A


def reference(X, eps, min_samples, metric, weights=None):
    """Plain DBSCAN in float64: neighbour sets, core flags, components of core rows, clusters
    numbered by their smallest core row, a border row joining the cluster of smallest core index."""
    D = pair_distances(X, metric)
    nb = D <= eps
    deg = nb.sum(1) if weights is None else (nb * weights.astype(float)[None, :]).sum(1)
    core = deg >= min_samples
    n = len(X)
    comp = -np.ones(n, int)
    for s in range(n):
        if core[s] and comp[s] < 0:
            stack, comp[s] = [s], s
            while stack:
                i = stack.pop()
                for j in np.nonzero(nb[i] & core)[0]:
                    if comp[j] < 0:
                        comp[j] = s
                        stack.append(j)
    for i in range(n):
        if not core[i]:
            cs = [comp[j] for j in np.nonzero(nb[i] & core)[0]]
            comp[i] = min(cs) if cs else -1
    roots = sorted(set(comp[comp >= 0]))
    return np.array([roots.index(c) if c >= 0 else -1 for c in comp]), core.astype(np.uint8)


def blobs(seed=0, n=120, d=3):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (4, d))
    X = np.concatenate([c + 0.6 * rng.standard_normal((n // 4, d)) for c in centres])
    X = np.concatenate([X, rng.uniform(-12, 12, (10, d))])  # some noise
    return X.astype(F)


def no_pair_near(X, eps, metric, rel=1e-4):
    """True when no pairwise distance lies near eps (so float32 and float64 agree)."""
    D = pair_distances(X, metric)
    return not np.any(np.abs(D - eps) < rel * eps + 1e-6)


def pick_eps(X, eps, metric, rel=1e-4):
    """The first of eps, eps * 1.01, ... with no pair near it."""
    for step in range(50):
        e = eps * 1.01 ** step
        if no_pair_near(X, e, metric, rel):
            return e
    raise AssertionError("no clean eps")


@pytest.mark.parametrize("metric,eps", [(L2, 1.3), (L1, 2.0), (COSINE, 0.004), (PRECOMPUTED, 1.3)])
@pytest.mark.parametrize("weighted", [False, True])
def test_agrees_with_a_float64_dbscan(metric, eps, weighted):
    X = blobs(metric)
    if metric == PRECOMPUTED:
        A = X.astype(float)
        X = np.sqrt(((A[:, None] - A[None]) ** 2).sum(-1)).astype(F)
    w = np.random.default_rng(3).uniform(0.2, 1.5, len(X)).astype(F) if weighted else None
    eps = pick_eps(X, eps, metric)
    labels, core, passes = fit(X, eps, 5, metric, weights=w)
    want_labels, want_core = reference(X, eps, 5, metric, w)
    assert core.tolist() == want_core.tolist()
    assert labels.tolist() == want_labels.tolist()
    assert passes >= 1


def test_ball_cover_gives_the_brute_force_labels(threads):
    X = blobs(7, n=400, d=4)
    eps = pick_eps(X, 1.1, L2, rel=1e-5)  # both methods are float32: only the two thresholds differ
    want = fit(X, eps, 4, method=0)
    for t in THREADS:
        threads(t)
        for method in (0, 1):
            got = fit(X, eps, 4, method=method)
            assert got[0].tolist() == want[0].tolist() and got[1].tolist() == want[1].tolist()


def path_fixture(order):
    """Eight rows on a line so that consecutive entries of `order` are exactly 1 apart and
    every other pair farther than 1.5."""
    X = np.zeros((8, 1), F)
    for pos, row in enumerate(order):
        X[row, 0] = pos
    return X


@pytest.mark.parametrize("order,passes", [([0, 1, 2, 3, 4, 5, 6, 7], 2), ([0, 6, 5, 4, 3, 2, 1, 7], 6)])
def test_label_propagation_passes(order, passes):
    X = path_fixture(order)
    labels, core, got = fit(X, 1.0, 2)
    assert got == passes and labels.tolist() == [0] * 8
    if passes == 6:
        assert refusal(fit, X, 1.0, 2, L2, 0, None, 5).startswith(
            "weak_cc_batched: label propagation did not converge in 5 passes.")
        assert fit(X, 1.0, 2, max_iter=6)[2] == 6


def test_small_cases():
    one = np.zeros((1, 2), F)
    labels, core, passes = fit(one, 0.5, 1)
    assert labels.tolist() == [0] and core.tolist() == [1] and passes == 1
    labels, core, passes = fit(one, 0.5, 2)
    assert labels.tolist() == [-1] and core.tolist() == [0] and passes == 1
    # a NaN row is nobody's neighbour and ends as noise
    X = np.array([[0, 0], [0.1, 0], [np.nan, 0]], F)
    labels, core, _ = fit(X, 0.5, 1)
    assert labels.tolist() == [0, 0, -1]
    # dbscan_fit writes no core flags
    labels, core, _ = fit(X, 0.5, 1, core=False)
    assert labels.tolist() == [0, 0, -1] and core.tolist() == [9, 9, 9]


def test_core_arrays():
    X = np.arange(8, dtype=F).reshape(4, 2)
    labels = np.array([5, 7, 5, 7], np.int32)
    core = np.array([0, 1, 0, 1], np.uint8)
    idx, rows, lab = dm.dbscan_core_arrays(X.ctypes.data, labels.ctypes.data, core.ctypes.data, [4, 2])
    assert idx.typecode == "i" and rows.typecode == "f" and lab.typecode == "i"
    assert list(idx) == [1, 3] and list(rows) == [2, 3, 6, 7] and list(lab) == [7, 7]
    none = np.zeros(4, np.uint8)
    assert [list(a) for a in dm.dbscan_core_arrays(0, 0, none.ctypes.data, [4, 2])] == [[], [], []]
    assert [list(a) for a in dm.dbscan_core_arrays(0, 0, 0, [-4, 2])] == [[], [], []]
    bad = np.array([0, 1, 0, 2], np.uint8)
    assert refusal(dm.dbscan_core_arrays, X.ctypes.data, labels.ctypes.data, bad.ctypes.data, [4, 2]) == (
        "deruzo DBSCAN: the fit's core mask holds a value other than 0 or 1")
    assert refusal(dm.dbscan_core_arrays, X.ctypes.data, labels.ctypes.data, 0, [4, 2]) == (
        "deruzo: null uint8 buffer address")
    assert refusal(dm.dbscan_core_arrays, 0, labels.ctypes.data, core.ctypes.data, [4, 2]) == (
        "deruzo: null float32 buffer address")
    assert refusal(dm.dbscan_core_arrays, X.ctypes.data, 0, core.ctypes.data, [4, 2]) == (
        "deruzo: null int32 buffer address")
    assert refusal(dm.dbscan_core_arrays, X.ctypes.data, labels.ctypes.data, core.ctypes.data, [4, 2 ** 62]) == (
        "dbscan_core_arrays: size product overflows int64")
    # No core row, so X is never read, but no X of 4 x 2^62 floats can exist.
    assert refusal(dm.dbscan_core_arrays, X.ctypes.data, labels.ctypes.data, none.ctypes.data, [4, 2 ** 62]) == (
        "dbscan_core_arrays: size product overflows int64")
    assert refusal(dm.dbscan_core_arrays, 0, 0, 0, [4]) == "dbscan_core_arrays: params must be [n, d], got 1 values"
    assert refusal(dm.dbscan_core_arrays, X.ctypes.data, labels.ctypes.data, core.ctypes.data, [4, -(2 ** 63)]) == (
        "dbscan_core_arrays: size product overflows int64")
    assert "negative" in refusal(dm.dbscan_core_arrays, X.ctypes.data, labels.ctypes.data, core.ctypes.data, [4, -1])
    # a fit's core arrays
    Xb = blobs(2)
    labels, flags, _ = fit(Xb, 1.3, 5)
    idx, rows, lab = dm.dbscan_core_arrays(Xb.ctypes.data, labels.ctypes.data, flags.ctypes.data, list(Xb.shape))
    assert list(idx) == np.nonzero(flags)[0].tolist()
    assert np.array_equal(np.array(rows, F).reshape(-1, 3), Xb[flags == 1])
    assert list(lab) == labels[flags == 1].tolist()


SIZE = ("An overflow occurred with the current choice of precision and the number of samples. (Max allowed batch "
        "size is 46340, but was 46341).")
RBC_METRIC = ("dbscan: metric code 1 is served by the BRUTE_FORCE arm only. The ball cover's landmark radii and its "
              "triangle-inequality bounds are computed as Euclidean distances in neighbors/impl/ball_cover/ (common "
              "eps_dist_sq; registers:280, :422, :547), so an L1 query needs an L1 index that lane has not built yet. "
              "Pass algorithm='brute'.")
MBYTES = ("deruzo: no CPU implementation of DBSCAN.fit with max_mbytes_per_batch yet; the host runs one batch of every "
          "row and does not size a device it does not have")


@pytest.mark.parametrize("core_addr,labels_addr,x_addr,w_addr,params,want", [
    (0, None, None, None, [1], "dbscan_fit_core: core_addr must be an array address, got 0"),
    (None, None, None, None, [4, 2, 0.5, 1, 0, 0, 0], "dbscan_fit: params must contain 8 values, got 7"),
    (None, 0, None, None, ["x"] * 8, "deruzo: null int32 buffer address"),
    (None, None, None, None, [0, 2, 0.5, 1, 1, 0, 0, 0], MBYTES),
    (None, None, None, None, [0, 2, 0.5, 1, -1, 0, 0, 0], MBYTES),
    (None, None, None, None, [0, 2, 0.5, 1, 0, 0, 0, 0], "dbscan_fit needs n_samples and n_features >= 1: got 0, 2"),
    (None, None, 0, None, [4, 2, 0.5, 1, 0, 0, 0, 0], "deruzo: null float32 buffer address"),
    (None, None, None, None, [4, 2, 0.0, 1, 0, 0, 0, 0], "dbscan_fit needs eps > 0, got 0.0"),
    (None, None, None, None, [4, 2, float("nan"), 1, 0, 0, 0, 0], "dbscan_fit needs eps > 0, got nan"),
    (None, None, None, None, [4, 2, 0.5, 0, 0, 0, 0, 0], "dbscan_fit needs min_samples >= 1, got 0"),
    (None, None, None, None, [4, 2, 0.5, 1, 0, 0, 2, 0],
     "dbscan_fit: eps_nn_method must be EPS_NN_RBC (1) or EPS_NN_BRUTE_FORCE (0), got 2"),
    (None, None, None, None, [4, 2, 0.5, 1, 0, 0, 0, -1],
     "dbscan_fit: metric must be DBSCAN_METRIC_L2 (0), L1 (1), COSINE (2) or PRECOMPUTED (3), got -1"),
    (None, None, None, None, [4, 2, 0.5, 1, 0, 0, 0, 3],
     "dbscan_fit: metric='precomputed' needs the n x n distance matrix, got 4 x 2"),
    (None, None, None, None, [4, 2, 0.5, 1, 0, 0, 1, 1], RBC_METRIC),
    (None, None, None, None, [4, 2, 0.5, 1, 0, 0, 0, True], "estimators host: integers expected, not booleans"),
    (None, None, None, None, [4, 2, 0.5, 1, 0, 0, 0, 2],
     "dbscan_fit: metric='cosine' needs every row to have a positive, finite norm; row 1 has squared norm 0.0. The "
     "cosine distance of a zero row is undefined (cuML divides by zero and carries NaN), so it is refused by name"),
])
def test_refusals_in_order(core_addr, labels_addr, x_addr, w_addr, params, want):
    X = np.array([[1, 0], [0, 0], [2, 2], [3, 1]], F)
    labels = np.full(4, 9, np.int32)
    core = np.full(4, 9, np.uint8)
    a = [X.ctypes.data if x_addr is None else x_addr, labels.ctypes.data if labels_addr is None else labels_addr,
         0 if w_addr is None else w_addr, core.ctypes.data if core_addr is None else core_addr]
    assert refusal(dm.dbscan_fit_core, *a, params) == want
    assert np.all(labels == 9) and np.all(core == 9)


def test_size_limit_and_weights():
    big = np.zeros((46341, 1), F)
    labels = np.zeros(46341, np.int32)
    assert refusal(dm.dbscan_fit, big.ctypes.data, labels.ctypes.data, 0, [46341, 1, 0.5, 1, 0, 0, 0, 0]) == SIZE
    X = np.array([[0.0], [0.1], [5.0]], F)
    w = np.array([0.5, 0.5, 3.0], F)
    labels, core, _ = fit(X, 0.5, 1, weights=w)  # degrees 1.0, 1.0, 3.0: all core
    assert core.tolist() == [1, 1, 1] and labels.tolist() == [0, 0, 1]
    labels, core, _ = fit(X, 0.5, 2, weights=w)
    assert core.tolist() == [0, 0, 1]
