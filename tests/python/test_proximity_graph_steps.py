"""deruzo_proximity single graph steps: the normalised affinity (degrees inside or given)
and the column degrees against float64 numpy, symmetry flags, the component round and the
clamps exactly, the PageRank step against numpy and bit for bit against one update of
xn_pr_iterate, edge cases, refusals, worker counts and the serial switch."""
import struct

import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count

F = np.float32
I32 = np.int32
SUB = np.float32(1e-40)


def laplacian(A, d=None):
    n = len(A)
    L = np.full((n, n), -7, F)
    if d is None:
        xp.xn_ls_laplacian([addr(A), addr(L)], [n], None)
    else:
        xp.xn_ls_laplacian_deg([addr(A), addr(d), addr(L)], [n], None)
    return L


def degrees(A):
    d = np.full(len(A), -7, F)
    xp.xn_col_degree([addr(A), addr(d)], [len(A)], None)
    return d


def sym_graph(n, seed, isolated=()):
    rng = np.random.default_rng(seed)
    A = rng.random((n, n)).astype(F)
    A = ((A + A.T) / 2 * (rng.random((n, n)) < 0.4)).astype(F)
    A = np.maximum(A, A.T)
    for i in isolated:
        A[i, :] = 0
        A[:, i] = 0
    np.fill_diagonal(A, 3.0)
    return A


def test_laplacian_against_float64_and_given_degrees():
    A = sym_graph(60, 1, isolated=(5,))
    L = laplacian(A)
    A64 = A.astype(np.float64)
    S = A64.sum(0) - np.diag(A64)
    f = np.where(S == 0, 1.0, np.sqrt(S))
    want = A64 / f[None, :] / f[:, None]
    np.fill_diagonal(want, 0)
    assert np.max(np.abs(L - want) / np.maximum(np.abs(want), 1e-30)) <= 1e-5
    assert (np.diag(L).view(np.uint32) == 0).all()
    d = degrees(A)
    assert d == pytest.approx(S, rel=1e-6)
    assert laplacian(A, d).view(np.uint32).tolist() == L.view(np.uint32).tolist()


def test_laplacian_edge_cases():
    A = np.array([[np.nan, 1, 0], [1, 0, 2], [0, 2, 0]], F)
    L = laplacian(A)
    assert np.diag(L).tolist() == [0, 0, 0]                     # a NaN diagonal is ignored
    assert not np.isnan(L).any()
    B = np.array([[0, 4], [4, 0]], F)
    assert laplacian(B, np.array([-0.0, 4], F))[0, 1] == 2.0    # -0 degree takes factor 1
    assert np.isinf(laplacian(B, np.array([SUB, 4], F))[0, 1])  # a subnormal degree divides by +0
    assert laplacian(np.array([[5]], F)).tolist() == [[0.0]] and degrees(np.array([[5]], F)).tolist() == [0.0]


@pytest.mark.parametrize("A,flags", [
    ([[0, 1], [1, 0]], [0, 1]), ([[0, 1], [2, 0]], [1, 1]), ([[np.nan, 0], [0, 0]], [0, 1]),
    ([[0, np.nan], [np.nan, 0]], [1, 1]), ([[0, 0], [0, 0]], [0, 0]), ([[-0.0, 0], [0, 0]], [0, 0])])
def test_symmetry_flags(A, flags):
    A = np.array(A, F)
    out = np.full(2, -7, I32)
    xp.xn_graph_symmetry([addr(A), addr(out)], [len(A)], None)
    assert out.tolist() == flags
    out[:] = -7
    xp.xn_graph_symmetry([addr(A), addr(out)], [0], None)
    assert out.tolist() == [0, 0]


def test_cc_step_and_clamps():
    A = np.zeros((5, 5), F)
    A[0, 3] = 1
    A[4, 1] = np.nan
    lab = np.array([4, 3, -2, 0, 9], I32)
    new = np.full(5, 77, I32)
    xp.xn_cc_step([addr(A), addr(lab), addr(new)], [5], None)
    assert new.tolist() == [0, 3, -2, 0, 3]
    P = np.array([[1, 3], [0, 0], [SUB, 2]], F)
    Y = np.array([[9, 8], [7, 6], [5, 4]], F)
    mask = np.array([1, 1, 0], I32)
    out = np.full((3, 2), -7, F)
    xp.xn_lp_clamp([addr(P), addr(Y), addr(mask), addr(out)], [3, 2], None)
    assert out.tolist() == [[0.25, 0.75], [0, 0], [5, 4]]
    X = np.array([1, SUB, 2], F)
    Yc = np.array([0.5, 1, SUB], F)
    oc = np.full(3, -7, F)
    xp.xn_ls_clamp([addr(X), addr(Yc), addr(oc)], [3], [0.5])
    assert oc.tolist() == [1.0, 1.0, 1.0]


