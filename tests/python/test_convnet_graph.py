"""deruzo_convnet: CSR build, self loops, GCN normalisation, SpMM, SAGE max and L2 normalisation."""
import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import THREADS, addr, bits, fd_grad, flush32, refused, set_threads


def csr_build(src, dst, n):
    src, dst = np.asarray(src, np.int32), np.asarray(dst, np.int32)
    nnz = len(src)
    out = np.full(n + 1 + 2 * nnz, -9, np.int32)
    perm = np.full(max(nnz, 1), -9, np.int32)
    assert m.x_cnn_csr_build(addr(src), addr(dst), addr(out), addr(perm), [n, nnz]) == n + 1 + 2 * nnz
    return out, perm[:nnz]


def random_graph(n, nnz, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, n, nnz).astype(np.int32), rng.integers(0, n, nnz).astype(np.int32)


def test_csr_example():
    out, perm = csr_build([1, 0, 0, 0], [0, 2, 1, 1], 3)
    assert out.tolist() == [0, 3, 4, 4, 1, 1, 2, 0, 0, 0, 0, 1]
    assert perm.tolist() == [2, 3, 1, 0]


@pytest.mark.parametrize("n,nnz", [(1, 0), (5, 12), (50, 400), (7, 100)])
def test_csr_against_stable_lexsort(n, nnz):
    src, dst = random_graph(n, nnz, n + nnz)
    out, perm = csr_build(src, dst, n)
    want = np.lexsort((dst, src))
    assert np.array_equal(perm, want)
    assert np.array_equal(out[:n + 1], np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))]))
    assert np.array_equal(out[n + 1:n + 1 + nnz], dst[want]) and np.array_equal(out[n + 1 + nnz:], src[want])


def test_csr_build_refusals_and_empty():
    out = np.full(4, -9, np.int32)
    assert m.x_cnn_csr_build(0, 0, addr(out), 0, [3, 0]) == 4 and out.tolist() == [0, 0, 0, 0]
    src = np.array([0, 1, 2, 7], np.int32)
    dst = np.array([1, 2, 3, 0], np.int32)
    big = np.full(32, -9, np.int32)
    refused("x_cnn csr_build: edge 3 names node 7, outside 0..4", m.x_cnn_csr_build, addr(src), addr(dst), addr(big),
            addr(big), [5, 4])
    assert np.all(big == -9)
    refused("x_cnn csr_build: positive n and nnz >= 0 required", m.x_cnn_csr_build, 0, 0, 0, 0, [0, 0])
    refused("x_cnn csr_build: n and nnz must be below 2^31", m.x_cnn_csr_build, 0, 0, 0, 0, [2**31, 0])
    refused("deruzo: null int32 buffer address", m.x_cnn_csr_build, addr(src), addr(dst), 0, addr(big), [5, 4])


def gcn_loops(src, dst, w, n, improved):
    src, dst, w = np.asarray(src, np.int32), np.asarray(dst, np.int32), np.asarray(w, np.float32)
    nnz = len(src)
    so, do, wo = np.full(nnz + n, -9, np.int32), np.full(nnz + n, -9, np.int32), np.full(nnz + n, -9, np.float32)
    kept = m.x_cnn_gcn_loops([addr(src), addr(dst), addr(w), addr(so), addr(do), addr(wo)], [n, nnz, improved])
    return kept, so[:kept + n], do[:kept + n], wo[:kept + n]


@pytest.mark.parametrize("improved,fill", [(0, 1.0), (1, 2.0)])
def test_self_loops_last_one_wins(improved, fill):
    kept, so, do, wo = gcn_loops([2, 0, 2, 1], [2, 1, 2, 0], [0.5, 3.0, 0.7, 4.0], 3, improved)
    assert kept == 2
    assert so.tolist() == [0, 1, 0, 1, 2] and do.tolist() == [1, 0, 0, 1, 2]
    assert wo.tolist() == [3.0, 4.0, fill, fill, np.float32(0.7)]


