"""deruzo_approxnn: build IVF-PQ, IVF-SQ and IVF-RaBitQ indexes and a CAGRA graph on
clustered rows, search them, re-rank candidates exactly, and compare recall and time with an
exact numpy brute force; then embed a few clusters in two dimensions by exact t-SNE."""
import time

import numpy as np

import deruzo_approxnn as ann


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(5)
    n, dim, n_lists, m, k, n_probes = 30_000, 32, 64, 400, 10, 8
    means = rng.standard_normal((150, dim)).astype(np.float32) * 3
    x = (means[rng.integers(0, 150, n)] + rng.standard_normal((n, dim))).astype(np.float32)
    q = (means[rng.integers(0, 150, m)] + rng.standard_normal((m, dim))).astype(np.float32)
    t0 = time.perf_counter()
    d64 = ((q.astype(np.float64) ** 2).sum(1)[:, None] - 2 * q.astype(np.float64) @ x.T.astype(np.float64)
           + (x.astype(np.float64) ** 2).sum(1)[None])
    truth = np.argpartition(d64, k, axis=1)[:, :k]
    t_np = time.perf_counter() - t0
    print(f"{n} x {dim} rows, {n_lists} lists, {m} queries, n_probes {n_probes}; "
          f"numpy brute force {m / t_np:,.0f} queries/s")
    mask = np.ones(n, np.int32)

    def report(name, t_build, search):
        dist, idx, cnt = np.zeros((m, k), np.float32), np.zeros((m, k), np.int32), np.zeros(m, np.int32)
        t0 = time.perf_counter()
        search(dist, idx, cnt)
        t = time.perf_counter() - t0
        recall = np.mean([len(set(idx[i]) & set(truth[i])) / k for i in range(m)])
        print(f"  {name:10s} build {t_build:5.2f} s, recall@{k} {recall:.3f}, {m / t:,.0f} queries/s "
              f"({t_np / t:.1f}x numpy)")

    pq_dim, pq_bits = 16, 8
    pq = [np.zeros((n_lists, dim), np.float32), np.zeros(n_lists + 1, np.int32), np.zeros(n, np.int32),
          np.zeros(pq_dim * 256 * (dim // pq_dim), np.float32), np.zeros((n, pq_dim), np.int32)]
    t0 = time.perf_counter()
    ann.x_ann_ivf_pq_build([addr(x)] + [addr(a) for a in pq], [n, dim, n_lists, 10, 0, pq_dim, pq_bits, 10])
    t_pq = time.perf_counter() - t0
    pq_params = [n, dim, n_lists, pq_dim, pq_bits, m]
    report("IVF-PQ", t_pq, lambda d, i, c: ann.x_ann_ivf_pq_search(
        [addr(a) for a in pq] + [addr(q), addr(d), addr(i), addr(c), addr(mask)], pq_params + [k, n_probes]))

    def pq_refined(d, i, c):
        cd, ci = np.zeros((m, 50), np.float32), np.zeros((m, 50), np.int32)
        ann.x_ann_ivf_pq_search([addr(a) for a in pq] + [addr(q), addr(cd), addr(ci), addr(c), addr(mask)],
                                pq_params + [50, n_probes])
        ann.x_ann_refine([addr(x), addr(q), addr(ci), addr(d), addr(i)], [n, dim, m, 50, k])
    report("PQ+refine", t_pq, pq_refined)

    sq = [np.zeros((n_lists, dim), np.float32), np.zeros(n_lists + 1, np.int32), np.zeros(n, np.int32),
          np.zeros(dim, np.float32), np.zeros(dim, np.float32), np.zeros((n, dim), np.int32)]
    t0 = time.perf_counter()
    ann.x_ann_ivf_sq_build([addr(x)] + [addr(a) for a in sq], [n, dim, n_lists, 10, 0])
    t_sq = time.perf_counter() - t0
    report("IVF-SQ", t_sq, lambda d, i, c: ann.x_ann_ivf_sq_search(
        [addr(a) for a in sq] + [addr(mask), addr(q), addr(d), addr(i), addr(c)], [n, dim, n_lists, m, k, n_probes]))

    rb = [np.zeros((n_lists, dim), np.float32), np.zeros(n_lists + 1, np.int32), np.zeros(n, np.int32),
          np.zeros((n, 1), np.int32), np.zeros(n, np.float32), np.zeros(n, np.float32)]
    t0 = time.perf_counter()
    ann.x_ann_ivf_rabitq_build([addr(x)] + [addr(a) for a in rb], [n, dim, n_lists, 10, 3])
    t_rb = time.perf_counter() - t0

    def rabitq_refined(d, i, c):
        cd, ci = np.zeros((m, 100), np.float32), np.zeros((m, 100), np.int32)
        ann.x_ann_ivf_rabitq_search([addr(a) for a in rb] + [addr(mask), addr(q), addr(cd), addr(ci), addr(c)],
                                    [n, dim, n_lists, 3, m, 100, n_probes])
        ann.x_ann_refine([addr(x), addr(q), addr(ci), addr(d), addr(i)], [n, dim, m, 100, k])
    report("RaBitQ+ref", t_rb, rabitq_refined)

    # The graph build is an exact k-NN over all pairs: a smaller set with overlapping clusters,
    # so that the walk from a few seeds can reach every region.
    sub = 10_000
    gm = rng.standard_normal((50, dim)).astype(np.float32)
    xs = (gm[rng.integers(0, 50, sub)] + rng.standard_normal((sub, dim))).astype(np.float32)
    q = (gm[rng.integers(0, 50, m)] + rng.standard_normal((m, dim))).astype(np.float32)
    d64s = ((q.astype(np.float64)[:, None] - xs.astype(np.float64)[None]) ** 2).sum(-1)
    truth_s = np.argpartition(d64s, k, axis=1)[:, :k]
    graph = np.zeros((sub, 16), np.int32)
    t0 = time.perf_counter()
    ann.x_ann_cagra_build([addr(xs), addr(graph)], [sub, dim, 32, 16])
    t_g = time.perf_counter() - t0
    dist, idx = np.zeros((m, k), np.float32), np.zeros((m, k), np.int32)
    t0 = time.perf_counter()
    ann.x_ann_cagra_search([addr(xs), addr(graph), addr(q), addr(dist), addr(idx)],
                           [sub, dim, 16, m, k, 64, 4, 32, 32, 1])
    t = time.perf_counter() - t0
    recall = np.mean([len(set(idx[i]) & set(truth_s[i])) / k for i in range(m)])
    print(f"  CAGRA      build {t_g:5.2f} s ({sub} rows, degree 16), recall@{k} {recall:.3f}, "
          f"{m / t:,.0f} queries/s")

    # t-SNE of six clusters: the nearest neighbour of each point in the layout should share its cluster.
    lab = rng.integers(0, 6, 600)
    blobs = (rng.standard_normal((6, 20)) * 6)[lab].astype(np.float32) + rng.standard_normal((600, 20)).astype(
        np.float32)
    y, kl = np.zeros((600, 2), np.float32), np.zeros(1, np.float32)
    t0 = time.perf_counter()
    ann.x_ann_tsne_fit([addr(blobs), 0, addr(y), addr(kl)], [600, 20, 300, 100, 30.0, 12.0, 200.0, 1, 4, 0])
    t = time.perf_counter() - t0
    dd = ((y[:, None] - y[None]) ** 2).sum(-1)
    np.fill_diagonal(dd, np.inf)
    print(f"  t-SNE      600 x 20 rows, 300 iterations in {t:.2f} s, divergence {kl[0]:.3f}, "
          f"nearest-neighbour cluster agreement {np.mean(lab[dd.argmin(1)] == lab):.3f}")


if __name__ == "__main__":
    main()
