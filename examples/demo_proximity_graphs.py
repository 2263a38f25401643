"""deruzo_proximity: PageRank, connected components and label spreading on generated graphs."""
import struct

import numpy as np

import deruzo_proximity as xp


def addr(a):
    return a.ctypes.data


def tol_words(tol):
    b = struct.unpack("<Q", struct.pack("<d", tol))[0]
    return [b >> 32, b & 0xFFFFFFFF]


def main():
    rng = np.random.default_rng(23)
    # Components: 5 chains of 2,000 vertices, shuffled, stored one way as CSR.
    n, parts = 10_000, 5
    perm = rng.permutation(n)
    src = np.concatenate([perm[p * 2000:(p + 1) * 2000 - 1] for p in range(parts)])
    dst = np.concatenate([perm[p * 2000 + 1:(p + 1) * 2000] for p in range(parts)])
    order = np.argsort(src, kind="stable")
    cols = dst[order].astype(np.int32)
    rp = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))]).astype(np.int32)
    labels, rounds = np.arange(n, dtype=np.int32), np.zeros(1, np.uint32)
    xp.xn_cc_iterate_csr([addr(rp), addr(cols), addr(labels), addr(rounds)], [n, len(cols)], None)
    print(f"connected components ({n} vertices, {len(cols)} edges): {len(np.unique(labels))} components "
          f"(expected {parts}) after {int(rounds[0])} rounds")

    # PageRank: a star of 50 leaves pointing at a hub inside a sparse random graph.
    n_pr = 2000
    key = np.unique(rng.integers(0, n_pr, 8000) * n_pr + rng.integers(0, n_pr, 8000))
    key = np.union1d(key, np.arange(1, 51) * n_pr + 0)  # leaves 1..50 -> hub 0
    src_pr, dst_pr = key // n_pr, key % n_pr
    rp_pr = np.concatenate([[0], np.cumsum(np.bincount(src_pr, minlength=n_pr))]).astype(np.int32)
    cols_pr, w_pr = dst_pr.astype(np.int32), np.ones(len(key), np.float32)
    ranks, unif, info = np.zeros(n_pr, np.float32), np.zeros(n_pr, np.float32), np.zeros(2, np.int32)
    xp.xn_pr_csr([addr(rp_pr), addr(cols_pr), addr(w_pr), addr(ranks), addr(unif), addr(unif), addr(info)],
                 [n_pr, len(key), 0, 200] + tol_words(1e-6) + [1, 1, 1, 1], [0.85])
    print(f"pagerank ({n_pr} vertices, {len(key)} edges): top vertex {int(ranks.argmax())} (the hub is 0) with "
          f"rank {ranks.max():.4f} vs mean {ranks.mean():.5f}; sum {ranks.sum():.4f}; {int(info[0])} updates, "
          f"converged {bool(info[1])}")

    # Label spreading: three noisy clusters, 1% of the points labelled, a 10-NN graph.
    m, k, C = 3000, 10, 3
    truth = rng.integers(0, C, m)
    x = (np.eye(C)[truth] * 4 + rng.standard_normal((m, C))).astype(np.float32)
    d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    nb = np.argsort(d2, axis=1)[:, :k].astype(np.int32)
    idx, w = np.zeros((m, k), np.int32), np.zeros((m, k), np.float32)
    xp.xn_lp_knn_graph([addr(nb), addr(idx), addr(w)], [m, m, k, 1], None)
    known = rng.random(m) < 0.01
    alpha = 0.9
    Y = np.zeros((m, C), np.float32)
    Y[known, truth[known]] = 1 - alpha
    F = Y.copy()
    mask, stats = np.ones(m, np.int32), np.zeros(2, np.int32)
    xp.xn_lp_iterate_knn([addr(idx), addr(w), addr(F), addr(Y), addr(mask), addr(stats)],
                         [m, k, C, 100, 1] + tol_words(1e-3), [alpha])
    acc = np.mean(F.argmax(1)[~known] == truth[~known])
    print(f"label spreading ({m} points, {int(known.sum())} labelled, {k}-NN graph): accuracy on the unlabelled "
          f"{acc:.3f} after {int(stats[0])} passes (converged {bool(stats[1])})")

    communities(rng)


def communities(rng):
    """Louvain on a planted partition: 6 groups of 50 vertices, dense within, sparse across."""
    groups, size = 6, 50
    n = groups * size
    truth = np.repeat(np.arange(groups), size)
    P = np.where(truth[:, None] == truth[None, :], 0.3, 0.01)
    A = np.triu(rng.random((n, n)) < P, 1).astype(np.float32)
    A = A + A.T
    labels, stats = np.zeros(n, np.int32), np.zeros(2, np.float32)
    xp.xn_louvain([addr(A), addr(labels), addr(stats)], [n, 0], [1.0, 1e-7])
    pairs = len(set(zip(labels.tolist(), truth.tolist())))
    print(f"Louvain on {n} vertices in {groups} planted groups: {len(set(labels.tolist()))} communities, "
          f"{pairs} (community, group) pairs (6 means the groups are found), modularity {stats[0]:.3f}, "
          f"{int(stats[1])} level(s)")


if __name__ == "__main__":
    main()
