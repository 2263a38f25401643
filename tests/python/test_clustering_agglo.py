"""deruzo_clustering entry 11: agglomerative merge trees against a float64 Lance-Williams
reference, connectivity, the tree cuts, the timing line, refusals and worker counts."""
import os
import subprocess
import sys

import numpy as np
import pytest

from clustering_ref import call, outputs_for_worker_counts

HERE = os.path.dirname(os.path.abspath(__file__))


def distances(x, metric, p=3.0):
    xd = x.astype(np.float64)
    diff = xd[:, None] - xd[None]
    if metric < 0 or metric == 0:
        return np.sqrt((diff ** 2).sum(-1))
    if metric == 1:
        return np.abs(diff).sum(-1)
    if metric == 2:
        return np.abs(diff).max(-1)
    if metric == 3:
        return (np.abs(diff) ** p).sum(-1) ** (1 / p)
    norms = np.sqrt((xd ** 2).sum(1))
    return 1 - (xd @ xd.T) / np.outer(norms, norms)


def components(conn):
    n = len(conn)
    lab = [-1] * n
    count = 0
    for s in range(n):
        if lab[s] >= 0:
            continue
        lab[s] = count
        queue = [s]
        for u in queue:
            for v in range(n):
                if conn[u, v] and lab[v] < 0:
                    lab[v] = count
                    queue.append(v)
        count += 1
    return count, lab


def agglo_ref(stored, linkage, conn=None):
    """float64 merges over the stored matrix (ward's values count as squared distances):
    the least pair (lower rows first on ties), the merged cluster kept in the lower row."""
    n = len(stored)
    d = stored.copy()
    ncomp = 1
    if conn is not None:
        conn = conn.copy()
        ncomp, lab = components(conn)
        members = [[i for i in range(n) if lab[i] == c] for c in range(ncomp)]
        for b in range(1, ncomp):
            for a in range(b):
                pairs = [(d[p, q], p, q) for p in members[b] for q in members[a]]
                _, p, q = min(pairs, key=lambda t: t[0])
                conn[p, q] = conn[q, p] = True
    live = list(range(n))
    ids = list(range(n))
    size = [1.0] * n
    children, dists = [], []
    for t in range(n - 1):
        best = None
        for i in live:
            for j in live:
                if j > i and (conn is None or conn[i, j]) and (best is None or d[i, j] < best[0]):
                    best = (d[i, j], i, j)
        dij, i, j = best
        children += [min(ids[i], ids[j]), max(ids[i], ids[j])]
        dists.append(np.sqrt(dij) if linkage == 0 else dij)
        ni, nj = size[i], size[j]
        for k in live:
            if k in (i, j):
                continue
            ci = conn is None or conn[i, k]
            cj = conn is None or conn[j, k]
            if linkage != 0 and conn is not None and not ci and not cj:
                continue
            if linkage != 0 and conn is not None and ci != cj:
                v = d[i, k] if ci else d[j, k]
            elif linkage == 0:
                nk = size[k]
                v = max(((nk + ni) * d[i, k] + (nk + nj) * d[j, k] - nk * dij) / (nk + ni + nj), 0.0)
            elif linkage == 1:
                v = max(d[i, k], d[j, k])
            elif linkage == 3:
                v = min(d[i, k], d[j, k])
            else:
                v = (ni * d[i, k] + nj * d[j, k]) / (ni + nj)
            d[i, k] = d[k, i] = v
            if conn is not None and (ci or cj):
                conn[i, k] = conn[k, i] = True
        live.remove(j)
        size[i] = ni + nj
        ids[i] = n + t
    return children, np.array(dists), ncomp


def knn_pairs(x, k):
    dd = ((x[:, None] - x[None]) ** 2).sum(-1)
    pairs = []
    for i in range(len(x)):
        for j in np.argsort(dd[i])[1:k + 1]:
            pairs += [i, int(j)]
    return pairs


@pytest.mark.parametrize("linkage", [0, 1, 2, 3])
@pytest.mark.parametrize("metric", [-1, 0, 1, 2, 3, 4, 5])
@pytest.mark.parametrize("connected", [False, True])
def test_against_float64_reference(linkage, metric, connected):
    n, d = 24, 3
    x = np.random.default_rng(linkage + 7 * (metric + 1) + 50 * connected).normal(0, 1, (n, d)).astype(np.float32)
    if metric == 4:
        x += 0.5  # no row near the origin: cosine distances stay well apart
    dist = distances(x, metric)
    data = dist.astype(np.float32) if metric == 5 else x
    ref_dist = dist.astype(np.float32).astype(np.float64) if metric == 5 else dist
    if metric < 0 and linkage == 0:
        ref_dist = dist ** 2
    conn = None
    y = None
    ints = [n, d, linkage, metric, -1, n - 1]
    if connected:
        pairs = knn_pairs(x, 2)
        y = np.array(pairs, np.float32)
        ints[4] = len(pairs) // 2
        conn = np.zeros((n, n), bool)
        for a, b in zip(pairs[::2], pairs[1::2]):
            conn[a, b] = conn[b, a] = True
    (dists,), (children,), (ncomp,) = call(11, data, y, ints, [3.0])
    want_children, want_dists, want_ncomp = agglo_ref(ref_dist, linkage, conn)
    assert list(children) == want_children
    np.testing.assert_allclose(np.array(dists), want_dists, rtol=1e-5, atol=1e-6)
    assert ncomp == want_ncomp


