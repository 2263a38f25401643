"""deruzo_factorize: the reproducible GEMM, sums, distances and draws beside numpy, then the
factorisations, FastICA, LDA and an Isomap-style embedding on generated data."""
import time

import numpy as np

import deruzo_factorize as fz


def main():
    rng = np.random.default_rng(0)
    m, k, n = 512, 1024, 384
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((n, k)).astype(np.float32)      # used transposed
    c = np.empty((m, n), np.float32)
    t = time.perf_counter()
    fz.x_decomp_gemm(a.ctypes.data, b.ctypes.data, c.ctypes.data, [m, k, n, 0, 1])
    ours = time.perf_counter() - t
    ref = a.astype(np.float64) @ b.T.astype(np.float64)
    err = np.abs(c - ref).max() / np.abs(ref).max()
    print(f"gemm {m}x{k}x{n} (B transposed): {ours * 1e3:.1f} ms, max relative error vs float64 {err:.1e}")
    cs = np.empty(n, np.float32)
    fz.x_decomp_colsum(c.ctypes.data, cs.ctypes.data, (m, n))
    print(f"column sums: max error vs float64 {np.abs(cs - ref.sum(0)).max():.1e}")
    pts = rng.standard_normal((300, 16)).astype(np.float32)
    d = np.empty((300, 300), np.float32)
    fz.x_decomp_sqdist(pts.ctypes.data, pts.ctypes.data, d.ctypes.data, [300, 300, 16, 0])
    ref_d = ((pts[:, None, :].astype(np.float64) - pts[None, :, :]) ** 2).sum(-1)
    print(f"squared distances 300x300x16: max error vs float64 {np.abs(d - ref_d).max():.1e}")
    g = np.empty(100000, np.float32)
    fz.x_decomp_rand_gamma(g.ctypes.data, [g.size, 7, 0], 2.5)
    print(f"gamma(2.5) draws: mean {g.mean():.4f}, variance {g.var():.4f} (both 2.5 expected)")
    factorisations(rng)
    latent_and_embedding(rng)


def factorisations(rng):
    """NMF, dictionary learning and implicit ALS on generated data."""
    A = lambda x: x.ctypes.data  # noqa: E731
    x = (rng.uniform(0, 1, (400, 8)) @ rng.uniform(0, 1, (8, 300))).astype(np.float32)
    w = rng.uniform(0.1, 1, (400, 8)).astype(np.float32)
    h = rng.uniform(0.1, 1, (8, 300)).astype(np.float32)
    t = time.perf_counter()
    it = fz.x_decomp_nmf_solve(A(x), A(w), A(h), [400, 300, 8, 1, 1, 300, 0, 0], [2.0, 1e-5, 0, 0, 0, 0])
    err = np.linalg.norm(x - w @ h) / np.linalg.norm(x)
    print(f"NMF 400x300 rank 8 (multiplicative, beta 2): {it} iterations in {time.perf_counter() - t:.2f} s, "
          f"relative error {err:.3f}")
    atoms = rng.standard_normal((6, 20)).astype(np.float32)
    atoms /= np.linalg.norm(atoms, axis=1, keepdims=True)
    codes = rng.standard_normal((200, 6)) * (rng.uniform(size=(200, 6)) < 0.3)
    data = (codes @ atoms).astype(np.float32)
    d = rng.standard_normal((6, 20)).astype(np.float32)
    c, cost = np.zeros((200, 6), np.float32), np.zeros(30)
    it, _ = fz.x_decomp_dict_learning(A(data), A(c), A(d), A(cost), [200, 20, 6, 0, 30, 1000, 0, 0, 1, -1, 10],
                                      [0.05, 1e-6])
    print(f"dictionary learning 200x20, 6 atoms: cost {cost[0]:.2f} -> {cost[it - 1]:.2f} in {it} iterations, "
          f"{(c != 0).mean():.0%} of the code non-zero")
    r = np.zeros((300, 200), np.float32)
    seen = rng.uniform(size=r.shape) < 0.05
    r[seen] = rng.integers(1, 5, seen.sum())
    u = (rng.standard_normal((300, 10)) / 10).astype(np.float32)
    v = (rng.standard_normal((200, 10)) / 10).astype(np.float32)
    loss = np.zeros(8)
    fz.x_decomp_als_fit(A(r), A(u), A(v), A(loss), [300, 200, 10, 8, 0, 3, 1], [0.1])
    print(f"implicit ALS 300x200 (5% observed), rank 10: loss {loss[0]:.4f} -> {loss[-1]:.4f} over 8 alternations")


