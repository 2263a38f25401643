"""deruzo_proximity: connected components and label propagation against breadth-first
search and float64 numpy products, their refusals, and the same bits for every worker count."""
import struct
from collections import deque

import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count_and_serial

F = np.float32
I32 = np.int32


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def tol_words(tol):
    b = struct.unpack("<Q", struct.pack("<d", tol))[0]
    return [b >> 32, b & 0xFFFFFFFF]


# ---- connected components -------------------------------------------------------------

def cc_dense(m, labels=None):
    n = len(m)
    lab = np.arange(n, dtype=I32) if labels is None else np.array(labels, I32)
    rounds = np.full(1, 99, np.uint32)
    xp.xn_cc_iterate([addr(m), addr(lab) if n else addr(rounds), addr(rounds)], [n], None)
    return lab, int(rounds[0])


def cc_csr(rp, cols, n, labels=None):
    rp = np.asarray(rp, I32)
    cols = np.asarray(cols, I32) if len(cols) else np.zeros(1, I32)
    lab = np.arange(n, dtype=I32) if labels is None else np.array(labels, I32)
    rounds = np.full(1, 99, np.uint32)
    xp.xn_cc_iterate_csr([addr(rp), addr(cols), addr(lab) if n else addr(rounds), addr(rounds)],
                         [n, int(rp[-1]) if n else 0], None)
    return lab, int(rounds[0])


def to_csr(m):
    rp, cols = [0], []
    for row in m:
        nz = [j for j, v in enumerate(row) if not v == 0]
        cols += nz
        rp.append(len(cols))
    return rp, cols


def bfs_labels(m, start):
    n = len(m)
    adj = [set() for _ in range(n)]
    for i in range(n):
        for j in range(n):
            if not m[i][j] == 0:
                adj[i].add(j)
                adj[j].add(i)
    out = np.array(start, I32)
    seen = [False] * n
    for s in range(n):
        if seen[s]:
            continue
        comp, q = [], deque([s])
        seen[s] = True
        while q:
            v = q.popleft()
            comp.append(v)
            for u in adj[v]:
                if not seen[u]:
                    seen[u] = True
                    q.append(u)
        out[comp] = min(start[v] for v in comp)
    return out


def random_graph(rng, n, p):
    m = np.where(rng.random((n, n)) < p, rng.standard_normal((n, n)), 0).astype(F)
    m[rng.random((n, n)) < 0.002] = np.nan  # NaN is an edge
    return m


@pytest.mark.parametrize("n,p", [(1, 0.5), (17, 0.05), (60, 0.02), (400, 0.003)])
def test_components_equal_breadth_first_search_dense_and_csr(n, p):
    rng = np.random.default_rng(n)
    m = random_graph(rng, n, p)
    start = rng.integers(-50, 50, n).astype(I32)
    want = bfs_labels(m, start)
    lab, r1 = cc_dense(m, start)
    np.testing.assert_array_equal(lab, want)
    rp, cols = to_csr(m)
    lab2, r2 = cc_csr(rp, cols, n, start)
    np.testing.assert_array_equal(lab2, want)
    assert r1 == r2


@pytest.mark.parametrize("n", [1, 2, 7, 40])
def test_one_way_path_takes_n_rounds(n):
    rp = list(range(n)) + [n - 1]
    cols = list(range(1, n))
    lab, rounds = cc_csr(rp, cols, n)
    assert (lab == 0).all() and rounds == n
    m = np.zeros((n, n), F)
    for i in range(n - 1):
        m[i, i + 1] = 1
    lab_d, rounds_d = cc_dense(m)
    np.testing.assert_array_equal(lab_d, lab)
    assert rounds_d == rounds


def union_find_labels(n, src, dst, start):
    """Smallest start label per component, by a union-find over the edge list (direction ignored)."""
    parent = np.arange(n)

    def find(v):
        while parent[v] != v:
            parent[v] = parent[parent[v]]
            v = parent[v]
        return v

    for a, b in zip(src.tolist(), dst.tolist()):
        ra, rb = find(a), find(b)
        if ra != rb:
            parent[max(ra, rb)] = min(ra, rb)
    roots = np.array([find(v) for v in range(n)])
    best = np.full(n, np.iinfo(np.int64).max)
    np.minimum.at(best, roots, np.asarray(start, np.int64))
    return best[roots].astype(I32)


