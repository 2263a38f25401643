"""CAGRA graph build and search: deruzo_approxnn against numpy.

Rows and queries (default 100,000 x 96, 100,000 queries) from a seeded mixture shaped like
embedding data: 100 Gaussian components in a 24-dimensional latent space, their means drawn
at the same scale as the within-component spread (unit normal), so every component overlaps
its neighbours; a fixed random linear map (unit normal / sqrt(24)) takes the latent points
to the 96 features, and isotropic noise of 0.1 per feature is added. The rows thus have a
low intrinsic dimension and no empty space between components, and the built graph reaches
every row from any row. Latent 0 places the components directly in the 96 features instead
(unit normal means and spread): the graph then keeps almost wholly to the components, 32
seeds reach only the components they land in, and recall@10 falls far below the target (0.36
at the default size); well separated clusters fare worse still, and full-rank isotropic rows
need an itopk well above 64.
The build (intermediate degree 64, graph degree 32) runs beside a numpy exact k-NN graph
(blocked matrix products and argpartition). The search (k 10, itopk 64, search_width 4,
max_iterations 32, 32 seeds) prints recall@10 and queries per second beside the numpy brute
force of bench/knn_search.py on the first 1,000 queries, whose top-100 re-ranked in float64
gives the true top-10.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/cagra.py [n n_queries dim latent]
"""
import os
import sys
import time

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


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, n_queries, dim, latent = (args + [100_000, 100_000, 96, 24][len(args):])
    inter, degree, k, itopk, width, iters, seeds = 64, 32, 10, 64, 4, 32, 32
    x, q = embedding_mixture(np.random.default_rng(11), n, n_queries, dim, latent)
    print(f"rows {n} x {dim} (latent dimension {latent or dim}), queries {n_queries}, threads "
          f"{os.environ.get('DERUZO_CPU_THREADS', 'all')}")

    graph = np.empty((n, degree), np.int32)
    t0 = time.perf_counter()
    ann.x_ann_cagra_build([addr(x), addr(graph)], [n, dim, inter, degree])
    t_build = time.perf_counter() - t0
    t0 = time.perf_counter()
    numpy_knn_graph(x, inter)
    t_np_graph = time.perf_counter() - t0
    print(f"build (intermediate degree {inter}, graph degree {degree}): {t_build:.2f} s; numpy exact k-NN graph "
          f"{t_np_graph:.2f} s ({t_np_graph / t_build:.1f}x)")

    truth, qps_np = numpy_reference(x, q, k, min(1000, n_queries))
    dist, idx = np.empty((n_queries, k), np.float32), np.empty((n_queries, k), np.int32)
    t0 = time.perf_counter()
    ann.x_ann_cagra_search([addr(x), addr(graph), addr(q), addr(dist), addr(idx)],
                           [n, dim, degree, n_queries, k, itopk, width, iters, seeds, 1])
    t = time.perf_counter() - t0
    recall = np.mean([len(set(idx[i].tolist()) & truth[i]) / k for i in range(len(truth))])
    print(f"search (itopk {itopk}, width {width}, {iters} iterations, {seeds} seeds): recall@{k} {recall:.4f}, "
          f"{n_queries / t:,.0f} queries/s, {n_queries / t / qps_np:.1f}x numpy")


if __name__ == "__main__":
    main()
