"""deruzo_factorize manifold steps beside numpy in the same run: x_decomp_graph_dijkstra on a
10-NN graph of 2,000 points against a numpy float64 Floyd-Warshall (min-plus row updates),
and metric x_decomp_mds_fit (4,000 points, k = 2, 50 iterations, one start) against a numpy
float32 SMACOF of the same steps. All cores unless DERUZO_CPU_THREADS says otherwise.

    PYTHONPATH=build/python /usr/bin/python3 bench/xd_manifold.py [graph_points] [mds_points]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_factorize as fz


def timed(fn):
    s = time.perf_counter()
    out = fn()
    return time.perf_counter() - s, out


def knn_graph(x, k):
    d = np.sqrt(np.maximum(((x[:, None] - x[None]) ** 2).sum(-1), 0)).astype(np.float32)
    nbr = np.argsort(d, axis=1)[:, 1:k + 1]
    g = np.zeros_like(d)
    rows = np.arange(len(x))[:, None]
    g[rows, nbr] = d[rows, nbr]
    return g


def floyd_warshall(g):
    a = g.astype(np.float64)
    w = np.where(a == 0, a.T, np.where((a.T != 0) & (a.T < a), a.T, a))
    dist = np.where(w != 0, w, np.inf)
    np.fill_diagonal(dist, 0.0)
    for k in range(len(dist)):
        np.minimum(dist, dist[:, k:k + 1] + dist[k:k + 1, :], out=dist)
    return dist


def smacof_f32(d, x, iters):
    n = len(d)
    x = x.copy()

    def pdist(x):
        sq = (x * x).sum(1)
        return np.sqrt(np.maximum(sq[:, None] + sq[None] - 2 * (x @ x.T), 0))
    dist = pdist(x)
    for _ in range(iters):
        ratio = d / np.where(dist > 0, dist, np.float32(1e-5))
        b = -ratio
        b[np.diag_indices(n)] += ratio.sum(1)
        x = (b @ x) / np.float32(n)
        dist = pdist(x)
    return x, 0.5 * ((dist - d) ** 2).sum()


def main():
    gn = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    mn = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    rng = np.random.default_rng(0)

    g = knn_graph(rng.standard_normal((gn, 3)).astype(np.float32), 10)
    out = np.empty_like(g)
    ours, _ = timed(lambda: fz.x_decomp_graph_dijkstra(g.ctypes.data, out.ctypes.data, [gn]))
    theirs, ref = timed(lambda: floyd_warshall(g))
    ref = np.where(np.isinf(ref), -1.0, ref)
    err = np.abs(out - ref).max()
    print(f"graph_dijkstra  n={gn:5d} 10-NN: deruzo {ours:8.3f} s   numpy Floyd-Warshall {theirs:8.3f} s   "
          f"ratio {theirs / ours:7.1f}x   max |diff| {err:.2e}")

    pts = rng.standard_normal((mn, 3))
    d = np.sqrt(np.maximum(((pts[:, None] - pts[None]) ** 2).sum(-1), 0)).astype(np.float32)
    x0 = rng.standard_normal((mn, 2)).astype(np.float32)
    x = np.empty_like(x0)
    ours, (stress, _) = timed(lambda: fz.x_decomp_mds_fit(d.ctypes.data, x0.ctypes.data, x.ctypes.data,
                                                          [mn, 2, 1, 50, 1, 0], [float("nan")]))
    theirs, (_, ref_stress) = timed(lambda: smacof_f32(d, x0, 50))
    print(f"mds_fit metric  n={mn:5d} k=2 50 it: deruzo {ours:8.3f} s   numpy float32 SMACOF {theirs:8.3f} s   "
          f"ratio {theirs / ours:7.1f}x   stress {stress:.6g} vs {ref_stress:.6g}")


if __name__ == "__main__":
    main()