def test_self_loops_refusals():
    refused("x_cnn gcn_loops: addrs [src, dst, w, src_out, dst_out, w_out], positive n and nnz >= 0 required",
            m.x_cnn_gcn_loops, [1, 2, 3, 4, 5], [3, 0, 0])
    src = np.array([0, -1], np.int32)
    buf = np.full(8, -9, np.int32)
    wb = np.full(8, -9, np.float32)
    refused("x_cnn gcn_loops: edge 1 names node -1, outside 0..4", m.x_cnn_gcn_loops,
            [addr(src), addr(src), addr(wb), addr(buf), addr(buf), addr(wb)], [5, 2, 0])
    assert np.all(buf == -9) and np.all(wb == -9)
    so, do, wo = np.zeros(2, np.int32), np.zeros(2, np.int32), np.zeros(2, np.float32)
    assert m.x_cnn_gcn_loops([0, 0, 0, addr(so), addr(do), addr(wo)], [2, 0, 1]) == 0
    assert wo.tolist() == [2.0, 2.0]


def gcn_chain(n, nnz, seed):
    src, dst = random_graph(n, nnz, seed)
    w = np.random.default_rng(seed).uniform(0.5, 2.0, nnz).astype(np.float32)
    kept, so, do, wo = gcn_loops(src, dst, w, n, 0)
    csr, perm = csr_build(so, do, n)
    return csr, wo[perm], kept + n


def test_gcn_norm_against_dense():
    n = 12
    csr, w, nnz = gcn_chain(n, 40, 3)
    out = np.full(nnz, -9, np.float32)
    assert m.x_cnn_gcn_norm(addr(w), addr(out), addr(csr), [n, 1, nnz, 0]) == nnz
    rows, cols = csr[n + 1 + nnz:], csr[n + 1:n + 1 + nnz]
    A = np.zeros((n, n))
    np.add.at(A, (rows, cols), w.astype(np.float64))
    d = A.sum(axis=1) ** -0.5
    assert np.allclose(out, w * d[cols] * d[rows], rtol=1e-6)


def test_gcn_norm_degenerate_degrees():
    # node 1 has weights summing to zero: its edges normalise to signed zeros.
    csr = np.array([0, 1, 3, 4, 0, 1, 2, 2, 0, 1, 1, 2], np.int32)
    w = np.array([1.0, 2.0, -2.0, 1.0], np.float32)
    out = np.empty(4, np.float32)
    m.x_cnn_gcn_norm(addr(w), addr(out), addr(csr), [3, 1, 4, 0])
    assert out[0] == 1.0 and bits(out)[1] == 0 and bits(out)[2] == 0x80000000 and out[3] == 1.0
    refused("x_cnn gcn_norm: at least one edge (the self loops) is required", m.x_cnn_gcn_norm, 0, 0,
            addr(np.zeros(4, np.int32)), [3, 2, 0, 0])


def spmm(w, x, csr, n, F, mode):
    out = np.full(n * F, -9, np.float32)
    assert m.x_cnn_spmm(addr(w), addr(x), addr(out), addr(csr), [n, F, len(w), mode]) == n * F
    return out.reshape(n, F)


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_spmm_modes_against_dense(mode):
    n, F = 9, 5
    src, dst = random_graph(n, 30, 7)
    src[:2] = 8  # node 8 has edges; some nodes have none
    csr, _ = csr_build(src, dst, n)
    rng = np.random.default_rng(mode)
    w = rng.uniform(0.5, 2.0, 30).astype(np.float32)
    x = rng.standard_normal((n, F)).astype(np.float32)
    got = spmm(w, x, csr, n, F, mode)
    rows, cols = csr[n + 1 + 30:], csr[n + 1:n + 1 + 30]
    cnt = np.bincount(rows, minlength=n).astype(np.float64)
    A = np.zeros((n, n))
    val = {0: w, 1: np.ones(30), 2: 1 / w.astype(np.float64), 3: np.ones(30)}[mode]
    np.add.at(A, (rows, cols), val)
    if mode == 3:
        want = np.where(cnt[:, None] > 0, x / np.maximum(cnt, 1)[:, None], 0.0)
    else:
        want = A @ x.astype(np.float64)
        if mode == 1:
            want = np.where(cnt[:, None] > 0, want / np.maximum(cnt, 1)[:, None], 0.0)
    assert np.allclose(got, want, rtol=1e-5, atol=1e-6)
    assert np.all(bits(got[cnt == 0]) == 0)