def test_components_equal_union_find_dense_300_and_many_one_way_paths():
    rng = np.random.default_rng(300)
    m = random_graph(rng, 300, 0.004)
    src, dst = np.nonzero(~(m == 0))
    start = rng.integers(-1000, 1000, 300).astype(I32)
    lab, _ = cc_dense(m, start)
    np.testing.assert_array_equal(lab, union_find_labels(300, src, dst, start))
    # 300 one-way paths of 100 vertices each, interleaved so that no path is a run of rows:
    # past the parallel threshold; the head's label walks one edge a round, plus the quiet round.
    paths, length = 300, 100
    n = paths * length
    order = rng.permutation(n)
    chain = order.reshape(paths, length)
    a, b = chain[:, :-1].ravel(), chain[:, 1:].ravel()
    rp = np.zeros(n + 1, I32)
    np.add.at(rp, a + 1, 1)
    rp = np.cumsum(rp).astype(I32)
    cols = b[np.argsort(a, kind="stable")].astype(I32)
    start = np.empty(n, I32)
    start[chain.ravel()] = np.arange(n)                # each path's head holds its smallest label
    lab, rounds = cc_csr(rp, cols, n, start)
    assert rounds == length
    np.testing.assert_array_equal(lab, union_find_labels(n, a, b, start))
    assert len(np.unique(lab)) == paths


def test_component_edge_cases():
    lab, r = cc_dense(np.zeros((5, 5), F))
    assert (lab == np.arange(5)).all() and r == 1
    lab, r = cc_csr([0], [], 0)
    assert r == 1
    # a stored zero weight still joins in CSR form; in dense form 0 is no edge, -0 neither
    lab, _ = cc_csr([0, 1, 1], [1], 2)
    assert list(lab) == [0, 0]
    lab, _ = cc_dense(np.array([[0, -0.0], [0, 0]], F))
    assert list(lab) == [0, 1]
    lab, r = cc_dense(np.zeros((4, 4), F) + np.eye(4, k=1, dtype=F), labels=[3, 3, 3, 3])
    assert list(lab) == [3, 3, 3, 3] and r == 1  # labels constant on the component: one round
    lab, r = cc_csr([0, 1, 2, 3, 3], [1, 2, 3], 4, labels=[5, 2, 9, 7])
    assert list(lab) == [2, 2, 2, 2] and r == 3  # the least given label, two changing rounds


CC_CSR_REFUSALS = [
    ([1, 1, 2], [0, 1], "connected components: the CSR row pointers must run non-decreasing from 0 to at most nnz"),
    ([0, 2, 1], [0, 1], "connected components: the CSR row pointers must run non-decreasing from 0 to at most nnz"),
    ([0, 1, 3], [0, 1], "connected components: the CSR row pointers must run non-decreasing from 0 to at most nnz"),
    ([0, 1, 2], [0, 2], "connected components: a column index of the CSR adjacency is outside [0, n)"),
    ([0, 1, 2], [-1, 0], "connected components: a column index of the CSR adjacency is outside [0, n)"),
]


@pytest.mark.parametrize("rp,cols,message", CC_CSR_REFUSALS)
def test_csr_components_refuse_bad_structure_and_write_nothing(rp, cols, message):
    rp, cols = np.array(rp, I32), np.array(cols, I32)
    lab, rounds = np.array([5, 6], I32), np.full(1, 9, np.uint32)
    assert refusal(xp.xn_cc_iterate_csr, [addr(rp), addr(cols), addr(lab), addr(rounds)], [2, 2], None) == message
    assert list(lab) == [5, 6] and rounds[0] == 9


def test_components_refuse_sizes():
    b = np.zeros(4, I32)
    a = [addr(b)] * 4
    assert refusal(xp.xn_cc_iterate_csr, a, [2**31, 1], None) == \
        "connected components: the graph is too large for int32 indices"
    assert refusal(xp.xn_cc_iterate, a[:3], [2**32], None) == "xn_cc_iterate: size product overflows int64"


def test_components_same_bits_for_every_worker_count(monkeypatch):
    rng = np.random.default_rng(5)
    m = random_graph(rng, 700, 0.0015)
    rp, cols = to_csr(m)
    res = results_per_worker_count_and_serial(monkeypatch, lambda: (cc_dense(m), cc_csr(rp, cols, 700)))
    for (d, c) in res:
        np.testing.assert_array_equal(d[0], res[0][0][0])
        np.testing.assert_array_equal(c[0], res[0][0][0])
        assert d[1] == c[1] == res[0][0][1]


# ---- label propagation -----------------------------------------------------------------

def knn_graph(nb, n_ref, variant):
    nb = np.ascontiguousarray(nb, I32)
    n, k = nb.shape
    idx, w = np.full((n, k), 77, I32), np.full((n, k), 7.0, F)
    xp.xn_lp_knn_graph([addr(nb), addr(idx), addr(w)], [n, n_ref, k, variant], None)
    return idx, w


