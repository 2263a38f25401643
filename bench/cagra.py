"""CAGRA graph build and search: deruzo_approxnn against hnswlib (and a numpy exact k-NN graph).

Rows and queries (--full: 100,000 x 96 and 100,000 queries; default 20,000 x 96 and 20,000)
from a seeded mixture shaped like embedding data: 100 Gaussian components in a
24-dimensional latent space, their means drawn at the same scale as the within-component
spread (unit normal), so every component overlaps its neighbours; a fixed random linear map
(unit normal / sqrt(24)) takes the latent points to the 96 features, and isotropic noise of
0.1 per feature is added. The rows thus have a low intrinsic dimension and no empty space
between components, and the built graph reaches every row from any row. Latent 0 places the
components directly in the 96 features instead (unit normal means and spread): the graph
then keeps almost wholly to the components, 32 seeds reach only the components they land in,
and recall@10 falls far below the target (0.36 at the default size); well separated clusters
fare worse still, and full-rank isotropic rows need an itopk well above 64.
The build (intermediate degree 64, graph degree 32, all cores) runs beside a numpy exact
k-NN graph (blocked matrix products and argpartition; up to 20,000 rows only, it takes
minutes at the full size). The search (k 10, itopk 64, search_width 1, iterations uncapped,
256 seeds, 8 workers) runs beside hnswlib (M 16, ef_construction 200, ef 64, 8 threads) in
the same run; --threads N gives both searches N workers, and --itopk N and --ef N set our
itopk and hnswlib's ef, so the two can be compared at matched recall. Printed: the load
(uptime) and the kernels threadpoolctl reports, then recall@10 of both on the first 1,000
queries (the numpy brute force's top-100 re-ranked in float64 gives the true top-10),
queries per second (the median of --reps runs, 5 by default, ours and hnswlib's alternating,
and the best), the ratio of the median times (ours / hnswlib) with the range of the run-by-run
ratios, and the CPU time of each search over its wall time (the threads it really kept busy).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/cagra.py [--full] [--threads N] [--itopk N] [--ef N]
     [--reps N] [n n_queries dim latent]
"""
import argparse
import os
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import deruzo_approxnn as ann  # noqa: E402
from ivf_flat import numpy_reference  # noqa: E402


def addr(a):
    return a.ctypes.data


def embedding_mixture(rng, n_rows, n_queries, dim, latent, components=100, noise=0.1):
    """Rows and queries of one mixture; latent 0 puts the components in the features."""
    space = latent or dim
    means = rng.standard_normal((components, space))
    proj = rng.standard_normal((latent, dim)) / np.sqrt(latent) if latent else None

    def draw(count):
        z = means[rng.integers(0, components, count)] + rng.standard_normal((count, space))
        return (z if proj is None else z @ proj + noise * rng.standard_normal((count, dim))).astype(np.float32)

    return draw(n_rows), draw(n_queries)


def numpy_knn_graph(x, k, chunk=2000):
    xn = np.einsum("ij,ij->i", x, x)
    out = np.empty((x.shape[0], k), np.int64)
    for s in range(0, x.shape[0], chunk):
        d = (xn[s:s + chunk, None] + xn[None, :]) - 2.0 * (x[s:s + chunk] @ x.T)
        d[np.arange(d.shape[0]), np.arange(s, s + d.shape[0])] = np.inf
        out[s:s + chunk] = np.argpartition(d, k, axis=1)[:, :k]
    return out


