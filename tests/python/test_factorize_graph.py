"""deruzo_factorize: neighbour graphs, components, joins and shortest paths."""
import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

F32 = np.float32
ZERO_EDGE = F32(1e-10)
DIM = "x_decomp: graph dimension out of range"
NULL = "x_decomp: null float32 buffer address"


def flushed(a):
    a = np.array(a, F32)
    a[(a != 0) & (np.abs(a) < np.finfo(F32).tiny)] = 0
    return a


def random_graph(rng, n, density=0.15):
    g = np.where(rng.random((n, n)) < density, rng.integers(1, 9, (n, n)).astype(F32), F32(0))
    np.fill_diagonal(g, rng.random(n).astype(F32))          # the diagonal is never an edge
    cells = rng.integers(0, n, (4, 2))
    g[cells[0, 0], cells[0, 1]] = 1e-10                       # an edge of length zero
    g[cells[1, 0], cells[1, 1]] = 1e-40                       # a subnormal: no edge
    return g


def floyd_warshall(g):
    """Reference: undirected weight = smaller non-zero direction; -1 unreachable."""
    a = flushed(g).astype(np.float64)
    n = len(a)
    w = np.where(a == 0, a.T, np.where((a.T != 0) & (a.T < a), a.T, a))
    dist = np.where(w != 0, w, np.inf)
    np.fill_diagonal(dist, 0.0)
    for k in range(n):
        dist = np.minimum(dist, dist[:, k:k + 1] + dist[k:k + 1, :])
    return np.where(np.isinf(dist), -1.0, dist)


def dijkstra(g, rows=False):
    n = len(g)
    out = np.full((n, n), 5.0, F32)
    counts = np.full(n, 5.0, F32)
    if rows:
        assert fz.x_decomp_dijkstra_rows(A(g), A(out), A(counts), [n]) == n
        return out, counts
    assert fz.x_decomp_graph_dijkstra(A(g), A(out), [n]) == n
    return out


@pytest.mark.parametrize("n,seed", [(1, 0), (9, 1), (40, 2), (70, 3)])
def test_dijkstra_matches_floyd_warshall(threads, n, seed):
    g = random_graph(np.random.default_rng(seed), n)
    ref = floyd_warshall(g)
    runs = []
    for t in THREADS:
        threads(t)
        out, counts = dijkstra(g, rows=True)
        np.testing.assert_array_equal(out, dijkstra(g))
        runs.append(out.view(np.uint32).copy())
    assert all((r == runs[0]).all() for r in runs)
    np.testing.assert_allclose(out, ref, rtol=1e-6, atol=1e-9)
    np.testing.assert_array_equal(counts, (ref >= 0).sum(axis=1))


def test_dijkstra_edge_rules():
    g = np.zeros((5, 5), F32)
    g[0, 1], g[1, 0] = 3, 2          # the smaller direction, both ways
    g[1, 2] = 3                      # one direction is enough
    g[2, 3] = np.nan                 # its far node never settles
    g[4, 0] = 1e-40                  # subnormal: no edge
    out, counts = dijkstra(g, rows=True)
    assert out[0, 1] == 2 and out[1, 0] == 2 and out[2, 1] == 3 and out[0, 2] == 5
    assert np.isnan(out[0, 3]) and out[0, 4] == -1 and out[4, 0] == -1 and out[4, 4] == 0
    np.testing.assert_array_equal(counts, [3, 3, 3, 1, 1])
    sub = np.full((3, 3), 1e-40, F32)
    out, counts = dijkstra(sub, rows=True)
    np.testing.assert_array_equal(out, np.where(np.eye(3) > 0, 0, -1))
    np.testing.assert_array_equal(counts, 1)


def union_find_labels(a):
    n = len(a)
    parent = list(range(n))

    def root(x):
        while parent[x] != x:
            x = parent[x]
        return x
    for t, w in zip(*np.nonzero((a != 0) | np.isnan(a))):
        r1, r2 = root(t), root(w)
        parent[max(r1, r2)] = min(r1, r2)
    roots = [root(i) for i in range(n)]
    order = {r: i for i, r in enumerate(sorted(set(roots)))}
    return np.array([order[r] for r in roots], F32), len(order)


@pytest.mark.parametrize("n,density,seed", [(1, 0.0, 0), (12, 0.0, 1), (30, 0.03, 2), (60, 0.02, 3)])
def test_components_match_union_find(n, density, seed):
    rng = np.random.default_rng(seed)
    a = np.where(rng.random((n, n)) < density, F32(1), F32(0))
    if n > 5:
        a[5, 2] = np.nan if seed % 2 else 1e-40     # NaN and subnormal values are edges
    labels = np.full(n, 9.0, F32)
    ref, count = union_find_labels(a)
    assert fz.x_decomp_graph_components(A(a), A(labels), [n]) == count
    np.testing.assert_array_equal(labels, ref)


def join_ref(d, labels, h):
    """Per component pair the shortest flushed d-edge, ties to the lower member, then partner."""
    n = len(d)
    out = np.zeros((n, n), F32)
    fd = flushed(d)
    for a in range(h):
        for b in range(a + 1, h):
            cands = [(fd[s, t], s, t) for s in range(n) if labels[s] == a for t in range(n) if labels[t] == b]
            if cands:
                _, s, t = min(cands)
                w = d[s, t] if fd[s, t] != 0 else ZERO_EDGE
                out[s, t] = out[t, s] = w
    return out