def test_knn_graph_weightings():
    nb = np.array([[1, 1, -3, 2], [0, 2, 0, 1], [-1, -1, -1, -1], [2, 0, 1, 3]], I32)
    idx, w = knn_graph(nb, 4, 0)
    np.testing.assert_array_equal(idx, [[1, 2, -1, -1], [0, 1, 2, -1], [-1] * 4, [0, 1, 2, 3]])
    np.testing.assert_array_equal(w, np.array([[0.5, 0.5, 0, 0], [1 / 3] * 3 + [0], [0] * 4, [0.25] * 4], F))
    idx1, w1 = knn_graph(nb, 4, 1)
    np.testing.assert_array_equal(idx1, idx)
    # degrees: times each index is listed by another row
    d = np.zeros(4)
    for i in range(4):
        for j in set(x for x in nb[i] if x >= 0):
            if j != i:
                d[j] += 1
    r = np.where(d == 0, 1.0, np.sqrt(d))
    want = np.zeros((4, 4))
    for i in range(4):
        for s, j in enumerate(idx[i]):
            if j >= 0 and j != i:
                want[i, s] = (1 / r[j]) / r[i]
    np.testing.assert_allclose(w1, want, rtol=1e-6)
    assert w1[1, 1] == 0 and w1[3, 3] == 0
    idx2, w2 = knn_graph(nb[:, :2], 9, 2)
    np.testing.assert_array_equal(w2, (idx2 >= 0).astype(F))


@pytest.mark.parametrize("n,n_ref,variant,message", [
    (3, 4, 0, "lp_knn_graph: invalid variant or non-square fit graph"),
    (4, 3, 1, "lp_knn_graph: invalid variant or non-square fit graph"),
    (4, 4, 3, "lp_knn_graph: invalid variant or non-square fit graph"),
    (4, 3, 2, "lp_knn_graph: neighbor outside reference rows"),  # in row 2: rows 0 and 1 stay unwritten too
])
def test_knn_graph_refusals_write_nothing(n, n_ref, variant, message):
    nb = np.array([[0, 1], [1, 2], [2, 3], [0, 0]], I32)
    idx, w = np.full((4, 2), 77, I32), np.full((4, 2), 7.0, F)
    assert refusal(xp.xn_lp_knn_graph, [addr(nb), addr(idx), addr(w)], [n, n_ref, 2, variant], None) == message
    assert (idx == 77).all() and (w == 7.0).all()


def knn_product(idx, w, Y):
    n, k = idx.shape
    out = np.full((n, Y.shape[1]), 7.0, F)
    xp.xn_lp_knn_product([addr(idx), addr(w), addr(Y), addr(out)], [n, len(Y), k, Y.shape[1]], None)
    return out


def dense_of(idx, w, n_ref):
    A = np.zeros((len(idx), n_ref))
    for i in range(len(idx)):
        for j, v in zip(idx[i], w[i]):
            if j < 0:
                break
            A[i, j] = v
    return A


def test_knn_product_matches_dense_and_spreads_non_finite_values():
    rng = np.random.default_rng(1)
    nb = rng.integers(-1, 30, (12, 5)).astype(I32)
    idx, w = knn_graph(nb, 30, 2)
    w = (w * rng.random(w.shape)).astype(F)
    Y = rng.random((30, 3)).astype(F)
    out = knn_product(idx, w, Y)
    np.testing.assert_allclose(out, dense_of(idx, w, 30) @ Y.astype(np.float64), rtol=1e-5, atol=1e-6)
    Y[4, 1] = np.inf
    Y[9, 2] = np.nan
    out = knn_product(idx, w, Y)
    with np.errstate(invalid="ignore"):
        want = dense_of(idx, w, 30) @ Y.astype(np.float64)
    np.testing.assert_array_equal(np.isnan(out), np.isnan(want))
    np.testing.assert_array_equal(np.isinf(out), np.isinf(want))
    fin = np.isfinite(want)
    np.testing.assert_allclose(out[fin], want[fin], rtol=1e-5, atol=1e-6)
    assert np.isnan(out[:, 2]).all()  # NaN reaches every row, absent rows weigh 0


@pytest.mark.parametrize("entry,message", [
    ("product", "lp_knn_product: neighbor outside reference rows"),
    ("iterate", "lp_iterate_knn: neighbor outside the graph's rows"),
])
def test_knn_readers_refuse_neighbours_past_the_rows(entry, message):
    idx = np.array([[0, 1], [1, 4], [-1, 9]], I32)  # 9 follows the row's first empty slot: never read
    w = np.ones((3, 2), F)
    Y = np.ones((3, 2), F)
    out = np.full((3, 2), 7.0, F)
    stats = np.full(2, 9, I32)
    if entry == "product":
        got = refusal(xp.xn_lp_knn_product, [addr(idx), addr(w), addr(Y), addr(out)], [3, 3, 2, 2], None)
    else:
        mask = np.ones(3, I32)
        got = refusal(xp.xn_lp_iterate_knn, [addr(idx), addr(w), addr(out), addr(Y), addr(mask), addr(stats)],
                      [3, 2, 2, 5, 0, 0, 0], [0.5])
    assert got == message
    assert (out == 7.0).all() and (stats == 9).all()
    idx[1, 1] = 2
    if entry == "product":
        xp.xn_lp_knn_product([addr(idx), addr(w), addr(Y), addr(out)], [3, 3, 2, 2], None)


