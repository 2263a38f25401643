"""deruzo_clustering entries 3 and 4: bisecting k-means on separated blobs, its tree and
tree predict, the refusals, and its bits for several worker counts."""
import numpy as np
import pytest

import deruzo_clustering as dc
from clustering_ref import call, outputs_for_worker_counts
from testutil import refusal


def blobs(n, k, d, seed):
    g = np.random.default_rng(seed)
    centres = g.normal(0, 10, (k, d))
    truth = g.integers(0, k, n)
    return (centres[truth] + g.normal(0, 0.3, (n, d))).astype(np.float32), truth


@pytest.mark.parametrize("k,by_size,weighted,init", [(4, 0, False, 0), (5, 1, False, 1), (4, 0, True, 0),
                                                     (3, 1, True, 1)])
def test_separated_blobs(k, by_size, weighted, init):
    n, d = 500, 3
    x, truth = blobs(n, k, d, seed=k + by_size)
    w = np.random.default_rng(2).uniform(0.5, 2, n).astype(np.float32) if weighted else None
    (centres, nodes), (labels, tree), (inertia,) = call(3, x, w, [n, d, k, 3, init, 100, 11, by_size], [1e-4])
    labels = np.array(labels)
    assert len(tree) == 3 * (2 * k - 1) and len(nodes) == (2 * k - 1) * d
    centres = np.array(centres).reshape(k, d)
    xd = x.astype(np.float64)
    wd = np.ones(n) if w is None else w.astype(np.float64)
    ref = 0.0
    for q in range(k):
        members = labels == q
        assert len(set(truth[members])) == 1  # each cluster is one blob
        mean = (xd[members] * wd[members, None]).sum(0) / wd[members].sum() if weighted else xd[members].mean(0)
        np.testing.assert_allclose(centres[q], mean, rtol=1e-5, atol=1e-5)
        ref += (wd[members] * ((xd[members] - mean) ** 2).sum(1)).sum()
    assert len(set(labels)) == k
    assert inertia == pytest.approx(ref, rel=1e-6)
    # Leaves carry cluster numbers in depth-first order; split nodes -1.
    t = np.array(tree).reshape(-1, 3)
    assert sorted(t[t[:, 0] < 0, 2]) == list(range(k)) and (t[t[:, 0] >= 0, 2] == -1).all()
    # Predicting the training rows by the tree gives the fit's labels.
    (pred,), = call(4, x, np.array(nodes), [n, d] + list(tree))[1:2]
    assert list(pred) == list(labels)


def test_single_cluster_and_trace(tmp_path, monkeypatch):
    x, _ = blobs(50, 2, 2, seed=1)
    (centres, nodes), (labels, tree), (inertia,) = call(3, x, None, [50, 2, 1, 3, 0, 10, 1, 0], [0.0])
    assert list(tree) == [-1, -1, 0] and set(labels) == {0}
    np.testing.assert_allclose(np.array(centres), x.astype(np.float64).mean(0), rtol=1e-6)
    assert list(call(4, x, np.array(nodes), [50, 2, -1, -1, 0])[1][0]) == [0] * 50
    path = tmp_path / "trace.tsv"
    monkeypatch.setenv("DERUZO_IDENTITY_TRACE", str(path))
    call(3, x, None, [50, 2, 3, 2, 0, 10, 1, 0], [1e-4])
    monkeypatch.delenv("DERUZO_IDENTITY_TRACE")
    runs = [line for line in path.read_text().splitlines() if line.startswith("# kmeans ")]
    assert len(runs) == 4  # (k - 1) splits of n_init runs


def test_tree_predict_walk():
    # Root 0 splits into 1 and 2; node 2 into 3 and 4. Ties go to the first child.
    tree = [1, 2, -1, -1, -1, 0, 3, 4, -1, -1, -1, 1, -1, -1, 2]
    nodes = np.array([[0, 0], [-1, 0], [1, 0], [1, 1], [1, -1]], np.float32)
    x = np.array([[-2, 0], [2, 0.5], [2, -0.5], [2, 0], [0, 0]], np.float32)
    assert list(call(4, x, nodes, [5, 2] + tree)[1][0]) == [0, 1, 2, 1, 0]


