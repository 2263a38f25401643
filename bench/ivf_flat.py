"""IVF-Flat build and search: deruzo_invlists against a numpy brute force.

Rows from a seeded mixture of 1,000 Gaussians (default 1,000,000 x 96), queries from the
same mixture (default 100,000), n_lists 1024, kmeans_n_iters 20, k 10. Prints the build
time, then recall@10 and queries per second at nprobe 8, 32 and 128. The numpy brute force
of bench/knn_search.py runs on the first 1,000 queries: its speed is the reference, and
its top-100 re-ranked in float64 gives the true top-10 for recall.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/ivf_flat.py [n n_queries dim n_lists]
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import deruzo_invlists as ivf  # noqa: E402
from knn_search import numpy_search  # noqa: E402


def mixture(rng, means, count, dim):
    return (means[rng.integers(0, means.shape[0], count)] + rng.standard_normal((count, dim), np.float32))


def numpy_reference(x, q, k, n_ref):
    """The numpy brute force on the first n_ref queries: the true top-k sets (its top 100
    re-ranked in float64) and its queries per second, printed."""
    t0 = time.perf_counter()
    _, cand = numpy_search(x, q[:n_ref], 100)
    t_np = time.perf_counter() - t0
    truth = []
    for i in range(n_ref):
        d = ((x[cand[i]].astype(np.float64) - q[i].astype(np.float64)) ** 2).sum(1)
        truth.append(set(cand[i][np.lexsort((cand[i], d))[:k]].tolist()))
    print(f"numpy brute force: {n_ref / t_np:,.0f} queries/s (first {n_ref} queries)")
    return truth, n_ref / t_np


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, n_queries, dim, n_lists = (args + [1_000_000, 100_000, 96, 1024][len(args):])
    k, n_ref = 10, min(1000, n_queries)
    rng = np.random.default_rng(11)
    means = (rng.standard_normal((1000, dim)) * 1.5).astype(np.float32)
    x = mixture(rng, means, n, dim).astype(np.float32)
    q = mixture(rng, means, n_queries, dim).astype(np.float32)
    print(f"rows {n} x {dim}, queries {n_queries}, n_lists {n_lists}, k {k}, threads "
          f"{os.environ.get('DERUZO_CPU_THREADS', 'all')}")

    truth, qps_np = numpy_reference(x, q, k, n_ref)

    index = [np.empty((n_lists, dim), np.float32), np.empty(n_lists, np.float32),
             np.empty(n_lists + 1, np.int32), np.empty(n, np.uint32), np.empty((n, dim), np.float32)]
    t0 = time.perf_counter()
    ivf.ivf_flat_build([x.ctypes.data] + [a.ctypes.data for a in index], [n, dim, n_lists, 20, 0, 0])
    print(f"build: {time.perf_counter() - t0:.2f} s")

    for n_probes in (8, 32, 128):
        dist = np.empty((n_queries, k), np.float32)
        idx = np.empty((n_queries, k), np.uint32)
        cnt = np.empty(n_queries, np.int32)
        t0 = time.perf_counter()
        ivf.ivf_flat_search([a.ctypes.data for a in index] + [q.ctypes.data, dist.ctypes.data, idx.ctypes.data,
                                                              cnt.ctypes.data],
                            [n, dim, n_lists, 0, n_queries, k, n_probes])
        t = time.perf_counter() - t0
        recall = np.mean([len(set(idx[i].tolist()) & truth[i]) / k for i in range(n_ref)])
        print(f"nprobe {n_probes:4d}: recall@{k} {recall:.4f}, {n_queries / t:,.0f} queries/s, "
              f"{n_queries / t / qps_np:.1f}x numpy, {cnt.mean():,.0f} candidates per query")


if __name__ == "__main__":
    main()