def ref_iterate(A, F0, Y, mask, max_iter, spreading, tol, alpha):
    """float64 power iteration of the same update rule."""
    cur = F0.astype(np.float64)
    Y = Y.astype(np.float64)
    if max_iter <= 0:
        return F0, [1, 0]
    if tol > np.abs(cur).sum():
        return F0, [0, 1]
    for p in range(1, max_iter + 1):
        prev = cur
        P = A @ prev
        if spreading:
            cur = Y + alpha * P
        else:
            s = P.sum(axis=1, keepdims=True)
            s[s == 0] = 1
            cur = np.where(mask[:, None] == 0, Y, P / s)
        if p == max_iter:
            return cur, [max_iter, 0]
        if tol > np.abs(cur - prev).sum():
            return cur, [p, 1]


def lp_dense(W, F0, Y, mask, max_iter, spreading, tol, alpha):
    Fo = F0.copy()
    stats = np.full(2, 9, I32)
    xp.xn_lp_iterate([addr(W), addr(Fo), addr(Y), addr(mask), addr(stats)],
                     [len(W), Y.shape[1], max_iter, spreading] + tol_words(tol), [alpha])
    return Fo, list(stats)


def lp_knn(idx, w, F0, Y, mask, max_iter, spreading, tol, alpha):
    Fo = F0.copy()
    stats = np.full(2, 9, I32)
    xp.xn_lp_iterate_knn([addr(idx), addr(w), addr(Fo), addr(Y), addr(mask), addr(stats)],
                         [len(idx), idx.shape[1], Y.shape[1], max_iter, spreading] + tol_words(tol), [alpha])
    return Fo, list(stats)


def lp_problem(n=60, k=6, C=3, seed=3):
    rng = np.random.default_rng(seed)
    nb = np.argsort(rng.random((n, n)), axis=1)[:, :k].astype(I32)
    idx, w = knn_graph(nb, n, 0)
    A = dense_of(idx, w, n)
    labels = rng.integers(0, C, n)
    mask = (rng.random(n) < 0.7).astype(I32)
    Y = np.zeros((n, C), F)
    Y[np.arange(n), labels] = 1
    Y[mask != 0] = 0
    return idx, w, A.astype(F), Y, mask


@pytest.mark.parametrize("spreading,max_iter,tol", [(0, 30, 1e-3), (1, 30, 1e-3), (0, 200, 1e-30), (1, 1, 1e-3),
                                                     (1, 8, 0.0)])
def test_iterations_match_float64_on_dense_and_knn_graphs(spreading, max_iter, tol):
    idx, w, A, Y, mask = lp_problem()
    Ys = (Y * F(0.2)).astype(F) if spreading else Y
    F0 = Y.copy()
    got_d, sd = lp_dense(A, F0, Ys, mask, max_iter, spreading, tol, 0.8)
    got_k, sk = lp_knn(idx, w, F0, Ys, mask, max_iter, spreading, tol, 0.8)
    np.testing.assert_array_equal(bits(got_k), bits(got_d))
    assert sd == sk
    assert sd == [max_iter, 0] or (sd[1] == 1 and 1 <= sd[0] < max_iter)
    # float64 over the same pass count (a negative tolerance never stops early)
    want, _ = ref_iterate(A.astype(np.float64), F0, Ys, mask, sd[0], spreading, -1.0, 0.8)
    np.testing.assert_allclose(got_d, want, rtol=1e-5, atol=1e-6)
    if sd[1]:
        assert np.abs(got_d - lp_dense(A, F0, Ys, mask, sd[0] - 1, spreading, 0.0, 0.8)[0]).sum() < tol or \
            sd[0] == 1


@pytest.mark.parametrize("max_iter,F0,tol,want_stats,changed", [
    (0, "labels", 1e-3, [1, 0], False),
    (5, "zeros", 1e-3, [0, 1], False),
    (1, "labels", 1e-30, [1, 0], True),
    (3, "labels", 1e30, [0, 1], False),  # the start itself is within the tolerance of zero
])
def test_iteration_edge_cases(max_iter, F0, tol, want_stats, changed):
    idx, w, A, Y, mask = lp_problem(n=10, k=3)
    F0 = Y.copy() if F0 == "labels" else np.zeros_like(Y)
    for run in (lambda: lp_dense(A, F0, Y, mask, max_iter, 0, tol, 0.5),
                lambda: lp_knn(idx, w, F0, Y, mask, max_iter, 0, tol, 0.5)):
        got, stats = run()
        assert stats == want_stats
        assert (bits(got) != bits(F0)).any() == changed


