"""IVF-Flat build and search: deruzo_invlists against a numpy brute force.

Rows from a seeded mixture of 1,000 Gaussians (default 1,000,000 x 96), queries from the
same mixture (default 100,000), n_lists 1024, kmeans_n_iters 20, k 10. Prints the build
time, then recall@10 and queries per second at nprobe 8, 32 and 128. The numpy brute force
of bench/knn_search.py runs on the first 1,000 queries: its speed is the reference, and
its top-100 re-ranked in float64 gives the true top-10 for recall. At nprobe 32 it then
searches all queries by handle after one prepare (deruzo_invsearch), and as 4 resident
shards (shard plan, partial searches, merge, finalize), each checked against the stateless
search bit for bit.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/ivf_flat.py [n n_queries dim n_lists]
"""
import os
import sys
import time

from peer_report import blas_threads, fastest_split, peer_report, pick_blas_kernels, settle, split_text
def against_faiss(name, ours, make_index, x, q, truth, k, probes):
    """ours(nprobe) -> ids against the faiss index make_index(faiss) at each nprobe: alternate
    runs, median of three, the same thread count, faiss with OpenBLAS on the thread count that
    serves it best (fastest_split); prints seconds, recall@k and the ratio."""
    try:
        import faiss
    except ImportError:
        print(f"{name} vs faiss: faiss is not installed")
        return
    threads = int(os.environ.get("DERUZO_CPU_THREADS", "0")) or os.cpu_count()
    faiss.omp_set_num_threads(threads)
    t0 = time.perf_counter()
    index = make_index(faiss)
    index.train(x)
    index.add(x)
    print(f"faiss {type(index).__name__} build: {time.perf_counter() - t0:.2f} s")
    print(peer_report())
    n_ref = len(truth)

    def recall(idx):
        return np.mean([len(set(idx[i].tolist()) & truth[i]) / k for i in range(n_ref)])
    for nprobe in probes:
        index.nprobe = nprobe
        # faiss at its best: its OpenMP threads with OpenBLAS on all threads or on one.
        split, _ = fastest_split(lambda: index.search(q, k), [(threads, 0), (threads, 1)],
                                 own=faiss.omp_set_num_threads, reps=1)
        times = ([], [])
        with blas_threads(split[1]):
            for _ in range(3):
                settle()
                t0 = time.perf_counter()
                got = ours(nprobe)
                times[0].append(time.perf_counter() - t0)
                settle()
                t0 = time.perf_counter()
                _, peer = index.search(q, k)
                times[1].append(time.perf_counter() - t0)
        t_ours, t_peer = (sorted(t)[1] for t in times)
        print(f"  {name} nprobe {nprobe:3d}, {threads} threads: ours {t_ours:.3f} s (recall@{k} {recall(got):.4f}), "
              f"faiss {t_peer:.3f} s (recall@{k} {recall(peer):.4f}; {split_text(split)}), "
              f"ours/faiss {t_ours / t_peer:.2f}, {len(q) / t_ours:,.0f} vs {len(q) / t_peer:,.0f} queries/s")


if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import deruzo_invlists as ivf  # noqa: E402
import deruzo_invsearch as ivs  # noqa: E402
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

    full = {}
    for n_probes in (p for p in (8, 32, 128) if p <= n_lists):
        dist, idx, cnt = outputs(n_queries, k)
        t0 = time.perf_counter()
        ivf.ivf_flat_search([a.ctypes.data for a in index] + [q.ctypes.data] + addresses(dist, idx, cnt),
                            [n, dim, n_lists, 0, n_queries, k, n_probes])
        t = time.perf_counter() - t0
        full[n_probes] = (t, dist, idx, cnt)
        recall = np.mean([len(set(idx[i].tolist()) & truth[i]) / k for i in range(n_ref)])
        print(f"nprobe {n_probes:4d}: recall@{k} {recall:.4f}, {n_queries / t:,.0f} queries/s, "
              f"{n_queries / t / qps_np:.1f}x numpy, {cnt.mean():,.0f} candidates per query")
    serving(index, q, k, 32, full[32], qps_np)

    def stateless(probes):
        dist, idx, cnt = outputs(n_queries, k)
        ivf.ivf_flat_search([a.ctypes.data for a in index] + [q.ctypes.data] + addresses(dist, idx, cnt),
                            [n, dim, n_lists, 0, n_queries, k, probes])
        return idx
    against_faiss("IVF-Flat stateless", stateless, lambda faiss: faiss.IndexIVFFlat(faiss.IndexFlatL2(dim), dim, n_lists),
                  x, q, truth, k, (4, 8, 32))