def pr_problem(n, seed):
    rng = np.random.default_rng(seed)
    W = (rng.random((n, n)) * (rng.random((n, n)) < 0.3)).astype(F)
    W[3] = 0                                                   # a dangling vertex
    out = W.sum(1, keepdims=True)
    P = np.divide(W, out, out=np.zeros_like(W), where=out > 0).astype(F)
    mask = (out[:, 0] == 0).astype(I32)
    x = rng.dirichlet(np.ones(n)).astype(F)
    v = np.full(n, 1 / n, F)
    return P, x, v, v.copy(), mask


def pagerank_step(P, x, v, w, mask, alpha=0.85):
    out = np.full(len(x), -7, F)
    xp.xn_pagerank_step([addr(P), addr(x), addr(v), addr(w), addr(mask), addr(out)], [len(x)], [alpha])
    return out


def test_pagerank_step_against_numpy_and_the_loop():
    P, x, v, w, mask = pr_problem(50, 2)
    out = pagerank_step(P, x, v, w, mask)
    x64 = x.astype(np.float64)
    want = 0.85 * (x64 @ P + x64[mask != 0].sum() * w) + 0.15 * v
    assert out == pytest.approx(want, rel=1e-5)
    ranks, info = x.copy(), np.zeros(2, I32)
    b = struct.unpack("<Q", struct.pack("<d", 0.0))[0]
    xp.xn_pr_iterate([addr(P), addr(ranks), addr(v), addr(w), addr(mask), addr(info)], [50, 1, b >> 32, b & 0xFFFFFFFF],
                     [0.85])
    assert ranks.view(np.uint32).tolist() == out.view(np.uint32).tolist()


def test_pagerank_step_single_vertex():
    P, x, v, w = (np.array(a, F) for a in ([[0.5]], [0.8], [1.0], [1.0]))
    for dangling in (0, 1):
        out = pagerank_step(P, x, v, w, np.array([dangling], I32), 0.5)
        e = np.float32(0.8) if dangling else np.float32(0)
        r = np.float32(np.float32(0.8 * 0.5) + e)
        assert out[0] == np.float32(np.float32(0.5) * r + np.float32(0.5))


def test_zero_sizes_write_nothing():
    A = np.full(1, -7, F)
    L = np.full(1, -7, F)
    xp.xn_ls_laplacian([addr(A), addr(L)], [0], None)
    xp.xn_pagerank_step([addr(A)] * 5 + [addr(L)], [0], [0.85])
    assert L.tolist() == [-7]


@pytest.mark.parametrize("name,addrs,sizes,floats", [
    ("xn_ls_laplacian", 2, [2 ** 31], None), ("xn_ls_laplacian_deg", 3, [2 ** 31], None),
    ("xn_col_degree", 2, [2 ** 31], None), ("xn_graph_symmetry", 2, [2 ** 31], None),
    ("xn_cc_step", 3, [2 ** 31], None), ("xn_lp_clamp", 4, [2 ** 40, 2 ** 30], None),
    ("xn_ls_clamp", 3, [2 ** 62], [0.5]), ("xn_pagerank_step", 6, [2 ** 31], [0.85])])
def test_size_products_refused_by_entry_name(name, addrs, sizes, floats):
    buf = np.zeros(4, F)
    assert refusal(getattr(xp, name), [addr(buf)] * addrs, sizes, floats) == f"{name}: size product overflows int64"


def test_same_bits_for_every_worker_count_and_the_serial_switch(monkeypatch):
    A = sym_graph(120, 5)
    P, x, v, w, mask = pr_problem(120, 6)

    def run():
        return laplacian(A).tobytes() + degrees(A).tobytes() + pagerank_step(P, x, v, w, mask).tobytes()
    runs = results_per_worker_count(monkeypatch, run)
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    runs.append(run())
    assert all(r == runs[0] for r in runs[1:])