def test_variant_codes_dense_reads_bit_zero_knn_any_nonzero():
    idx, w, A, Y, mask = lp_problem(n=12, k=3)
    dense = {v: lp_dense(A, Y, Y, mask, 3, v, 0.0, 0.5) for v in (0, 1, 2, 3)}
    knn = {v: lp_knn(idx, w, Y, Y, mask, 3, v, 0.0, 0.5) for v in (0, 1, 2)}
    assert (bits(dense[1][0]) != bits(dense[0][0])).any()
    for same, base in ((dense[2], dense[0]), (dense[3], dense[1]), (knn[2], knn[1]), (knn[0], dense[0])):
        np.testing.assert_array_equal(bits(same[0]), bits(base[0]))


def test_propagation_row_with_zero_product_stays_zero():
    W = np.zeros((3, 3), F)
    W[0, 1] = 1
    Y = np.array([[0, 0], [1, 0], [0, 1]], F)
    mask = np.array([1, 1, 0], I32)
    got, stats = lp_dense(W, np.zeros((3, 2), F) + Y, Y, mask, 2, 0, 1e-9, 0.5)
    np.testing.assert_array_equal(got[2], [0, 1])
    np.testing.assert_array_equal(got[1], [0, 0])  # row 1 has no edge: product 0, divided by 1


def test_non_finite_labels_walk_every_row():
    idx, w, A, Y, mask = lp_problem(n=12, k=3)
    F0 = Y.copy()
    F0[5, 0] = np.nan
    got_d, sd = lp_dense(A, F0, Y, mask, 2, 1, 1e-3, 0.5)
    got_k, sk = lp_knn(idx, w, F0, Y, mask, 2, 1, 1e-3, 0.5)
    np.testing.assert_array_equal(np.isnan(got_k), np.isnan(got_d))
    assert sd == sk


def test_label_propagation_same_bits_for_every_worker_count(monkeypatch):
    idx, w, A, Y, mask = lp_problem(n=300, k=8)
    res = results_per_worker_count_and_serial(monkeypatch, lambda: (lp_knn(idx, w, Y, Y, mask, 20, 0, 1e-6, 0.5),
                                                         knn_product(idx, w, Y)))
    for (it, pr) in res[1:]:
        np.testing.assert_array_equal(bits(it[0]), bits(res[0][0][0]))
        assert it[1] == res[0][0][1]
        np.testing.assert_array_equal(bits(pr), bits(res[0][1]))


@pytest.mark.parametrize("name,addrs,sizes,floats,message", [
    ("xn_lp_knn_graph", 3, [2**62, 1, 2, 2], None, "xn_lp_knn_graph: size product overflows int64"),
    ("xn_lp_knn_product", 4, [2, 2**62, 1, 2], None, "xn_lp_knn_product: size product overflows int64"),
    ("xn_lp_iterate", 5, [2**32, 1, 1, 0, 0, 0], [0.5], "xn_lp_iterate: size product overflows int64"),
    ("xn_lp_iterate_knn", 6, [3, 1, 2**62, 1, 0, 0, 0], [0.5], "xn_lp_iterate_knn: size product overflows int64"),
    ("xn_pr_iterate", 6, [2**32, 1, 0, 0], [0.5], "xn_pr_iterate: size product overflows int64"),
    ("xn_louvain", 3, [2**32, 0], [1.0, 1e-7], "xn_louvain: size product overflows int64"),
    ("xn_louvain_csr", 5, [2, 2**61, 1, 0], [1.0, 1e-7], "xn_louvain_csr: size product overflows int64"),
    ("xn_cc_iterate_csr", 4, [2, 2**61], None, "xn_cc_iterate_csr: size product overflows int64"),
])
def test_counts_past_int64_are_refused_by_entry_name(name, addrs, sizes, floats, message):
    b = np.zeros(8, I32)
    assert refusal(getattr(xp, name), [addr(b)] * addrs, sizes, floats) == message
    assert (b == 0).all()


# ---- PageRank on a dense transition matrix ----------------------------------------------

def pr_dense(M, ranks, pers, dang, flags, max_iter, tol, alpha):
    r = ranks.copy()
    info = np.full(2, 9, I32)
    xp.xn_pr_iterate([addr(M), addr(r), addr(pers), addr(dang), addr(flags), addr(info)],
                     [len(M), max_iter] + tol_words(tol), [alpha])
    return r, list(info)


def pr_problem(n, seed=0, p=0.1):
    rng = np.random.default_rng(seed)
    A = (rng.random((n, n)) < p) * rng.random((n, n))
    deg = A.sum(1)
    flags = (deg == 0).astype(I32)
    M = np.divide(A, deg[:, None], out=np.zeros_like(A), where=deg[:, None] > 0).astype(F)
    u = np.full(n, 1 / n, F)
    pers = rng.random(n)
    pers = (pers / pers.sum()).astype(F)
    return M, u, pers, u.copy(), flags


