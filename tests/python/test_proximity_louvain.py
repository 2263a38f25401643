"""deruzo_proximity Louvain: planted communities found, the quality against a float64
modularity of the returned labels, dense = CSR bit for bit, self-loops, level limits,
the CSR and degree refusals with outputs untouched, worker counts."""
import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count_and_serial

F = np.float32
I32 = np.int32


def louvain_dense(A, max_levels=0, resolution=1.0, tol=1e-7):
    n = len(A)
    lab = np.full(max(n, 1), -7, I32)
    st = np.full(2, -7, F)
    xp.xn_louvain([addr(A), addr(lab), addr(st)], [n, max_levels], [resolution, tol])
    return lab[:n], st


def to_csr(A):
    n = len(A)
    rp, cols, w = [0], [], []
    for i in range(n):
        nz = np.flatnonzero(A[i] != 0)
        cols += nz.tolist()
        w += A[i, nz].tolist()
        rp.append(len(cols))
    return np.array(rp, I32), np.array(cols or [0], I32), np.array(w or [0], F)


def louvain_csr(rp, cols, w, n, weighted=1, max_levels=0, resolution=1.0, tol=1e-7):
    lab = np.full(max(n, 1), -7, I32)
    st = np.full(2, -7, F)
    xp.xn_louvain_csr([addr(rp), addr(cols), addr(w), addr(lab), addr(st)], [n, len(cols), weighted, max_levels],
                      [resolution, tol])
    return lab[:n], st


def modularity(A, labels, gamma=1.0):
    A = A.astype(np.float64)
    m = np.triu(A).sum()
    k = A.sum(1) + np.diag(A)
    same = labels[:, None] == labels[None, :]
    intra = np.triu(A * same).sum()
    tot = np.array([k[labels == c].sum() for c in np.unique(labels)])
    return intra / m - gamma * np.sum((tot / (2 * m)) ** 2)


def planted(blocks, size, p_in, p_out, seed, weighted=False):
    rng = np.random.default_rng(seed)
    n = blocks * size
    b = np.repeat(np.arange(blocks), size)
    P = np.where(b[:, None] == b[None, :], p_in, p_out)
    U = np.triu(rng.random((n, n)) < P, 1)
    W = rng.uniform(0.5, 2.0, (n, n)) if weighted else np.ones((n, n))
    A = (U * W).astype(F)
    return A + A.T, b


def same_partition(a, b):
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


@pytest.mark.parametrize("blocks,size,weighted", [(2, 10, False), (8, 25, False), (4, 30, True)])
def test_planted_partitions_found_and_quality_checked(blocks, size, weighted):
    if blocks == 2:
        A = np.zeros((20, 20), F)
        for c in range(2):
            A[c * 10:(c + 1) * 10, c * 10:(c + 1) * 10] = 1
        np.fill_diagonal(A, 0)
        A[9, 10] = A[10, 9] = 1                       # two cliques joined by one edge
        truth = np.repeat([0, 1], 10)
    else:
        A, truth = planted(blocks, size, 0.5, 0.01, blocks * size, weighted)
    lab, st = louvain_dense(A)
    assert same_partition(lab, truth)
    assert sorted(set(lab.tolist())) == list(range(blocks))
    assert st[0] == pytest.approx(modularity(A, lab), abs=1e-5)
    rp, cols, w = to_csr(A)
    lab2, st2 = louvain_csr(rp, cols, w, len(A))
    assert lab2.tolist() == lab.tolist() and st2.view(np.uint32).tolist() == st.view(np.uint32).tolist()


@pytest.mark.parametrize("resolution", [1.0, 0.5])
def test_four_cliques_joined_by_single_edges(resolution):
    A = np.zeros((80, 80), F)
    for c in range(4):
        A[c * 20:(c + 1) * 20, c * 20:(c + 1) * 20] = 1
        nxt = ((c + 1) % 4) * 20
        A[c * 20, nxt + 1] = A[nxt + 1, c * 20] = 1
    np.fill_diagonal(A, 0)
    lab, st = louvain_dense(A, resolution=resolution)
    if resolution == 1.0:
        assert same_partition(lab, np.repeat(np.arange(4), 20))
    assert st[0] == pytest.approx(modularity(A, lab, resolution), abs=1e-5)
    rp, cols, w = to_csr(A)
    lab2, st2 = louvain_csr(rp, cols, w, 80, resolution=resolution)
    assert lab2.tolist() == lab.tolist() and st2.tobytes() == st.tobytes()


def test_self_loops_and_levels():
    A, truth = planted(4, 20, 0.6, 0.02, 7)
    A[np.arange(0, 80, 7), np.arange(0, 80, 7)] = 3.0   # self-loops count once in m, twice in degrees
    lab, st = louvain_dense(A)
    assert same_partition(lab, truth)
    assert st[0] == pytest.approx(modularity(A, lab), abs=1e-5)
    one, st1 = louvain_dense(A, max_levels=1)
    assert st1[1] == 1.0
    assert st1[0] == pytest.approx(modularity(A, one), abs=1e-5)


