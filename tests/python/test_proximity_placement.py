"""deruzo_proximity with an output laid over the index contents a call reads (neighbour lists,
labels, class offsets, row and column numbers, bucket tables, cell lists): the indices are
read once, before anything is written, so the call neither crashes nor sees its own
output, and gives the bits of the same call with its buffers apart, at every worker count."""
import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, use_worker_count

F = np.float32
I32 = np.int32
RNG = np.random.default_rng(21)


def uniform(*shape):
    return RNG.random(shape).astype(F)


def normal(*shape):
    return RNG.standard_normal(shape).astype(F)


def index(bound, *shape):
    return RNG.integers(0, bound, shape).astype(I32)


def labels(k, n):
    y = index(k, n)
    y[:k] = np.arange(k)
    return y


# name -> (index contents, output dtype, output count, call(index address, output address)).
# Each call's other buffers are fixed arrays; the output is the one written over the index.
def lof_lrd():
    n, k = 400, 6
    dist, ref, idx = uniform(n, k), uniform(n, k), index(400, n, k)
    return idx, F, n, lambda i, o: xp.xn_lof_lrd([addr(dist), i, addr(ref), o], [k, n, 0], None)


def lof_score():
    n, k = 400, 6
    ref, lrd, idx = uniform(n) + F(0.5), uniform(n) + F(0.5), index(400, n, k)
    return idx, F, n, lambda i, o: xp.xn_lof_score([i, addr(ref), addr(lrd), o], [k, n, 0], None)


def knn_graph():
    n, m, k = 200, 150, 5
    idx = index(m, n, k)
    idx[::7, 2] = -1
    return idx, F, n * m, lambda i, o: xp.xn_knn_graph([i, o], [n, m, k], None)


def impute_cells():
    n, m, d, k = 60, 80, 5, 3
    X, Fd = normal(n, d), normal(m, d)
    X[RNG.random((n, d)) < 0.3] = np.nan
    cells = np.flatnonzero(np.isnan(X)).astype(I32)
    return cells, F, n * d, lambda i, o: xp.xn_knn_impute_cells([i, addr(X), addr(Fd), o],
                                                                [n, m, d, k, 1, len(cells)], None)


def nc_stats():
    n, d, k = 500, 4, 3
    X, y = normal(n, d), labels(k, n)
    sd, mean = np.zeros(d, F), np.zeros(d, F)
    return y, F, k * d, lambda i, o: xp.xn_nc_stats([addr(X), i, addr(X), o, addr(sd), addr(mean)], [n, d, k], None)


def nc_std():
    n, d, k = 500, 12, 3
    X, y, cent = normal(n, d), labels(k, n), normal(k, d)
    return y, F, d, lambda i, o: xp.xn_nc_std([addr(X), i, addr(cent), o], [n, d, k], None)


def nc_median():
    n, d, k = 8, 12, 3
    X = normal(n, d)
    offsets = np.array([0, 3, 5, 8], I32)
    y = np.repeat(np.arange(k), np.diff(offsets)).astype(I32)
    return offsets, F, k * d, lambda i, o: xp.xn_nc_median([addr(X), addr(y), i, o], [n, d, k, 8, 6], None)


def group_mean():
    n, d, k = 300, 6, 4
    X, g = normal(n, d), labels(k + 1, n) - 1  # -1: in no group
    return g, F, k * d, lambda i, o: xp.xn_group_mean([addr(X), i, o], [n, d, k], None)


def take_rows():
    m, d = 200, 6
    X, rows = normal(50, d), index(50, m)
    return rows, F, m * d, lambda i, o: xp.xn_take_rows([addr(X), i, o], [m, d, 50], None)


def take_cols():
    n, d, m = 200, 9, 6
    X, cols = normal(n, d), index(d, m)
    return cols, F, n * m, lambda i, o: xp.xn_take_cols([addr(X), i, o], [n, d, m], None)


def nan_indicator():
    n, d, g, h = 300, 5, 2, 3
    src, cur, cols = normal(n, d), normal(n, g), index(d, h)
    src[RNG.random((n, d)) < 0.3] = np.nan
    return cols, F, n * (g + h), lambda i, o: xp.xn_p2v_nan_indicator([addr(src), addr(cur), i, o], [n, d, g, h], None)


def relabel():
    n = 300
    lab = index(40, n)
    lab[5] = -3
    summary = np.zeros(2, I32)
    return lab, I32, n, lambda i, o: xp.xn_p2v_relabel([i, o, addr(summary)], [n], None)


def lp_knn_graph():
    n, k = 300, 4
    nb = index(n, n, k)
    idx = np.zeros(n * k, I32)
    return nb, F, n * k, lambda i, o: xp.xn_lp_knn_graph([i, addr(idx), o], [n, n, k, 1], None)


def lp_knn_product():
    n, r, k, c = 300, 200, 4, 3
    idx, w, Y = np.sort(index(r, n, k), axis=1), uniform(n, k), uniform(r, c)
    return idx, F, n * c, lambda i, o: xp.xn_lp_knn_product([i, addr(w), addr(Y), o], [n, r, k, c], None)


def pcs():
    n, d, f, D, K = 100, 5, 6, 16, 3
    X, H, S = normal(n, d), index(D, K, f), (index(2, K, f) * 2 - 1).astype(I32)
    return H, F, n * D, lambda i, o: xp.xn_pcs([addr(X), i, addr(S), o], [n, d, f, D, K], [0.5, 1.0])


CASES = {f.__name__: f for f in (lof_lrd, lof_score, knn_graph, impute_cells, nc_stats, nc_std, nc_median,
                                 group_mean, take_rows, take_cols, nan_indicator, relabel, lp_knn_graph,
                                 lp_knn_product, pcs)}


@pytest.mark.parametrize("workers", ["1", "3"])
@pytest.mark.parametrize("name", list(CASES))
def test_output_over_index_contents_gives_the_apart_bits(name, workers, monkeypatch):
    use_worker_count(monkeypatch, workers)
    contents, dtype, count, call = CASES[name]()
    # One block: the index contents at its start, the output from the same start. The apart
    # call's output starts with the same bytes (an entry may leave some of it unwritten).
    out_bytes = count * np.dtype(dtype).itemsize
    block = np.zeros(max(contents.nbytes, out_bytes), np.uint8)
    block[:contents.nbytes] = contents.reshape(-1).view(np.uint8)
    held, apart = contents.copy(), block[:out_bytes].view(dtype).copy()
    call(addr(held), addr(apart))
    call(block.ctypes.data, block.ctypes.data)
    assert block[:out_bytes].tobytes() == apart.tobytes()