def pr_ref(M, x, pers, dang, flags, updates, alpha):
    M, x, pers, dang = (a.astype(np.float64) for a in (M, x, pers, dang))
    for _ in range(updates):
        dm = x[flags != 0].sum()
        x = alpha * (M.T @ x + dang * dm) + (1 - alpha) * pers
    return x


@pytest.mark.parametrize("n,max_iter", [(1, 5), (50, 30), (300, 60)])
def test_dense_pagerank_matches_float64_power_iteration(n, max_iter):
    M, u, pers, dang, flags = pr_problem(n, seed=n)
    r, info = pr_dense(M, u, pers, dang, flags, max_iter, 0.0, 0.85)
    assert info == [max_iter, 0]  # a zero tolerance never converges
    np.testing.assert_allclose(r, pr_ref(M, u, pers, dang, flags, max_iter, 0.85), rtol=1e-5)
    r2, info2 = pr_dense(M, u, pers, dang, flags, 1000, 1e-6, 0.85)
    assert info2[1] == 1 and 1 <= info2[0] < 1000
    np.testing.assert_allclose(r2, pr_ref(M, u, pers, dang, flags, info2[0], 0.85), rtol=1e-5)


def l1_change(a, b):
    out = np.full(1, 7.0, F)
    xp.xn_absdiff_sum([addr(a), addr(b), addr(out)], [a.size], None)
    return float(out[0])


@pytest.mark.parametrize("loop", ["pagerank", "labels"])
def test_tolerance_is_the_exact_float64_of_its_two_words(loop):
    # With the change of pass k as the tolerance the strict test fails at k; one float64 ulp
    # above it passes at k, although both round to the same float32.
    M, u, pers, dang, flags = pr_problem(40, seed=4)
    idx, w, A, Y, mask = lp_problem(n=40, k=5)
    if loop == "pagerank":
        run = lambda m, tol: pr_dense(M, u, pers, dang, flags, m, tol, 0.85)  # noqa: E731
    else:
        run = lambda m, tol: lp_dense(A, Y, Y, mask, m, 0, tol, 0.8)  # noqa: E731
    k = 4
    err = l1_change(run(k, 0.0)[0], run(k - 1, 0.0)[0])
    assert err > l1_change(run(k + 1, 0.0)[0], run(k, 0.0)[0]) > 0
    above = np.nextafter(err, np.inf)
    assert F(above) == F(err)
    assert run(50, above)[1] == [k, 1]
    assert run(50, err)[1] == [k + 1, 1]


def test_dense_pagerank_edge_cases():
    M, u, pers, dang, flags = pr_problem(20)
    start = np.arange(20, dtype=F)
    r, info = pr_dense(M, start, pers, dang, flags, 0, 1e-6, 0.85)
    assert info == [0, 0] and (bits(r) == bits(start)).all()
    # nothing but dangling vertices: all rank goes by the dangling distribution
    r, info = pr_dense(np.zeros((20, 20), F), u, pers, pers, np.ones(20, I32), 3, 0.0, 0.85)
    np.testing.assert_allclose(r, pers, rtol=1e-6)
    nanM = M.copy()
    nanM[3, 4] = np.nan
    r, info = pr_dense(nanM, u, pers, dang, flags, 7, 1e-3, 0.85)
    assert info == [7, 0]  # a NaN change never converges


def test_dense_pagerank_same_bits_for_every_worker_count(monkeypatch):
    M, u, pers, dang, flags = pr_problem(600, p=0.02)
    res = results_per_worker_count_and_serial(monkeypatch, lambda: pr_dense(M, u, pers, dang, flags, 20, 0.0, 0.85))
    for r, info in res[1:]:
        np.testing.assert_array_equal(bits(r), bits(res[0][0]))
        assert info == res[0][1]


# ---- PageRank on CSR and dense adjacency through the graph executor ---------------------

def pr_csr(rp, cols, wts, n, max_iter, tol, alpha=0.85, start=None, pers=None, dang=None, unweighted=0,
           weights_present=1):
    rp, cols = np.asarray(rp, I32), np.asarray(cols, I32)
    wts = np.asarray(wts, F)
    nnz = len(cols)
    if nnz == 0:
        cols, wts = np.zeros(1, I32), np.zeros(1, F)
    u = np.full(max(n, 1), 1 / max(n, 1), F)
    r = (u if start is None else np.asarray(start, F)).copy()
    p = u if pers is None else np.asarray(pers, F)
    d = u if dang is None else np.asarray(dang, F)
    info = np.full(2, 9, I32)
    xp.xn_pr_csr([addr(rp), addr(cols), addr(wts), addr(r), addr(p), addr(d), addr(info)],
                 [n, nnz, weights_present, max_iter] + tol_words(tol) +
                 [unweighted, int(start is None), int(pers is None), int(dang is None)], [alpha])
    return r, list(info)