def latent_and_embedding(rng):
    """FastICA, LDA topic recovery and an Isomap-style pipeline (k-NN graph, Dijkstra, metric MDS)."""
    A = lambda x: x.ctypes.data  # noqa: E731
    n = 4000
    s = np.stack([rng.uniform(-1, 1, n), rng.laplace(size=n), np.sign(np.sin(np.arange(n) * 0.05))])
    s = (s - s.mean(1, keepdims=True)) / s.std(1, keepdims=True)
    x = rng.standard_normal((3, 3)) @ s
    x -= x.mean(1, keepdims=True)
    lam, e = np.linalg.eigh(np.cov(x))
    z = ((e / np.sqrt(lam)).T @ x).astype(np.float32)            # whitened mixtures
    w = rng.standard_normal((3, 3)).astype(np.float32)
    t = time.perf_counter()
    it = fz.x_decomp_ica_solve(A(z), A(w), [3, 3, n, 0, 0, 200], [1.0, 1e-5])
    corr = np.abs(np.corrcoef(np.vstack([w.astype(np.float64) @ z, s]))[:3, 3:])
    print(f"FastICA, 3 mixed sources x {n} samples: {it} iterations in {(time.perf_counter() - t) * 1e3:.1f} ms, "
          f"smallest |correlation| with a true source {corr.max(1).min():.4f}")

    docs, vocab, k = 300, 40, 4
    topics = np.full((k, vocab), 0.02) + np.kron(np.eye(k), np.ones(vocab // k))   # one block of words each
    topics /= topics.sum(1, keepdims=True)
    mix = rng.dirichlet(np.full(k, 0.3), docs)
    counts = np.stack([rng.multinomial(80, p / p.sum()) for p in mix @ topics]).astype(np.float32)
    comps = rng.gamma(100.0, 0.01, (k, vocab)).astype(np.float32)
    etw = comps / comps.sum(1, keepdims=True)       # a plain start; each step recomputes exp E[log beta]
    t = time.perf_counter()
    it, _, _ = fz.x_decomp_lda_fit(A(counts), A(comps), A(etw), [docs, vocab, k, 20, 0, docs, 10, 3, 0, 0, 0],
                        [1 / k, 1 / k, 10.0, 0.7, 1e-3, docs, 0.0])
    found = comps / np.linalg.norm(comps, axis=1, keepdims=True)
    cos = found @ (topics / np.linalg.norm(topics, axis=1, keepdims=True)).T
    print(f"LDA {docs} documents x {vocab} words, {k} topics: {it} batch steps in {time.perf_counter() - t:.2f} s, "
          f"{len(set(cos.argmax(0)))} of {k} true topics matched by distinct fitted ones, "
          f"smallest best cosine {cos.max(0).min():.3f}")

    m, nn = 300, 8
    u, v = rng.uniform(0, 3 * np.pi, m), rng.uniform(0, 4, m)         # a rolled-up sheet in 3-D
    pts = np.stack([u * np.cos(u), v, u * np.sin(u)], 1).astype(np.float32)
    t = time.perf_counter()
    d = np.empty((m, m), np.float32)
    fz.x_decomp_sqdist(A(pts), A(pts), A(d), [m, m, 3, 0])
    d = np.sqrt(np.maximum(d, 0))
    idx, dist, graph = np.empty((m, nn), np.float32), np.empty((m, nn), np.float32), np.empty((m, m), np.float32)
    fz.x_decomp_graph_knn(A(d), A(idx), A(dist), [m, m, nn, 1])
    fz.x_decomp_graph_knn_dense(A(idx), A(dist), A(graph), [m, nn])
    geo = np.empty((m, m), np.float32)
    fz.x_decomp_graph_dijkstra(A(graph), A(geo), [m])
    x0, emb = rng.standard_normal((m, 2)).astype(np.float32), np.empty((m, 2), np.float32)
    stress, it = fz.x_decomp_mds_fit(A(geo), A(x0), A(emb), [m, 2, 1, 300, 1, 1], [1e-6])
    took = time.perf_counter() - t
    # Arc length along the roll and the width are the sheet's own coordinates.
    arc = 0.5 * (u * np.sqrt(1 + u * u) + np.arcsinh(u))
    flat = np.stack([arc, v], 1)
    true = np.sqrt(((flat[:, None] - flat[None]) ** 2).sum(-1))
    got = np.sqrt(((emb[:, None].astype(np.float64) - emb[None]) ** 2).sum(-1))
    r = np.corrcoef(true[np.triu_indices(m, 1)], got[np.triu_indices(m, 1)])[0, 1]
    print(f"Isomap-style, {m} points on a rolled sheet ({nn}-NN graph, Dijkstra, metric MDS): {took:.2f} s, "
          f"{(geo < 0).sum()} unreachable pairs, normalised stress {stress:.3f} after {it} iterations, "
          f"correlation with the unrolled distances {r:.4f}")


if __name__ == "__main__":
    main()