def test_fixtures():
    line = np.array([[0], [1], [3]], np.float32)
    (dd,), (ch,), (nc,) = call(11, line, None, [3, 1, 3, 0, -1, 2], [2.0])
    assert list(ch) == [0, 1, 2, 3] and list(dd) == [1, 2] and nc == 1
    (dd,), (ch,), _ = call(11, line, None, [3, 1, 0, -1, -1, 2], [2.0])
    assert list(ch) == [0, 1, 2, 3] and dd[0] == 1 and dd[1] == pytest.approx(np.sqrt(25 / 3), rel=1e-6)
    (dd,), (ch,), (nc,) = call(11, line[:2], None, [2, 1, 1, -1, -1, 1], [2.0])
    assert list(ch) == [0, 1] and list(dd) == [1] and nc == 1
    # No merge, a cut at the roots: every sample its own cluster.
    (dd,), (ch, lab), (nc, k) = call(11, line, None, [3, 1, 2, -1, -1, 0, 0, 0], [2.0])
    assert list(dd) == [] and list(ch) == [] and list(lab) == [0, 1, 2] and k == 3
    # Equal distances: the lower row's pair merges first, the leftmost column in a row.
    sq = np.array([[0, 0], [1, 0], [5, 0], [6, 0]], np.float32)
    assert list(call(11, sq, None, [4, 2, 3, 0, -1, 1], [2.0])[1][0]) == [0, 1]


def test_partial_tree_and_cuts():
    x = np.array([[0], [0.5], [5], [5.5], [20], [40]], np.float32)
    (dd,), (ch,), _ = call(11, x, None, [6, 1, 3, 0, -1, 2], [2.0])
    assert list(ch) == [0, 1, 2, 3]
    with pytest.raises(Exception, match="^AgglomerativeClustering: the tree cut reached a leaf$"):
        call(11, x, None, [6, 1, 3, 0, -1, 2, 0, 2], [2.0])
    # The cut starts from node 4 (one above the last merge's larger child): a leaf.
    assert list(call(11, x, None, [6, 1, 3, 0, -1, 2, 0, 1], [2.0])[1][1]) == [-1, -1, -1, -1, 0, -1]
    full = [6, 1, 3, 0, -1, 5, 0]
    labels = lambda k, thr=None: list(call(11, x, None, full + [k] + ([1] if thr is not None else []),
                                           [2.0] + ([thr] if thr is not None else []))[1][1])
    assert labels(1) == [0] * 6 and len(set(labels(6))) == 6
    # Cluster numbers follow the heap array of the cut: nodes 8, 5, 4.
    assert labels(3) == [0, 0, 0, 0, 2, 1]
    # Merge distances 0.5, 0.5, 4.5, 14.5, 20: a threshold equal to one counts it.
    assert labels(1, 14.5) == labels(3) and len(set(labels(1, 4.5))) == 4
    assert len(set(labels(1, 0.01))) == 6 and labels(1, float("nan")) == [0] * 6
    # Roots of a partial tree: unmerged leaves first, then merged trees by node id.
    assert list(call(11, x, None, [6, 1, 3, 0, -1, 2, 0, 0], [2.0])[1][1]) == [2, 2, 3, 3, 0, 1]


@pytest.mark.parametrize("fmt", [0, 1, 2])
def test_connectivity_formats(fmt):
    # Chain 0-1-2 and 3-4: two components joined by their closest pair.
    x = np.array([[0], [1], [2], [2.5], [9]], np.float32)
    edges = [(0, 1), (1, 2), (3, 4)]
    if fmt == 0:
        y = [v for e in edges for v in e]
        m = len(edges)
    elif fmt == 1:
        dense = np.zeros((5, 5), np.float32)
        for a, b in edges:
            dense[a, b] = 1
        y = list(dense.ravel())
        m = 25
    else:
        y = [a for a, _ in edges] + [b for _, b in edges] + [1.0] * len(edges)
        m = len(edges)
    (dd,), (ch,), (nc,) = call(11, x, np.array(y, np.float32), [5, 1, 3, 0, m, 4, fmt], [2.0])
    assert nc == 2
    assert list(ch) == [2, 3, 0, 1, 5, 6, 4, 7] and list(dd) == [0.5, 1, 1, 6.5]