def test_spmm_without_edges_reads_no_weights():
    csr = np.zeros(4, np.int32)
    x = np.ones(6, np.float32)
    out = np.full(6, -9, np.float32)
    assert m.x_cnn_spmm(0, addr(x), addr(out), addr(csr), [3, 2, 0, 0]) == 6
    assert np.all(bits(out) == 0)


@pytest.mark.parametrize("ints,params,text", [
    ([0, 1, 2, 0, 0], [2, 1, 1, 4], "x_cnn spmm: positive n and F, nnz >= 0, mode in {0, 1, 2, 3}"),
    ([0, 1, 2, 0, 0], [0, 1, 1, 0], "x_cnn spmm: positive n and F, nnz >= 0, mode in {0, 1, 2, 3}"),
    ([1, 1, 1, 0, 0], [2, 1, 1, 0], "x_cnn spmm: rowptr must start at 0 and end at nnz"),
    ([0, 1, 2, 0, 0], [2, 1, 1, 0], "x_cnn spmm: rowptr must start at 0 and end at nnz"),
    ([0, 2, 1, 3, 0, 0, 0, 0, 0, 0, 0], [3, 1, 3, 0], "x_cnn spmm: rowptr must be non-decreasing"),
    ([0, 1, 1, 2, 0], [2, 1, 1, 0], "x_cnn spmm: a column or row index is out of range"),
    ([0, 1, 1, 0, -1], [2, 1, 1, 0], "x_cnn spmm: a column or row index is out of range"),
    ([0, 1, 1, 0, 0], [2**31, 1, 1, 0], "x_cnn spmm: n, F and nnz must be below 2^31"),
])
def test_csr_reader_refusals(ints, params, text):
    csr = np.array(ints, np.int32)
    x = np.ones(16, np.float32)
    out = np.full(16, 5.0, np.float32)
    refused(text, m.x_cnn_spmm, addr(x), addr(x), addr(out), addr(csr), params)
    assert np.all(out == 5.0)


def test_csr_reader_conversions():
    refused("list index out of range", m.x_cnn_spmm, 0, 0, 0, 0, [2, 1, 1])
    refused("deruzo: null int32 buffer address", m.x_cnn_spmm, 0, 0, 0, 0, [2, 1.5, True, 0])
    refused("x_cnn graph op: kind in 0..3", m.x_cnn_graph_op, 0, 0, 0, 0, 0, [2, 1, 1, 4])
    refused("x_cnn graph op: kind in 0..3", m.x_cnn_graph_op, 0, 0, 0, 0, 0, [2, 1, 1, -1])


def graph_op(kind, a, b, c, csr, n, F):
    out = np.full(n * F, -9, np.float32)
    nnz = (len(csr) - n - 1) // 2
    assert m.x_cnn_graph_op(addr(a), b if isinstance(b, str) else addr(b), addr(c), addr(out), addr(csr),
                            [n, F, nnz, kind]) == n * F
    return out


def sage_ref(x, csr, n, F):
    nnz = (len(csr) - n - 1) // 2
    col = csr[n + 1:n + 1 + nnz]
    mx = np.zeros((n, F), np.float32)
    cnt = np.zeros((n, F), np.float32)
    for r in range(n):
        for j in range(F):
            best, c = np.float32(0), 0
            for k, e in enumerate(range(csr[r], csr[r + 1])):
                v = flush32(np.float32(x[col[e] * F + j]))[()]
                if k == 0 or v != v or best < v:
                    best, c = v, (0 if v != v else 1)
                elif v == best:
                    c += 1
            mx[r, j], cnt[r, j] = best, c
    return mx, cnt