def pr_sparse(A, max_iter, tol, alpha=0.85, unweighted=0):
    n = len(A)
    u = np.full(n, 1 / n, F)
    r, info = u.copy(), np.full(2, 9, I32)
    xp.xn_pr_iterate_sparse([addr(A), addr(r), addr(u), addr(u), addr(info)],
                            [n, max_iter] + tol_words(tol) + [unweighted], [alpha])
    return r, list(info)


def adjacency(n, seed, p=0.05):
    rng = np.random.default_rng(seed)
    A = ((rng.random((n, n)) < p) * rng.random((n, n))).astype(F)
    A[rng.random((n, n)) < p / 4] = 0
    return A


def csr_of(A):
    rp, cols = to_csr(A)
    return rp, cols, [A[i, j] for i in range(len(A)) for j in np.nonzero(A[i])[0]]


def pr_float64(A, updates, alpha, unweighted=False):
    n = len(A)
    W = (A != 0).astype(np.float64) if unweighted else A.astype(np.float64)
    deg = W.sum(1)
    T = np.divide(W, deg[:, None], out=np.zeros_like(W), where=deg[:, None] > 0)
    return pr_ref(T, np.full(n, 1 / n), np.full(n, 1 / n), np.full(n, 1 / n), (deg == 0).astype(I32), updates, alpha)


@pytest.mark.parametrize("n,unweighted", [(1, 0), (40, 0), (300, 0), (300, 1), (2100, 0)])
def test_pagerank_forms_match_float64_and_each_other(n, unweighted):
    A = adjacency(n, n, p=min(0.05, 8 / n))
    rp, cols, wts = csr_of(A)
    r_csr, i_csr = pr_csr(rp, cols, wts, n, 25, 0.0, unweighted=unweighted)
    r_sp, i_sp = pr_sparse(A, 25, 0.0, unweighted=unweighted)
    assert i_csr == i_sp == [25, 0]
    np.testing.assert_array_equal(bits(r_csr), bits(r_sp))
    np.testing.assert_allclose(r_csr, pr_float64(A, 25, 0.85, unweighted), rtol=1e-5)
    # the dense-transition form on the same transition matrix, uniform vectors passed in
    W = (A != 0).astype(F) if unweighted else A
    deg = W.astype(np.float64).sum(1)
    T = np.divide(W, deg[:, None], out=np.zeros_like(W), where=deg[:, None] > 0).astype(F)
    u = np.full(n, 1 / n, F)
    r_t, i_t = pr_dense(T, u, u, u, (deg == 0).astype(I32), 25, 0.0, 0.85)
    np.testing.assert_allclose(r_t, r_csr, rtol=1e-5)


@pytest.mark.parametrize("tol", [1e-6, 1e-7])
def test_pagerank_converges_and_reports_its_updates(tol):
    A = adjacency(200, 7)
    rp, cols, wts = csr_of(A)
    r, info = pr_csr(rp, cols, wts, 200, 500, tol)
    assert info[1] == 1 and 1 < info[0] < 500
    np.testing.assert_allclose(r, pr_float64(A, info[0], 0.85), rtol=1e-5)
    assert np.abs(r - pr_float64(A, 2000, 0.85)).sum() < 1e-5  # the L1 gap to the fixed point
    r_sp, info_sp = pr_sparse(A, 500, tol)
    np.testing.assert_array_equal(bits(r_sp), bits(r))
    assert info_sp == info


def test_pagerank_edge_cases():
    A = adjacency(30, 3)
    rp, cols, wts = csr_of(A)
    start = np.arange(30, dtype=F)
    r, info = pr_csr(rp, cols, wts, 30, 0, 1e-6, start=start)
    assert info == [0, 0] and (bits(r) == bits(start)).all()
    r, info = pr_csr(rp, cols, wts, 30, 0, 1e-6)
    assert info == [0, 0] and (r == F(1 / 30)).all()
    # nnz 0: every vertex dangling, rank spread by the dangling distribution
    r, info = pr_csr([0] * 31, [], [], 30, 4, 0.0)
    np.testing.assert_allclose(r, 1 / 30, rtol=1e-6)
    # zero weights drop their entries; a row of only zero weights is dangling
    r0, _ = pr_csr([0, 2, 3, 3], [1, 2, 0], [0, 1, 0], 3, 6, 0.0)
    r1, _ = pr_csr([0, 1, 1, 1], [2], [1], 3, 6, 0.0)
    np.testing.assert_array_equal(bits(r0), bits(r1))
    # unweighted: weights only decide which entries exist
    r2, _ = pr_csr([0, 2, 3, 3], [1, 2, 0], [0, 5, 0], 3, 6, 0.0, unweighted=1)
    np.testing.assert_array_equal(bits(r2), bits(r1))
    r3, _ = pr_csr([0, 2, 3, 3], [1, 2, 0], [1, 1, 1], 3, 6, 0.0, weights_present=0)
    r4, _ = pr_csr([0, 2, 3, 3], [1, 2, 0], [2, 7, 3], 3, 6, 0.0)
    r5, _ = pr_csr([0, 2, 3, 3], [1, 2, 0], [2, 7, 3], 3, 6, 0.0, unweighted=1)
    np.testing.assert_array_equal(bits(r3), bits(r5))
    assert not (bits(r4) == bits(r3)).all()