def test_edge_reading():
    x = np.array([[0], [1], [2], [3]], np.float32)
    ok = call(11, x, np.array([2, 2, 0.9, 1.7], np.float32), [4, 1, 3, 0, 2, 3], [2.0])
    assert ok[2][0] == 3  # (2, 2) skipped, (0.9, 1.7) read as (0, 1)
    with pytest.raises(Exception, match=r"^AgglomerativeClustering: a connectivity edge is outside \[0, n\)$"):
        call(11, x, np.array([-1, 0], np.float32), [4, 1, 3, 0, 1, 3], [2.0])
    # Triples with weight 0 or r = c are skipped even out of range.
    tri = np.array([7, -3, 0, 7, 9, 1, 1, 0, 1], np.float32)
    assert call(11, x, tri, [4, 1, 3, 0, 3, 3, 2], [2.0])[2][0] == 3
    # Complete linkage where only one side is connected keeps that side's distance.
    (dd,), (ch,), _ = call(11, x, np.array([0, 1, 1, 2, 2, 3], np.float32), [4, 1, 1, 0, 3, 3], [2.0])
    assert list(ch) == [0, 1, 2, 4, 3, 5] and list(dd) == [1, 1, 1]


@pytest.mark.parametrize("ints,floats,x_vals,y,msg", [
    ([1, 1, 0, 0, -1, 0], [2.0], [0], None, "AgglomerativeClustering: at least two samples are needed"),
    ([3, 1, 0, 0, -1, 3], [2.0], [0, 1, 2], None, "AgglomerativeClustering: n_merges must be in [0, n - 1]"),
    ([3, 1, 0, 0, -1, -1], [2.0], [0, 1, 2], None, "AgglomerativeClustering: n_merges must be in [0, n - 1]"),
    ([2, 1, 0, 5, -1, 1], [2.0], [0, float("nan"), 1, 0], None,
     "AgglomerativeClustering: a precomputed distance matrix must be finite and non-negative"),
    ([2, 1, 0, 5, -1, 1], [2.0], [0, -2.0 ** -140, 1, 0], None,
     "AgglomerativeClustering: a precomputed distance matrix must be finite and non-negative"),
    ([2, 1, 0, 5, -1, 1], [2.0], [0, float("inf"), 1, 0], None,
     "AgglomerativeClustering: a precomputed distance matrix must be finite and non-negative"),
    ([3, 1, 0, 0, -1, 2, 0, 4], [2.0], [0, 1, 2], None,
     "Cannot extract more clusters than samples: 4 clusters were given for a tree with 3 leaves."),
    ([3, 1, 0, 0, -1, 0, 0, 2], [2.0], [0, 1, 2], None,
     "AgglomerativeClustering: a cut into clusters needs at least one merge"),
    ([3, 1, 0, 0, -1, 2, 0, 2, 1], [2.0], [0, 1, 2], None, "x_cluster entry 11: floats must hold at least 2 values, got 1"),
    ([3, 1, 0, 0, -1], [2.0], [0, 1, 2], None, "x_cluster entry 11: ints must hold at least 6 values, got 5"),
    ([3, 1, 0, 0, 2, 2], [2.0], [0, 1, 2], [0, 1, 1], "x_cluster entry 11: y holds 3 values, 4 needed"),
    ([3, 1, 0, 5, -1, 2], [2.0], [0, 1, 2], None, "x_cluster entry 11: x holds 3 values, 9 needed"),
])
def test_refusals(ints, floats, x_vals, y, msg):
    with pytest.raises(Exception) as e:
        call(11, np.array(x_vals, np.float32), None if y is None else np.array(y, np.float32), ints, floats)
    assert str(e.value) == msg


def test_precomputed_accepts_signed_zero_and_ignores_lower_triangle():
    m = np.array([[0, -0.0, 2 ** -140], [float("nan"), 0, 3], [-5, float("inf"), 0]], np.float32)
    (dd,), (ch,), _ = call(11, m, None, [3, 0, 3, 5, -1, 2], [2.0])
    assert list(ch) == [0, 1, 2, 3]


@pytest.mark.parametrize("value,lines", [("1", 1), ("true", 0), ("01", 0), ("", 0)])
def test_phase_line(value, lines):
    code = """
import numpy as np
from clustering_ref import call
x = np.arange(20, dtype=np.float32).reshape(10, 2)
call(11, x, None, [10, 2, 0, -1, -1, 9], [2.0])
"""
    env = dict(os.environ, DERUZO_XC_PHASES=value)
    env["PYTHONPATH"] = os.pathsep.join([HERE, env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600).stdout
    got = [line for line in out.splitlines() if line.startswith("XCPHASE agglo.loop init_ms=")]
    assert len(got) == lines and len(out.splitlines()) == lines
    if lines:
        fields = dict(f.split("=") for f in got[0].split()[2:])
        assert set(fields) == {"init_ms", "argmin_ms", "lance_williams_ms", "rescan_ms"}
        assert all(float(v) >= 0 for v in fields.values())


def test_same_bits_for_worker_counts():
    child = """
import numpy as np
from clustering_ref import call
x = np.random.default_rng(4).normal(0, 1, (700, 6)).astype(np.float32)
for linkage, metric in ((0, -1), (2, 1), (1, 4)):
    r = call(11, x, None, [700, 6, linkage, metric, -1, 699, 0, 5], [2.0])
    print(np.array(r[0][0]).tobytes().hex(), list(r[1][0]), list(r[1][1]))
"""
    outs = outputs_for_worker_counts(child)
    assert outs[0] == outs[1] == outs[2]
