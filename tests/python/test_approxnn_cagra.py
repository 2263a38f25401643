import numpy as np
import pytest

import deruzo_approxnn as A
from approxnn_reference import F32, I32, M64, NULL_F32, NULL_I32, addr, mix64, refusal
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)

DEGREES = "CAGRA: need 1 <= graph_degree <= intermediate_graph_degree <= n - 1"
SEARCH = "CAGRA search: need k >= 1, itopk_size >= k, search_width >= 1, max_iterations >= 1, 1 <= n_seeds <= n"
FILTER = "CAGRA filtered search: need m, n, k >= 1 and itopk_size >= k"
SIZE = "x_ann: size product overflows int64"


def int_rows(seed, n, d, lo=-6, hi=7):
    return np.random.default_rng(seed).integers(lo, hi, size=(n, d)).astype(F32)


def build(x, inter, degree):
    g = np.full((x.shape[0], degree), -9, I32)
    assert A.x_ann_cagra_build([addr(x), addr(g)], [x.shape[0], x.shape[1], inter, degree]) == x.shape[0]
    return g


def search(x, g, q, k, itopk, width, iters, seeds, rs=None):
    dist, idx = np.full((q.shape[0], k), -5, F32), np.full((q.shape[0], k), 5, I32)
    params = [x.shape[0], x.shape[1], g.shape[1], q.shape[0], k, itopk, width, iters, seeds]
    params += [] if rs is None else [rs]
    assert A.x_ann_cagra_search([addr(x), addr(g), addr(q), addr(dist), addr(idx)], params) == q.shape[0]
    return dist, idx


# ---- references (exact on integer rows) ------------------------------------------------------

def sqdist(a, b):
    return ((a.astype(np.float64) - b.astype(np.float64)) ** 2).sum(-1)


def knn_ref(x, k):
    n = x.shape[0]
    out = np.empty((n, k), np.int64)
    for v in range(n):
        d = sqdist(x, x[v])
        order = [c for c in np.lexsort((np.arange(n), d)) if c != v]
        out[v] = order[:k]
    return out


def prune_ref(knn, degree):
    n, k = knn.shape
    out = np.zeros((n, degree), np.int64)
    pos_of = [{int(r): p for p, r in enumerate(knn[v])} for v in range(n)]
    for v in range(n):
        count = [k if r == v else 0 for r in knn[v]]
        for i in range(k - 1):
            for s in knn[knn[v, i]]:
                p = pos_of[v].get(int(s))
                if p is not None and p > i:
                    count[p] += 1
        for g in range(degree):
            p = min((c, p) for p, c in enumerate(count) if c < 65535)[1]
            out[v, g] = knn[v, p]
            for q in range(k):
                if knn[v, q] == knn[v, p]:
                    count[q] = 65535
    return out


def merge_ref(out):
    n, degree = out.shape
    rev = [[] for _ in range(n)]
    for j in range(degree):
        for u in range(n):
            if len(rev[out[u, j]]) < degree:
                rev[out[u, j]].append(u)
    kept = degree // 2
    graph = out.copy()
    for u in range(n):
        row = list(out[u])
        for b in reversed(rev[u]):
            e = row.index(b) if b in row else degree
            if e < kept:
                continue
            e = e if e < degree else degree - 1
            row[kept + 1:e + 1] = row[kept:e]
            row[kept] = b
        graph[u] = row
    return graph


