"""IVF-PQ, IVF-SQ and IVF-RaBitQ build and search: deruzo_approxnn against a numpy brute force.

The data of bench/ivf_flat.py: rows from a seeded mixture of 1,000 Gaussians (default
1,000,000 x 96), queries from the same mixture (default 100,000), n_lists 1024,
kmeans_n_iters 20, nprobe 32, k 10; IVF-PQ with pq_dim 48 and pq_bits 8. Prints each build
time, then recall@10 and queries per second raw and after x_ann_refine of the top 100. The
numpy brute force of bench/knn_search.py runs on the first 1,000 queries: its speed is the
reference, and its top-100 re-ranked in float64 gives the true top-10 for recall.
Then the IVF-PQ search against faiss IndexIVFPQ (same lists, sub-spaces and code bits,
trained on the same rows) at nprobe 8, 16 and 32, alternating runs, median of three, with
the same thread count (DERUZO_CPU_THREADS, else every core): seconds, recall@10, ratio
ours / faiss. The targets' shape: 500000 50000 96 1024.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/ivf_quantized.py [n n_queries dim n_lists]
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import deruzo_approxnn as ann  # noqa: E402
from ivf_flat import against_faiss, mixture, numpy_reference  # noqa: E402


def addr(a):
    return a.ctypes.data


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, n_queries, dim, n_lists = (args + [1_000_000, 100_000, 96, 1024][len(args):])
    k, n_probes, n_ref, top = 10, 32, min(1000, n_queries), 100
    pq_dim, pq_bits = 48, 8
    rng = np.random.default_rng(11)
    means = (rng.standard_normal((1000, dim)) * 1.5).astype(np.float32)
    x = mixture(rng, means, n, dim).astype(np.float32)
    q = mixture(rng, means, n_queries, dim).astype(np.float32)
    print(f"rows {n} x {dim}, queries {n_queries}, n_lists {n_lists}, nprobe {n_probes}, k {k}, threads "
          f"{os.environ.get('DERUZO_CPU_THREADS', 'all')}")

    truth, qps_np = numpy_reference(x, q, k, n_ref)
    mask = np.ones(n, np.int32)
    lists = [np.empty((n_lists, dim), np.float32), np.empty(n_lists + 1, np.int32), np.empty(n, np.int32)]

    def build(name, fn, arrays, params):
        t0 = time.perf_counter()
        fn([addr(x)] + [addr(a) for a in arrays], params)
        print(f"{name} build: {time.perf_counter() - t0:.2f} s")
        return arrays

    def measure(name, search):
        for kk, refined in ((k, False), (top, True)):
            dist, idx = np.empty((n_queries, kk), np.float32), np.empty((n_queries, kk), np.int32)
            cnt = np.empty(n_queries, np.int32)
            t0 = time.perf_counter()
            search(dist, idx, cnt, kk)
            if refined:
                rd, ri = np.empty((n_queries, k), np.float32), np.empty((n_queries, k), np.int32)
                ann.x_ann_refine([addr(x), addr(q), addr(idx), addr(rd), addr(ri)], [n, dim, n_queries, top, k])
                idx = ri
            t = time.perf_counter() - t0
            recall = np.mean([len(set(idx[i].tolist()) & truth[i]) / k for i in range(n_ref)])
            label = f"{name} + refine top {top}" if refined else name
            print(f"  {label:28s} recall@{k} {recall:.4f}, {n_queries / t:,.0f} queries/s, "
                  f"{n_queries / t / qps_np:.1f}x numpy, {cnt.mean():,.0f} candidates per query")

    pq = build("IVF-PQ", ann.x_ann_ivf_pq_build,
               [np.empty_like(a) for a in lists] + [np.empty(pq_dim * 256 * (-(-dim // pq_dim)), np.float32),
                                                    np.empty((n, pq_dim), np.int32)],
               [n, dim, n_lists, 20, 0, pq_dim, pq_bits, 20])
    measure("IVF-PQ", lambda d, i, c, kk: ann.x_ann_ivf_pq_search(
        [addr(a) for a in pq] + [addr(q), addr(d), addr(i), addr(c), addr(mask)],
        [n, dim, n_lists, pq_dim, pq_bits, n_queries, kk, n_probes]))

    def pq_search(probes):
        d, i, c = np.empty((n_queries, k), np.float32), np.empty((n_queries, k), np.int32), np.empty(n_queries, np.int32)
        ann.x_ann_ivf_pq_search([addr(a) for a in pq] + [addr(q), addr(d), addr(i), addr(c), addr(mask)],
                                [n, dim, n_lists, pq_dim, pq_bits, n_queries, k, probes])
        return i
    against_faiss("IVF-PQ", pq_search, lambda faiss: faiss.IndexIVFPQ(faiss.IndexFlatL2(dim), dim, n_lists, pq_dim,
                                                                      pq_bits), x, q, truth, k, (8, 16, 32))
    del pq
    sq = build("IVF-SQ", ann.x_ann_ivf_sq_build,
               [np.empty_like(a) for a in lists] + [np.empty(dim, np.float32), np.empty(dim, np.float32),
                                                    np.empty((n, dim), np.int32)], [n, dim, n_lists, 20, 0])
    measure("IVF-SQ", lambda d, i, c, kk: ann.x_ann_ivf_sq_search(
        [addr(a) for a in sq] + [addr(mask), addr(q), addr(d), addr(i), addr(c)],
        [n, dim, n_lists, n_queries, kk, n_probes]))
    del sq
    d_pad = 1 << max(0, (dim - 1).bit_length())
    rb = build("IVF-RaBitQ", ann.x_ann_ivf_rabitq_build,
               [np.empty_like(a) for a in lists] + [np.empty((n, -(-d_pad // 32)), np.int32), np.empty(n, np.float32),
                                                    np.empty(n, np.float32)], [n, dim, n_lists, 20, 7])
    measure("IVF-RaBitQ", lambda d, i, c, kk: ann.x_ann_ivf_rabitq_search(
        [addr(a) for a in rb] + [addr(mask), addr(q), addr(d), addr(i), addr(c)],
        [n, dim, n_lists, 7, n_queries, kk, n_probes]))


if __name__ == "__main__":
    main()