@pytest.mark.parametrize("n,h,seed", [(2, 2, 0), (7, 1, 1), (15, 3, 2), (40, 5, 3)])
def test_join_matches_reference(n, h, seed):
    rng = np.random.default_rng(seed)
    d = rng.integers(0, 4, (n, n)).astype(F32)               # many ties and zero distances
    labels = rng.integers(0, h, n).astype(F32)
    graph = np.zeros((n, n), F32)
    assert fz.x_decomp_graph_join(A(graph), A(d), A(labels), [n, h]) == h
    np.testing.assert_array_equal(graph, join_ref(d, labels, h))


def knn_ref(d, k, self_flag):
    rows, cols = d.shape
    idx, dist = np.zeros((rows, k), F32), np.zeros((rows, k), F32)
    for r in range(rows):
        order = np.argsort(flushed(d[r]), kind="stable")[:k + bool(self_flag)]
        if self_flag:
            order = [c for c in order if c != r][:k]
        idx[r], dist[r] = order, d[r, order]
    return idx, dist


@pytest.mark.parametrize("rows,cols,k,self_flag", [(6, 9, 3, 0), (6, 9, 3, 1), (5, 4, 3, 7), (4, 4, 4, 0),
                                                   (3, 5, 0, 0)])
def test_knn_from_distances(rows, cols, k, self_flag):
    d = np.random.default_rng(rows + cols).integers(0, 4, (rows, cols)).astype(F32)
    idx, dist = np.full((rows, k), -7, F32), np.full((rows, k), -7, F32)
    assert fz.x_decomp_graph_knn(A(d), A(idx), A(dist), [rows, cols, k, self_flag]) == rows
    ri, rd = knn_ref(d, k, self_flag)
    np.testing.assert_array_equal(idx, ri)
    np.testing.assert_array_equal(dist, rd)


def test_neighbour_matrices():
    idx = np.array([[1, 1, -1], [0, 2, 1]], F32)
    val = np.array([[0.5, 0.0, 9], [2.0, 1e-40, 0.25]], F32)
    n, k = 3, 3
    idx3 = np.vstack([idx, [[2, 0, 2]]]).astype(F32)
    val3 = np.vstack([val, [[0.125, 4, 0.5]]]).astype(F32)
    dense = np.full((n, n), 7, F32)
    assert fz.x_decomp_graph_knn_dense(A(idx3), A(val3), A(dense), [n, k]) == n
    np.testing.assert_array_equal(dense, [[0, ZERO_EDGE, 0], [2, 0.25, ZERO_EDGE], [4, 0, 0.5]])
    iw = np.full((n, n), 7, F32)
    assert fz.x_decomp_graph_lle_iw(A(idx3), A(val3), A(iw), [n, k]) == n
    np.testing.assert_array_equal(iw, [[1, -0.5, 0], [-2, 0.75, 0], [-4, 0, 1 - 0.125 - 0.5]])


def test_radius_graphs():
    rng = np.random.default_rng(5)
    n, m, r = 7, 5, 2.5
    d = rng.integers(-1, 5, (n, n)).astype(F32)
    d[0, 1] = np.nan
    out = np.full((n, n), 7, F32)
    assert fz.x_decomp_graph_radius(A(d), A(out), [n], r) == n
    ref = np.where((d <= r) & ~np.eye(n, dtype=bool), np.where(d != 0, d, ZERO_EDGE), 0).astype(F32)
    np.testing.assert_array_equal(out, ref)
    q = rng.random((n, m)).astype(F32) * 4
    g = rng.random((m, m)).astype(F32)
    geo = np.full((n, m), 7, F32)
    assert fz.x_decomp_graph_radius_geo(A(q), A(g), A(geo), [n, m], r) == n
    cand = np.where((q <= F32(r))[:, :, None], q[:, :, None] + g[None, :, :], np.inf).min(axis=1)
    np.testing.assert_array_equal(geo, np.where(np.isinf(cand), 0, cand).astype(F32))


def test_refusals_and_null_addresses():
    z = np.zeros(16, F32)
    assert raises(fz.x_decomp_graph_knn, A(z), A(z), A(z), [2, 3, 3, 1]) == \
        "x_decomp: knn asks for more neighbors than columns"
    assert raises(fz.x_decomp_graph_knn, 0, 0, 0, [0, 2**24, 0, 0]) == \
        "x_decomp: knn asks for more neighbors than columns"
    assert raises(fz.x_decomp_graph_radius, A(z), A(z), [2**31], 1.0) == DIM
    assert raises(fz.x_decomp_graph_components, A(z), A(z), [-1]) == DIM
    bad = np.array([0, 3], F32)
    assert raises(fz.x_decomp_graph_knn_dense, A(bad), A(z), A(z), [2, 1]) == \
        "x_decomp: graph neighbour index out of range"
    assert raises(fz.x_decomp_graph_lle_iw, A(bad), A(z), A(z), [2, 1]) == \
        "x_decomp: graph neighbour index out of range"
    for labels in ([0, 2], [0, -1], [0, np.nan]):
        lab = np.array(labels, F32)
        assert raises(fz.x_decomp_graph_join, A(z), A(z), A(lab), [2, 2]) == "x_decomp: graph_join label out of range"
    assert raises(fz.x_decomp_graph_dijkstra, 0, A(z), [2]) == NULL
    assert raises(fz.x_decomp_graph_radius_geo, A(z), 0, A(z), [1, 1], 1.0) == NULL
    assert raises(fz.x_decomp_dijkstra_rows, A(z), A(z), 0, [0]) == NULL
    # Nothing to touch: a zero address passes.
    assert fz.x_decomp_graph_dijkstra(0, 0, [0]) == 0
    assert fz.x_decomp_graph_components(0, 0, [0]) == 0
    assert fz.x_decomp_graph_join(0, 0, A(np.zeros(3, F32)), [3, 1]) == 1
    assert fz.x_decomp_graph_knn(A(z), 0, 0, [2, 3, 0, 0]) == 2