def walk_ref(x, g, qi, k, itopk, width, iters, seeds, rs):
    n = x.shape[0]
    lst, seen = [], set()   # lst: [distance, row, expanded]

    def evaluate(r):
        # The entry passes a slot holding a greater distance, or an equal one and a larger row;
        # it moves up past every slot it passes and no further (NaN passes none, nor is passed).
        if r in seen:
            return
        seen.add(r)
        d = sqdist(x[r], qi)

        def passes(e):
            return d < e[0] or (d == e[0] and r < e[1])
        if len(lst) == itopk:
            if not passes(lst[-1]):
                return
            lst.pop()
        j = len(lst)
        while j > 0 and passes(lst[j - 1]):
            j -= 1
        lst.insert(j, [d, r, 0])

    for s in range(seeds):
        if rs == 0:
            evaluate(s * n // seeds)
        else:
            h = (rs * 0x9E3779B97F4A7C15 + (s + 1) * 0xB4D75D91C671DC92) & M64
            evaluate(mix64(h) % n)
    for _ in range(iters):
        parents, p = 0, 0
        while p < itopk and parents < width:
            if p < len(lst) and not lst[p][2]:
                lst[p][2] = 1
                parents += 1
                for r in g[lst[p][1]]:
                    evaluate(int(r))
            p += 1
        if parents == 0:
            break
    d = [e[0] for e in lst[:k]] + [0.0] * (k - min(k, len(lst)))
    r = [e[1] for e in lst[:k]] + [-1] * (k - min(k, len(lst)))
    return np.array(d), np.array(r)


# ---- build --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def graph_data():
    x = int_rows(1, 300, 5)
    return x, knn_ref(x, 24)


@pytest.mark.parametrize("inter,degree", [(24, 12), (24, 24), (16, 1), (10, 7)])
def test_graph_equals_reference(graph_data, inter, degree):
    x, knn = graph_data
    want = merge_ref(prune_ref(knn[:, :inter], degree))
    assert np.array_equal(build(x, inter, degree), want)


def test_two_rows_point_at_each_other():
    x = np.array([[0, 1], [2, 3]], F32)
    assert build(x, 1, 1).tolist() == [[1], [0]]


@pytest.mark.parametrize("params,message", [
    ([1, 3, 1, 1], DEGREES), ([10, 0, 3, 2], DEGREES), ([10, 3, 10, 2], DEGREES), ([10, 3, 3, 4], DEGREES),
    ([10, 3, 0, 0], DEGREES), ([10, 3, 3, 0], DEGREES),
    ([2**31, 3, 3, 2], "CAGRA: n = 2147483648 rows do not fit int32 row ids (at most 2^31 - 1)")])
def test_build_refusals(params, message):
    x = int_rows(2, 10, 3)
    g = np.full(40, -9, I32)
    assert refusal(A.x_ann_cagra_build, [addr(x), addr(g)], params) == message
    assert np.all(g == -9)


def test_build_too_few_neighbours_and_null_addresses():
    x = np.zeros((6, 2), F32)  # every row at distance 0: lists hold distinct rows, so the prune succeeds
    assert build(x, 5, 5).shape == (6, 5)
    g = np.full(12, -9, I32)
    assert refusal(A.x_ann_cagra_build, [0, addr(g)], [6, 2, 3, 2]) == NULL_F32
    assert refusal(A.x_ann_cagra_build, [addr(x), 0], [6, 2, 3, 2]) == NULL_I32


# ---- search -------------------------------------------------------------------------------

@pytest.mark.parametrize("rs", [None, 0, 12345])
@pytest.mark.parametrize("k,itopk,width,iters,seeds", [(10, 32, 2, 8, 8), (5, 5, 1, 3, 1), (8, 40, 4, 2, 300),
                                                      (10, 16, 3, 30, 20)])
def test_search_equals_python_walk(graph_data, rs, k, itopk, width, iters, seeds):
    x, _ = graph_data
    g = build(x, 24, 12)
    q = int_rows(3, 7, 5)
    dist, idx = search(x, g, q, k, itopk, width, iters, seeds, rs)
    for i in range(7):
        wd, wi = walk_ref(x, g, q[i], k, itopk, width, iters, seeds, rs or 0)
        assert np.array_equal(idx[i], wi)
        assert np.array_equal(dist[i].astype(np.float64), wd)


@pytest.mark.parametrize("rs", [0, 17, 32, 37, 99])
def test_search_reusing_seed_distances_equals_python_walk(rs):
    # More queries than one task walks side by side, so the walks reuse the seed distances of
    # the walk order; the drawn seeds (rs 17, 32, 37) repeat rows after their distinct ones
    # have filled whole batches.
    x = int_rows(21, 100, 4)
    g = build(x, 16, 8)
    q = int_rows(22, 12, 4)
    dist, idx = search(x, g, q, 6, 64, 1, 30, 100, rs)
    for i in range(12):
        wd, wi = walk_ref(x, g, q[i], 6, 64, 1, 30, 100, rs)
        assert np.array_equal(idx[i], wi)
        assert np.array_equal(dist[i].astype(np.float64), wd)


@pytest.mark.parametrize("itopk,width,seeds", [(16, 1, 30), (40, 2, 30), (8, 1, 3)])
def test_search_with_nan_rows_equals_python_walk(itopk, width, seeds):
    # NaN distances stop an entry's climb wherever they sit in the list; a query with a NaN
    # makes every distance NaN. Twelve queries: the walk order's seed distances hold NaN.
    x = int_rows(31, 200, 4)
    x[5, 1] = x[17] = x[40, 3] = np.nan
    x[60:120:3, 2] = np.nan
    g = np.random.default_rng(3).integers(0, 200, size=(200, 12)).astype(I32)
    q = int_rows(32, 12, 4)
    q[4, 0] = np.nan
    dist, idx = search(x, g, q, 6, itopk, width, 20, seeds, 3)
    for i in range(12):
        wd, wi = walk_ref(x, g, q[i], 6, itopk, width, 20, seeds, 3)
        assert np.array_equal(idx[i], wi)
        assert np.array_equal(dist[i].astype(np.float64), wd, equal_nan=True)


@pytest.mark.parametrize("degree,width,iters,seeds", [(40, 1, 1, 1), (70, 1, 2, 1), (70, 3, 5, 100), (33, 2, 50, 64)])
def test_search_wide_parents_follow_their_own_row(degree, width, iters, seeds):
    # Random graphs with repeats; a parent's neighbours outnumber one batch of evaluations and
    # move the parent down the list as they enter, yet every one of them is the parent's own.
    x = int_rows(12, 300, 4)
    g = np.random.default_rng(degree).integers(0, 300, size=(300, degree)).astype(I32)
    q = int_rows(13, 9, 4)
    dist, idx = search(x, g, q, 8, 40, width, iters, seeds, 5)
    for i in range(9):
        wd, wi = walk_ref(x, g, q[i], 8, 40, width, iters, seeds, 5)
        assert np.array_equal(idx[i], wi)
        assert np.array_equal(dist[i].astype(np.float64), wd)


def test_search_recall_on_clustered_rows():
    rng = np.random.default_rng(4)
    means = rng.standard_normal((30, 16)).astype(F32) * 1.5
    x = (means[rng.integers(0, 30, 3000)] + rng.standard_normal((3000, 16))).astype(F32)
    q = (means[rng.integers(0, 30, 100)] + rng.standard_normal((100, 16))).astype(F32)
    g = build(x, 32, 16)
    _, idx = search(x, g, q, 10, 64, 4, 32, 32, 7)
    truth = np.argsort(sqdist(x[None], q[:, None]), 1)[:, :10]
    recall = np.mean([len(set(idx[i]) & set(truth[i])) / 10 for i in range(100)])
    assert recall >= 0.95


def test_search_edge_cases():
    x = int_rows(5, 20, 3)
    g = build(x, 6, 4)
    q = int_rows(6, 2, 3)
    # No neighbours to follow: the best seeds only, empty slots as (0.0, -1).
    d, i = search(x, np.zeros((20, 0), I32), q, 5, 8, 1, 4, 3)
    assert np.all(i[:, 3:] == -1) and np.all(d[:, 3:] == 0)
    assert set(i[0, :3]) == {0, 6, 13}
    # d = 0: every distance is 0, rows in index order.
    dist, idx = np.zeros((2, 4), F32), np.zeros((2, 4), I32)
    A.x_ann_cagra_search([addr(x), addr(g), addr(q), addr(dist), addr(idx)], [20, 0, 4, 2, 4, 20, 4, 10, 20])
    assert np.all(dist == 0) and idx.tolist() == [[0, 1, 2, 3]] * 2


@pytest.mark.parametrize("params,graph_fix,null,message", [
    ([20, 3, 4, 2, 4, 8, 1, 4, 3, -1], None, None, "CAGRA search: rs must be >= 0"),
    ([20, 3, 4, 0, 4, 8, 1, 4, 3], None, None, SEARCH), ([20, 3, 4, 2, 0, 8, 1, 4, 3], None, None, SEARCH),
    ([20, 3, 4, 2, 9, 8, 1, 4, 3], None, None, SEARCH), ([20, 3, 4, 2, 4, 8, 0, 4, 3], None, None, SEARCH),
    ([20, 3, 4, 2, 4, 8, 1, 0, 3], None, None, SEARCH), ([20, 3, 4, 2, 4, 8, 1, 4, 0], None, None, SEARCH),
    ([20, 3, 4, 2, 4, 8, 1, 4, 21], None, None, SEARCH),
    ([20, 3, 4, 2, 4, 8, 1, 4, 3], -1, None, "CAGRA search: the graph names a row outside the dataset"),
    ([20, 3, 4, 2, 4, 8, 1, 4, 3], 20, None, "CAGRA search: the graph names a row outside the dataset"),
    ([20, 3, 4, 2, 4, 8, 1, 4, 3], None, 1, NULL_I32), ([20, 3, 4, 2, 4, 8, 1, 4, 3], None, 3, NULL_F32),
    ([20, 3, 4, 2, 4, 8, 1, 4, 3], -1, 3, "CAGRA search: the graph names a row outside the dataset"),
    # A candidate list past int64 bytes cannot be allocated: refused, not ended on.
    ([20, 3, 4, 2, 4, 2**61 + 1, 1, 4, 3], None, None, SIZE),
    ([20, 3, 4, 2, 4, 2**63 - 1, 1, 4, 3], None, None, SIZE),
])
def test_search_refusals(params, graph_fix, null, message):
    x = int_rows(7, 20, 3)
    g = build(x, 6, 4)
    if graph_fix is not None:
        g[19, 3] = graph_fix
    q = int_rows(8, 2, 3)
    dist, idx = np.full((2, 4), -5, F32), np.full((2, 4), 5, I32)
    addrs = [addr(x), addr(g), addr(q), addr(dist), addr(idx)]
    if null is not None:
        addrs[null] = 0
    assert refusal(A.x_ann_cagra_search, addrs, params) == message
    assert np.all(dist == -5) and np.all(idx == 5)


# ---- filtered top-k -------------------------------------------------------------------------

def filter_ref(dist, idx, mask, k):
    out_d, out_i = [], []
    for d, r in zip(dist, idx):
        keep = [(dd, rr) for dd, rr in zip(d, r) if 0 <= rr < mask.size and mask[rr]][:k]
        keep += [(np.inf, -1)] * (k - len(keep))
        out_d.append([a for a, _ in keep])
        out_i.append([b for _, b in keep])
    return np.array(out_d, F32), np.array(out_i, I32)


@pytest.mark.parametrize("mask_kind,k", [("all", 3), ("none", 3), ("some", 4), ("all", 6)])
def test_filter_topk_equals_loop(mask_kind, k):
    rng = np.random.default_rng(9)
    dist = rng.standard_normal((5, 6)).astype(F32)  # unsorted lists stay unsorted
    idx = rng.integers(-1, 12, size=(5, 6)).astype(I32)
    idx[0] = [3, 3, 3, -1, 10, 2]  # repeats kept, -1 and n dropped
    mask = {"all": np.ones(10, I32), "none": np.zeros(10, I32), "some": (np.arange(10) % 2).astype(I32)}[mask_kind]
    out_d, out_i = np.full((5, k), -5, F32), np.full((5, k), 5, I32)
    assert A.x_ann_filter_topk([addr(dist), addr(idx), addr(mask), addr(out_d), addr(out_i)], [5, 10, 6, k]) == 5
    want_d, want_i = filter_ref(dist, idx, mask, k)
    assert np.array_equal(out_i, want_i) and np.array_equal(out_d.view(I32), want_d.view(I32))


@pytest.mark.parametrize("params,null,message", [
    ([0, 10, 6, 3], None, FILTER), ([5, 0, 6, 3], None, FILTER), ([5, 10, 6, 0], None, FILTER),
    ([5, 10, 2, 3], None, FILTER), ([5, 10, 6, 3], 0, NULL_F32), ([5, 10, 6, 3], 2, NULL_I32),
    ([5, 10, 6, 3], 4, NULL_I32),
    # A row mask of n int32 flags past int64 bytes cannot exist.
    ([5, 2**62, 6, 3], None, SIZE), ([5, 2**61 + 1, 6, 3], None, SIZE)])
def test_filter_topk_refusals(params, null, message):
    dist, idx, mask = np.zeros((5, 6), F32), np.zeros((5, 6), I32), np.ones(10, I32)
    out = np.full((5, 6), 7, I32)
    addrs = [addr(dist), addr(idx), addr(mask), addr(out), addr(out)]
    if null is not None:
        addrs[null] = 0
    assert refusal(A.x_ann_filter_topk, addrs, params) == message
    assert np.all(out == 7)


# ---- worker counts ------------------------------------------------------------------------

def test_graph_and_search_do_not_depend_on_worker_count(threads):
    x = np.random.default_rng(10).standard_normal((1500, 24)).astype(F32)
    q = np.random.default_rng(11).standard_normal((200, 24)).astype(F32)
    seen = []
    for t in THREADS:
        threads(t)
        g = build(x, 32, 16)
        res = search(x, g, q, 10, 32, 2, 16, 8) + search(x, g, q, 10, 32, 2, 16, 8, 99)
        seen.append(g.tobytes() + b"".join(a.tobytes() for a in res))
    assert seen[0] == seen[1] == seen[2]
