"""Brute-force k-NN search: deruzo_base.knn_search against a numpy brute force and
scikit-learn's NearestNeighbors(algorithm="brute", n_jobs=-1).

Rows: index 100,000 x 128, 10,000 queries, k = 10, squared Euclidean (code 0), against numpy;
and index 100,000 x 128, 20,000 queries, k = 10, Euclidean (code 1), against scikit-learn
(its default metric). Both on all the cores the process may use.
numpy: float32 matrix product (OpenBLAS) + argpartition + sort of the k candidates,
in query chunks so the distance matrix stays in memory.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/knn_search.py [n_index n_queries d k metric]
(with a shape: that one row against numpy, and against scikit-learn too when metric is 1)
"""
import sys
import time

from peer_report import peer_report, pick_blas_kernels
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_base as db


def deruzo_search(index, queries, k, metric):
    n_index, d = index.shape
    n_queries = queries.shape[0]
    dist = np.empty((n_queries, k), np.float32)
    idx = np.empty((n_queries, k), np.uint32)
    db.knn_search(index.ctypes.data, queries.ctypes.data, dist.ctypes.data, idx.ctypes.data,
                  [n_index, n_queries, d, k, 0, 0], (metric, 2.0, 0))
    return dist, idx


def numpy_search(index, queries, k, chunk=1000):
    xn = np.einsum("ij,ij->i", index, index)
    out_d = np.empty((queries.shape[0], k), np.float32)
    out_i = np.empty((queries.shape[0], k), np.int64)
    for s in range(0, queries.shape[0], chunk):
        q = queries[s:s + chunk]
        dd = (np.einsum("ij,ij->i", q, q)[:, None] + xn[None, :]) - 2.0 * (q @ index.T)
        part = np.argpartition(dd, k - 1, axis=1)[:, :k]
        pd = np.take_along_axis(dd, part, axis=1)
        order = np.argsort(pd, axis=1, kind="stable")
        out_i[s:s + chunk] = np.take_along_axis(part, order, axis=1)
        out_d[s:s + chunk] = np.take_along_axis(pd, order, axis=1)
    return out_d, out_i


def numpy_products_only(index, queries, chunk=1000):
    for s in range(0, queries.shape[0], chunk):
        queries[s:s + chunk] @ index.T


def sklearn_search(index, queries, k):
    from sklearn.neighbors import NearestNeighbors
    model = NearestNeighbors(n_neighbors=k, algorithm="brute", n_jobs=-1).fit(index)
    return model.kneighbors(queries)


def best_of(fn, reps):
    times = []
    res = None
    for _ in range(reps):
        t0 = time.perf_counter()
        res = fn()
        times.append(time.perf_counter() - t0)
    return min(times), res


def numpy_row(n_index, n_queries, d, k, metric):
    rng = np.random.default_rng(7)
    index = rng.standard_normal((n_index, d), dtype=np.float32)
    queries = rng.standard_normal((n_queries, d), dtype=np.float32)
    t_dz, (dz_d, dz_i) = best_of(lambda: deruzo_search(index, queries, k, metric), 3)
    t_np, (np_d, np_i) = best_of(lambda: numpy_search(index, queries, k), 3)
    t_mm, _ = best_of(lambda: numpy_products_only(index, queries), 3)
    agree = float(np.mean(dz_i.astype(np.int64) == np_i)) if metric == 0 else float("nan")
    print(f"knn_search: index {n_index} x {d}, {n_queries} queries, k = {k}, metric {metric}")
    print(f"deruzo knn_search : {t_dz:8.3f} s")
    print(f"numpy brute force : {t_np:8.3f} s")
    print(f"ratio deruzo/numpy: {t_dz / t_np:8.3f}   (neighbour agreement {agree:.4f})")
    print(f"numpy products only (no selection): {t_mm:8.3f} s, ratio deruzo/that {t_dz / t_mm:6.3f}")


def sklearn_row(n_index, n_queries, d, k, reps=3):
    rng = np.random.default_rng(7)
    index = rng.standard_normal((n_index, d), dtype=np.float32)
    queries = rng.standard_normal((n_queries, d), dtype=np.float32)
    ours, peer = [], []
    for _ in range(reps):  # alternate the two, so a change of load falls on both
        t, (dz_d, dz_i) = best_of(lambda: deruzo_search(index, queries, k, 1), 1)
        ours.append(t)
        t, (sk_d, sk_i) = best_of(lambda: sklearn_search(index, queries, k), 1)
        peer.append(t)
    t_dz, t_sk = float(np.median(ours)), float(np.median(peer))
    agree = float(np.mean(dz_i.astype(np.int64) == sk_i))
    print(f"knn_search: index {n_index} x {d}, {n_queries} queries, k = {k}, metric 1 (euclidean)")
    print(f"deruzo knn_search        : {t_dz:8.3f} s (median of {reps}: {', '.join(f'{t:.3f}' for t in ours)})")
    print(f"sklearn brute NN n_jobs=-1: {t_sk:8.3f} s (median of {reps}: {', '.join(f'{t:.3f}' for t in peer)})")
    print(f"ratio deruzo/sklearn     : {t_dz / t_sk:8.3f}   (neighbour agreement {agree:.4f})")


def main():
    args = [int(a) for a in sys.argv[1:]]
    if args:
        n_index, n_queries, d, k, metric = (args + [100_000, 10_000, 128, 10, 0][len(args):])
        numpy_row(n_index, n_queries, d, k, metric)
        if metric == 1:
            sklearn_row(n_index, n_queries, d, k)
    else:
        numpy_row(100_000, 10_000, 128, 10, 0)
        sklearn_row(100_000, 20_000, 128, 10)
    print(peer_report())


if __name__ == "__main__":
    main()