def median_of(runs):
    """The (wall, CPU) pair of the median wall time."""
    return sorted(runs)[len(runs) // 2]


def timed(fn):
    """Wall seconds and CPU seconds (all threads of this process) of one call."""
    c0, t0 = os.times(), time.perf_counter()
    fn()
    t, c1 = time.perf_counter() - t0, os.times()
    return t, (c1.user - c0.user) + (c1.system - c0.system)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--itopk", type=int, default=64)
    ap.add_argument("--ef", type=int, default=64)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("sizes", type=int, nargs="*")
    a = ap.parse_args()
    full, threads, itopk, ef, reps = a.full, a.threads, a.itopk, a.ef, max(1, a.reps)
    n, n_queries, dim, latent = (a.sizes + ([100_000, 100_000, 96, 24] if full else [20_000, 20_000, 96, 24])[len(a.sizes):])
    inter, degree, k, width, iters, seeds = 64, 32, 10, 1, 2**31 - 1, 256
    print(peer_report())
    x, q = embedding_mixture(np.random.default_rng(11), n, n_queries, dim, latent)
    print(f"rows {n} x {dim} (latent dimension {latent or dim}), queries {n_queries}; load "
          f"{os.getloadavg()[0]:.1f}")

    graph = np.empty((n, degree), np.int32)
    os.environ.pop("DERUZO_CPU_THREADS", None)
    t0 = time.perf_counter()
    ann.x_ann_cagra_build([addr(x), addr(graph)], [n, dim, inter, degree])
    t_build = time.perf_counter() - t0
    line = f"build (intermediate degree {inter}, graph degree {degree}, all cores): {t_build:.2f} s"
    if n <= 20_000:
        t0 = time.perf_counter()
        numpy_knn_graph(x, inter)
        t_np_graph = time.perf_counter() - t0
        line += f"; numpy exact k-NN graph {t_np_graph:.2f} s ({t_np_graph / t_build:.1f}x)"
    print(line)

    truth, _ = numpy_reference(x, q, k, min(1000, n_queries))

    def recall_of(idx):
        return np.mean([len(set(idx[i].tolist()) & truth[i]) / k for i in range(len(truth))])

    dist, idx = np.empty((n_queries, k), np.float32), np.empty((n_queries, k), np.int32)

    def call():
        os.environ["DERUZO_CPU_THREADS"] = str(threads)
        ann.x_ann_cagra_search([addr(x), addr(graph), addr(q), addr(dist), addr(idx)],
                               [n, dim, degree, n_queries, k, itopk, width, iters, seeds, 1])
        os.environ.pop("DERUZO_CPU_THREADS", None)

    try:
        import hnswlib
    except ImportError:
        hnswlib = None
    res, hcall = {}, None
    if hnswlib is not None:
        hn = hnswlib.Index(space="l2", dim=dim)
        hn.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
        t0 = time.perf_counter()
        hn.add_items(x, np.arange(n), num_threads=-1)
        t_hb = time.perf_counter() - t0
        hn.set_ef(ef)
        hn.knn_query(q[:1000], k=k, num_threads=threads)

        def hcall():
            res["i"] = hn.knn_query(q, k=k, num_threads=threads)[0]

    # Ours and the peer alternate, so a change in the host's load reaches both.
    call()
    ours, peer = [], []
    for _ in range(reps):
        ours.append(timed(call))
        if hcall is not None:
            peer.append(timed(hcall))
    t, cpu = median_of(ours)
    # The walk reads rows by cache lines: where they start in a line sets how many each takes.
    line = (f"cagra search (itopk {itopk}, width {width}, uncapped, {seeds} seeds, {threads} workers; rows "
            f"{addr(x) % 64} bytes past a line start): recall@{k} {recall_of(idx):.4f}, {n_queries / t:,.0f} "
            f"queries/s (median of {reps}; best {n_queries / min(w for w, _ in ours):,.0f}), busy threads {cpu / t:.1f}")
    if hcall is None:
        print(line + f"; hnswlib missing (load {os.getloadavg()[0]:.1f})")
        return
    th, cpu_h = median_of(peer)
    print(line)
    print(f"hnswlib (M 16, ef_construction 200: build {t_hb:.2f} s on all cores; ef {ef}, {threads} threads): recall@{k} "
          f"{recall_of(res['i']):.4f}, {n_queries / th:,.0f} queries/s (median of {reps}; best "
          f"{n_queries / min(w for w, _ in peer):,.0f}), busy threads {cpu_h / th:.1f}")
    pairs = sorted(a[0] / b[0] for a, b in zip(ours, peer))
    print(f"ratio (our time / hnswlib's) {t / th:.2f}, run by run {pairs[0]:.2f}-{pairs[-1]:.2f}   "
          f"(load {os.getloadavg()[0]:.1f})")

if __name__ == "__main__":
    main()