def outputs(m, k):
    return np.empty((m, k), np.float32), np.empty((m, k), np.uint32), np.empty(m, np.int32)


def addresses(*arrays):
    return [a.ctypes.data for a in arrays]


def same_bits(a, b):
    return all(x.tobytes() == y.tobytes() for x, y in zip(a, b))


def serving(index, q, k, n_probes, stateless, qps_np):
    """The resident search and a 4-shard search at one nprobe, against the stateless one."""
    n, dim = index[4].shape
    n_lists, m = index[1].size, q.shape[0]
    _, *ref = stateless
    t0 = time.perf_counter()
    h = ivs.ivf_flat_index_prepare(addresses(*index), [n, dim, n_lists, 0, 0])
    t_prep = time.perf_counter() - t0
    got = outputs(m, k)

    def by_handle(count):
        ivs.ivf_flat_index_search(h, [q.ctypes.data] + addresses(*got), [n, dim, n_lists, 0, count, k, n_probes, 0])

    def by_arrays(count):
        out = outputs(count, k)
        ivf.ivf_flat_search(addresses(*index) + [q.ctypes.data] + addresses(*out),
                            [n, dim, n_lists, 0, count, k, n_probes])

    # Alternate runs, best of three: the machine is shared. The stateless call copies,
    # checks and packs the index every time (its 1-query time); prepare does that once.
    times = {f: [] for f in (by_arrays, by_handle)}
    for _ in range(3):
        for f in times:
            t0 = time.perf_counter()
            f(m)
            times[f].append(time.perf_counter() - t0)
    t_stateless, t = min(times[by_arrays]), min(times[by_handle])
    same = same_bits(got, ref)
    one = {}
    for f in times:
        t0 = time.perf_counter()
        f(1)
        one[f] = time.perf_counter() - t0
    ivs.ivf_flat_index_release(h)
    print(f"nprobe {n_probes:4d} by handle: prepare {t_prep:.2f} s, {m / t:,.0f} queries/s, "
          f"{t_stateless / t:.2f}x stateless ({m / t_stateless:,.0f} queries/s; saves {t_stateless - t:.2f} s), "
          f"{m / t / qps_np:.1f}x numpy, same bits: {same}; one query: "
          f"{one[by_arrays] * 1e3:.1f} ms stateless, {one[by_handle] * 1e3:.2f} ms by handle")

    shards = 4
    plan = [np.empty(shards * (n_lists + 1), np.int32), np.empty(n, np.int32), np.empty(n, np.int32)]
    t0 = time.perf_counter()
    code = ivf.ivf_shard_plan(addresses(index[3], index[2], *plan), [n, n_lists, shards])
    t_plan = time.perf_counter() - t0
    assert code == 0
    offsets, local, glob = plan[0].reshape(shards, n_lists + 1), plan[1], plan[2]
    cuts = [s * n // shards for s in range(shards + 1)]
    handles = []
    t0 = time.perf_counter()
    for s in range(shards):
        a, b = cuts[s], cuts[s + 1]
        part = [index[0], index[1], np.ascontiguousarray(offsets[s]), local[a:b], index[4][a:b]]
        handles.append(ivs.ivf_flat_index_prepare(addresses(*part), [b - a, dim, n_lists, 0, 1]))
    t_prep = time.perf_counter() - t0
    parts = [outputs(m, k) for _ in range(shards)]
    merged = outputs(m, k)
    t0 = time.perf_counter()
    merge_addrs, rows = addresses(*merged), []
    for s, (h, part) in enumerate(zip(handles, parts)):
        ivs.ivf_flat_index_search(h, [q.ctypes.data] + addresses(*part),
                                  [cuts[s + 1] - cuts[s], dim, n_lists, 0, m, k, n_probes, 1])
        merge_addrs += addresses(*part) + [glob[cuts[s]:].ctypes.data]
        rows.append(cuts[s + 1] - cuts[s])
    t_search = time.perf_counter() - t0
    assert ivs.ivf_merge_shards(merge_addrs, [shards, m, k] + rows) == [0, 0]
    assert ivs.ivf_finalize_distances(merged[0].ctypes.data, merged[0].size, 0) == 0
    t = time.perf_counter() - t0
    for h in handles:
        ivs.ivf_flat_index_release(h)
    print(f"nprobe {n_probes:4d} in {shards} shards: plan {t_plan:.2f} s, prepare {t_prep:.2f} s, searches "
          f"{t_search:.2f} s, merge and finalize {t - t_search:.2f} s, {m / t:,.0f} queries/s, "
          f"{t_stateless / t:.2f}x stateless, {m / t / qps_np:.1f}x numpy, same bits: {same_bits(merged, ref)}")


if __name__ == "__main__":
    main()