def test_sage_max_forward_and_backward_rules():
    # node 0 <- {1, 2, 2 (duplicate)}; node 1 <- {0, 3}; node 2 <- {3}; node 3 <- nothing.
    src = np.array([0, 0, 0, 1, 1, 2], np.int32)
    dst = np.array([1, 2, 2, 0, 3, 3], np.int32)
    n, F = 4, 3
    csr, _ = csr_build(src, dst, n)
    x = np.array([[1.0, -0.0, 5.0], [2.0, 0.0, np.nan], [2.0, 7.0, 1.0], [2.0, 0.0, 3.0]], np.float32).ravel()
    c = np.full(2 * n * F, -9, np.float32)
    y = graph_op(0, x, "not read", c, csr, n, F)
    mx, cnt = sage_ref(x, csr, n, F)
    ok = ~np.isnan(mx.ravel())
    assert np.array_equal(bits(y)[ok], bits(mx.ravel())[ok])
    assert np.array_equal(c[n * F:], cnt.ravel()) and np.array_equal(np.isnan(c[:n * F]), np.isnan(mx.ravel()))
    assert cnt[0, 0] == 3 and cnt[0, 2] == 0 and bits(y)[3 * F] == 0 and cnt[3, 0] == 0
    assert bits(y)[1 * F + 1] == 0x80000000 and cnt[1, 1] == 2  # -0.0 first, then +0.0: a tie
    # Backward over the same (symmetric use) CSR: ties share the gradient.
    dy = np.arange(1, n * F + 1, dtype=np.float32)
    saved = c.copy()
    dx = graph_op(1, x, dy, saved, csr, n, F)
    col = csr[n + 1:n + 1 + 6]
    want = np.zeros(n * F, np.float32)
    for q in range(n):
        for j in range(F):
            acc = np.float32(0)
            for e in range(csr[q], csr[q + 1]):
                k = col[e] * F + j
                if x[q * F + j] == c[k] and c[n * F + k] > 0:
                    acc = np.float32(acc + np.float32(dy[k] / c[n * F + k]))
            want[q * F + j] = acc
    assert np.array_equal(bits(dx), bits(want)) and np.array_equal(bits(saved), bits(c))


def test_l2_norm_forward_and_backward():
    n, F = 5, 4
    rng = np.random.default_rng(3)
    x = rng.standard_normal((n, F)).astype(np.float32)
    x[2] = 0.0
    x[3] = [-0.0, 0.0, -0.0, 0.0]
    csr = np.array([0] * (n + 1), np.int32)
    norms = np.full(n, -9, np.float32)
    y = graph_op(2, x.ravel(), "not read", norms, csr, n, F).reshape(n, F)
    eps = np.uint32(0x2B8CBCCC).view(np.float32)
    assert norms[2] == eps and np.array_equal(bits(y[3]), bits(x[3])) and np.all(bits(y[2]) == 0)
    ok = [0, 1, 4]
    assert np.allclose(y[ok], x[ok] / np.linalg.norm(x[ok].astype(np.float64), axis=1)[:, None], rtol=1e-6)
    dy = rng.standard_normal((n, F)).astype(np.float32)
    dx = graph_op(3, y.ravel(), dy.ravel(), norms.copy(), csr, n, F).reshape(n, F)
    f = lambda v: float(np.sum(v / np.linalg.norm(v, axis=1, keepdims=True) * dy[ok]))  # noqa: E731
    assert np.allclose(dx[ok], fd_grad(f, x[ok].astype(np.float64), eps=1e-5), rtol=1e-3, atol=1e-4)
    assert np.array_equal(bits(dx[2]), bits(flush32(dy[2] / eps)))


@pytest.mark.parametrize("t", THREADS)
def test_graph_bits_do_not_depend_on_workers(monkeypatch, t):
    n, F = 3000, 16
    src, dst = random_graph(n, 30000, 11)
    csr, _ = csr_build(src, dst, n)
    rng = np.random.default_rng(12)
    w = rng.uniform(0.5, 2, 30000).astype(np.float32)
    x = rng.standard_normal(n * F).astype(np.float32)

    def run():
        outs = [spmm(w, x, csr, n, F, mode).ravel() for mode in range(4)]
        c = np.zeros(2 * n * F, np.float32)
        outs.append(graph_op(0, x, "x", c, csr, n, F))
        outs.append(graph_op(1, x, x, c, csr, n, F))
        gn = np.empty(30000, np.float32)
        m.x_cnn_gcn_norm(addr(w), addr(gn), addr(csr), [n, 1, 30000, 0])
        outs.append(gn)
        return [bits(o) for o in outs]

    set_threads(monkeypatch, "1")
    ref = run()
    set_threads(monkeypatch, t)
    assert all(np.array_equal(a, b) for a, b in zip(run(), ref))