@pytest.mark.parametrize("entry,ints,floats,y_len,message", [
    (3, [10, 2, 3, 1, 0, 5, 1], [1e-4], 0, "x_cluster entry 3: ints must hold at least 8 values, got 7"),
    (3, [10, 2, 3, 1, 0, 5, 1, 0], [], 0, "x_cluster entry 3: floats must hold at least 1 values, got 0"),
    (3, [10, 2, 3, 1, 0, 5, 1, 0], [1e-4], 5, "x_cluster entry 3: y holds 5 values, 10 needed"),
    (3, [10, 2, 11, 1, 0, 5, 1, 0], [1e-4], 0, "BisectingKMeans: n_samples=10 should be >= n_clusters=11"),
    (3, [10, 2, 0, 1, 0, 5, 1, 0], [1e-4], 0, "BisectingKMeans: n_samples=10 should be >= n_clusters=0"),
    (3, [10, 2, 3, 0, 0, 5, 1, 0], [1e-4], 0, "BisectingKMeans: n_init must be >= 1, got 0"),
    (3, [10, 2, 3, 1, 0, 5, 1, 0], [0.0], 0, "invalid parameter (tol<=0)"),
    (3, [10, 0, 2, 1, 0, 5, 1, 0], [1e-4], 0,
     "kmeans_fit needs n_samples, n_features and n_clusters >= 1: got 10, 0, 2"),
    (4, [5], [], 0, "x_cluster entry 4: ints must hold at least 2 values, got 1"),
    (4, [5, 2], [], 0, "x_cluster entry 4: the tree array holds 0 values, not a positive multiple of 3"),
    (4, [5, 2, 1, 2, -1, -1, -1], [], 0, "x_cluster entry 4: the tree array holds 5 values, not a positive multiple of 3"),
    (4, [5, 2, 1, 2, -1, -1, -1, 0, -1, -1, 1], [], 5, "x_cluster entry 4: y holds 5 values, 6 needed"),
    (4, [5, 2, 1, 3, -1, -1, -1, 0, -1, -1, 1], [], 6,
     "x_cluster entry 4: tree node 0 has children 1 and 3; each must be a later node below 3"),
    (4, [5, 2, 1, 2, -1, 0, 1, -1, -1, -1, 1], [], 6,
     "x_cluster entry 4: tree node 1 has children 0 and 1; each must be a later node below 3"),
])
def test_refusals(entry, ints, floats, y_len, message):
    x = np.arange(20, dtype=np.float32)
    y = np.ones(20, np.float32)
    assert refusal(dc.x_cluster_call, entry, x.ctypes.data, 20, y.ctypes.data, y_len, ints, floats) == message


def test_one_row_leaf_is_refused():
    # Both leaves of the first split have error 0 and, for this seed, the single row comes
    # first in leaf order.
    x = np.array([[0, 0], [0, 0], [10, 10]], np.float32)
    assert refusal(call, 3, x, None, [3, 2, 3, 1, 0, 10, 1, 0], [1e-4]) == \
        "BisectingKMeans: a cluster of 1 sample cannot be bisected"


CHILD = """
import hashlib, numpy as np
from clustering_ref import call
g = np.random.default_rng(4)
c = g.normal(0, 6, (9, 8))
x = (c[g.integers(0, 9, 30000)] + g.normal(0, 1, (30000, 8))).astype(np.float32)
r = call(3, x, None, [30000, 8, 6, 2, 0, 50, 5, 0], [1e-4])
p = call(4, x, np.array(r[0][1]), [30000, 8] + list(r[1][1]))
print(hashlib.sha256(repr((r, p)).encode()).hexdigest())
"""


def test_worker_counts_give_the_same_bits():
    outs = outputs_for_worker_counts(CHILD)
    assert outs[0] == outs[1] == outs[2] and outs[0].strip()