def test_no_move_helps_keeps_singletons():
    A = np.zeros((4, 4), F)
    A[0, 1] = A[1, 0] = 1
    A[2, 3] = A[3, 2] = 1
    lab, st = louvain_dense(A, resolution=10.0)          # a high resolution makes every merge lose
    assert lab.tolist() == [0, 1, 2, 3] and st[1] == 1.0


def test_unweighted_csr_reads_ones():
    A, _ = planted(3, 12, 0.7, 0.05, 2, weighted=True)
    rp, cols, w = to_csr(A)
    lab, st = louvain_csr(rp, cols, np.full(len(cols), 9.0, F), len(A), weighted=0)
    lab1, st1 = louvain_dense((A != 0).astype(F))
    assert lab.tolist() == lab1.tolist() and st.tolist() == st1.tolist()


CSR_CASES = [
    ([0, 0, 0], [], [], 2, "Louvain: the graph has no edges"),
    ([0, 2, 2], [1, 2], [1, 1], 2, "Louvain: a column index of the CSR adjacency is outside [0, n)"),
    ([0, 1, 2], [1, 2], [1, 1], 2, "Louvain: a column index of the CSR adjacency is outside [0, n)"),
    ([0, 2, 3], [1, 1, 0], [1, 1, 1], 2, "Louvain: the CSR adjacency's columns must be strictly ascending within "
     "every row (scipy: A.sort_indices(), and no duplicate entries)"),
    ([0, 1, 2], [1, 0], [1, 2], 2, "Louvain: the adjacency matrix must be symmetric (an undirected graph)"),
    ([0, 1, 2], [1, 0], [np.nan, np.nan], 2, "Louvain: the adjacency matrix must be symmetric (an undirected graph)"),
    ([0, 1, 2], [1, 0], [0, 0], 2, "Louvain: the graph has no edges"),
    ([0, 2, 1], [1, 0], [1, 1], 2, "Louvain: the CSR row pointers must run non-decreasing from 0 to nnz"),
    ([0, 1, 3], [1, 0], [1, 1], 2, "Louvain: the CSR row pointers must run non-decreasing from 0 to nnz"),
    ([0, 1, 2], [1, 0], [np.inf, np.inf], 2,
     "Louvain: a weighted degree is not finite or too large for the fixed-point totals"),
    # the earlier check wins: outside [0, n) over a repeated column, asymmetry over no edges
    ([0, 2, 3], [1, 1, 2], [1, 1, 1], 2, "Louvain: a column index of the CSR adjacency is outside [0, n)"),
    ([0, 1, 1], [1], [0], 2, "Louvain: the adjacency matrix must be symmetric (an undirected graph)"),
]


@pytest.mark.parametrize("rp,cols,w,n,message", CSR_CASES)
def test_csr_refusals_leave_outputs(rp, cols, w, n, message):
    lab = np.full(n, -7, I32)
    st = np.full(2, -7, F)
    rp, cols, w = np.array(rp, I32), np.array(cols, I32), np.array(w, F)
    assert refusal(xp.xn_louvain_csr, [addr(rp), addr(cols), addr(w), addr(lab), addr(st)], [n, len(cols), 1, 0],
                   [1.0, 1e-7]) == message
    assert lab.tolist() == [-7] * n and st.tolist() == [-7, -7]


def test_dense_degree_refusal():
    A = np.array([[0, np.inf], [np.inf, 0]], F)
    lab, st = np.full(2, -7, I32), np.full(2, -7, F)
    assert refusal(xp.xn_louvain, [addr(A), addr(lab), addr(st)], [2, 0], [1.0, 1e-7]) == \
        "Louvain: a weighted degree is not finite or too large for the fixed-point totals"
    assert lab.tolist() == [-7, -7] and st.tolist() == [-7, -7]


@pytest.mark.parametrize("n,nnz", [(2**31, 0), (2, 2**31)])
def test_csr_too_large_for_int32_refused_before_reading(n, nnz):
    b = np.full(4, -7, I32)
    assert refusal(xp.xn_louvain_csr, [addr(b)] * 5, [n, nnz, 1, 0], [1.0, 1e-7]) == \
        "Louvain: the graph is too large for int32 indices"
    assert (b == -7).all()


def test_same_bits_for_every_worker_count(monkeypatch):
    A, _ = planted(5, 30, 0.4, 0.02, 11, weighted=True)
    runs = results_per_worker_count_and_serial(monkeypatch, lambda: louvain_dense(A))
    for lab, st in runs[1:]:
        assert lab.tolist() == runs[0][0].tolist() and st.tobytes() == runs[0][1].tobytes()