PR_REFUSALS = [
    ([0, 2, 3], [0, 2, 1], "PageRank: a column index of the CSR adjacency is outside [0, n)"),
    ([0, 2, 3], [1, 0, -1], "PageRank: a column index of the CSR adjacency is outside [0, n)"),
    ([0, 2, 3], [1, 1, 0], "PageRank: the CSR adjacency's columns must be strictly ascending within every row "
                           "(scipy: A.sort_indices(), and no duplicate entries)"),
    ([0, 2, 3], [1, 0, 0], "PageRank: the CSR adjacency's columns must be strictly ascending within every row "
                           "(scipy: A.sort_indices(), and no duplicate entries)"),
    ([0, 2, 3], [2, 0, 0], "PageRank: a column index of the CSR adjacency is outside [0, n)"),  # that message wins
    ([1, 2, 3], [0, 1, 0], "PageRank: the CSR row pointers must run non-decreasing from 0 to nnz"),
    ([0, 3, 2], [0, 1, 0], "PageRank: the CSR row pointers must run non-decreasing from 0 to nnz"),
    ([0, 1, 2], [0, 1, 0], "PageRank: the CSR row pointers must run non-decreasing from 0 to nnz"),
]


@pytest.mark.parametrize("rp,cols,message", PR_REFUSALS)
def test_pagerank_csr_refusals_leave_outputs_untouched(rp, cols, message):
    rp, cols, wts = np.array(rp, I32), np.array(cols, I32), np.ones(3, F)
    r, v, info = np.full(2, 7.0, F), np.full(2, 0.5, F), np.full(2, 9, I32)
    got = refusal(xp.xn_pr_csr, [addr(rp), addr(cols), addr(wts), addr(r), addr(v), addr(v), addr(info)],
                  [2, 3, 1, 5, 0, 0, 0, 0, 0, 0], [0.85])
    assert got == message
    assert (r == 7.0).all() and (info == 9).all()


def test_pagerank_too_large_and_size_products():
    b = np.zeros(8, I32)
    assert refusal(xp.xn_pr_csr, [addr(b)] * 7, [2**31, 0, 0, 1, 0, 0, 0, 0, 0, 0], [0.85]) == \
        "PageRank: the graph is too large for int32 indices"
    assert refusal(xp.xn_pr_csr, [addr(b)] * 7, [2, 2**61, 0, 1, 0, 0, 0, 0, 0, 0], [0.85]) == \
        "xn_pr_csr: size product overflows int64"
    assert refusal(xp.xn_pr_iterate_sparse, [addr(b)] * 5, [2**32, 1, 0, 0, 0], [0.85]) == \
        "xn_pr_iterate_sparse: size product overflows int64"
    assert (b == 0).all()


def test_pagerank_same_bits_for_every_worker_count(monkeypatch):
    # large enough that the launches split over workers
    rng = np.random.default_rng(11)
    n, e = 20000, 120000
    key = np.unique(rng.integers(0, n, e) * n + rng.integers(0, n, e))
    src, dst = key // n, key % n
    rp = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))]).astype(I32)
    wts = rng.random(len(key)).astype(F)
    A = adjacency(700, 11, p=0.02)
    res = results_per_worker_count_and_serial(monkeypatch, lambda: (pr_csr(rp, dst, wts, n, 15, 0.0), pr_sparse(A, 15, 0.0)))
    for (c, s) in res[1:]:
        np.testing.assert_array_equal(bits(c[0]), bits(res[0][0][0]))
        np.testing.assert_array_equal(bits(s[0]), bits(res[0][1][0]))


@pytest.mark.parametrize("spreading", [0, 1])
def test_one_pass_is_the_clamp_of_an_exact_product(spreading):
    # small integers make W·F exact, so one pass is exactly the float32 clamp of that product
    rng = np.random.default_rng(8)
    n, C = 9, 4
    W = rng.integers(0, 3, (n, n)).astype(F)
    F0 = rng.integers(0, 4, (n, C)).astype(F)
    Y = rng.random((n, C)).astype(F)
    mask = np.array([1, 0] * 4 + [1], I32)
    got, stats = lp_dense(W, F0, Y, mask, 1, spreading, 1e-30, 0.3)
    P = (W.astype(np.float64) @ F0.astype(np.float64)).astype(F)
    if spreading:
        want = Y + P * F(0.3)
    else:
        s = P.sum(axis=1, keepdims=True)
        s[s == 0] = 1
        want = np.where(mask[:, None] == 0, Y, P / s)
    assert stats == [1, 0]
    np.testing.assert_array_equal(bits(got), bits(want))
