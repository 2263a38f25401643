"""HDBSCAN fit: deruzo_density.hdbscan_fit, all cores, beside a numpy float32 peer of the
dominant work at 30,000 rows.

30,000 x 16 float32 blob rows (dense arm; min_samples 10, min_cluster_size 100) and
100,000 x 16 rows (sparse arm). numpy peer: core distances by chunked matrix products and
partition, then Prim's tree of the mutual-reachability graph with one vectorised update per
step. The C++ driver bench/hdbscan_arms.cpp times both arms on the same 30,000 rows.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/hdbscan.py [n_dense n_sparse]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_density as dd


def blobs(n, d, seed):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, (10, d))
    return (centres[np.arange(n) % 10] + rng.standard_normal((n, d))).astype(np.float32)


def deruzo_fit(x, ms, mcs):
    n, d = x.shape
    labels, core = np.empty(n, np.int32), np.empty(n, np.float32)
    info = np.empty(5, np.int32)
    t0 = time.perf_counter()
    k = dd.hdbscan_fit([x.ctypes.data, labels.ctypes.data, core.ctypes.data, info.ctypes.data],
                       [n, d, ms, mcs, 0, 1.0, 0, 0, 0.0, 1])
    return time.perf_counter() - t0, k


def numpy_peer(x, ms, chunk=2000):
    n = len(x)
    sq = np.einsum("ij,ij->i", x, x)
    core = np.empty(n, np.float32)
    for s in range(0, n, chunk):
        d2 = sq[s:s + chunk, None] + sq[None, :] - np.float32(2) * (x[s:s + chunk] @ x.T)
        core[s:s + chunk] = np.sqrt(np.maximum(np.partition(d2, ms, axis=1)[:, ms], 0))
    in_tree = np.zeros(n, bool)
    best = np.full(n, np.inf, np.float32)
    cur = 0
    in_tree[0] = True
    total = 0.0
    for _ in range(n - 1):
        d = np.sqrt(np.maximum(sq + sq[cur] - np.float32(2) * (x @ x[cur]), 0))
        w = np.maximum(np.maximum(d, core), core[cur])
        np.minimum(best, w, out=best)
        best[in_tree] = np.inf
        cur = int(np.argmin(best))
        total += float(best[cur])
        in_tree[cur] = True
    return total


def main():
    n_dense = int(sys.argv[1]) if len(sys.argv) > 1 else 30_000
    n_sparse = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    x = blobs(n_dense, 16, 0)
    t, k = deruzo_fit(x, 10, 100)
    t0 = time.perf_counter()
    numpy_peer(x, 10)
    tn = time.perf_counter() - t0
    print(f"hdbscan_fit {n_dense} x 16 (dense arm): deruzo {t:.2f} s ({k} clusters); numpy peer (core distances "
          f"and Prim tree only) {tn:.2f} s; ratio numpy/deruzo {tn / t:.2f}")
    xs = blobs(n_sparse, 16, 1)
    t, k = deruzo_fit(xs, 10, 100)
    print(f"hdbscan_fit {n_sparse} x 16 (sparse arm): deruzo {t:.2f} s ({k} clusters)")


if __name__ == "__main__":
    main()
