"""Spectral embedding: deruzo_scoring.spectral_embedding_dataset (k-NN graph + restarted
Lanczos) and spectral_embedding_graph (the caller's graph), all cores, beside numpy doing
the same work: the k-NN graph by blocked products and argpartition, the graph in CSR
arrays, and the same thick-restart Lanczos loop in float64 with np.add.reduceat.

100,000 x 16 Gaussian blobs, 15 neighbours, 8 components, normalised Laplacian, tol 1e-5.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/spectral_embedding.py [n d nn k]
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_scoring as ms


def blobs(n, d, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 2.0, (8, d))
    return (centres[rng.integers(0, 8, n)] + rng.normal(0.0, 1.0, (n, d))).astype(np.float32)


def numpy_knn_graph(x, nn, block=2048):
    """The symmetrised k-NN connectivity graph as sorted COO (rows, cols, vals)."""
    n = len(x)
    sq = (x.astype(np.float32) ** 2).sum(1)
    idx = np.empty((n, nn), np.int64)
    for b in range(0, n, block):
        d = sq[b:b + block, None] - 2.0 * (x[b:b + block] @ x.T) + sq[None, :]
        part = np.argpartition(d, nn - 1, axis=1)[:, :nn]
        idx[b:b + block] = part
    r = np.repeat(np.arange(n), nn)
    c = idx.ravel()
    key = np.unique(np.concatenate([r * n + c, c * n + r]))
    rr, cc = key // n, key % n
    fwd = np.isin(rr * n + cc, r * n + c)
    bwd = np.isin(cc * n + rr, r * n + c)
    vals = 0.5 * (fwd.astype(np.float64) + bwd)
    return rr.astype(np.int32), cc.astype(np.int32), vals.astype(np.float32)


def numpy_embedding(rows, cols, vals, n, k, tol=1e-5, seed=0):
    """Thick-restart Lanczos with full reorthogonalisation on -(I - D^-1/2 A D^-1/2), float64."""
    off = rows != cols
    r, c, v = rows[off], cols[off], vals[off].astype(np.float64)
    deg = np.bincount(r, weights=v, minlength=n)
    ds = np.sqrt(deg)
    ds[ds == 0] = 1.0
    order = np.lexsort((c, r))
    r, c, v = r[order], c[order], -v[order] / ds[r[order]] / ds[c[order]]
    # CSR with the diagonal -(1) handled apart: M x = -x - (off-diagonal part) ... stored negated.
    ptr = np.zeros(n + 1, np.int64)
    np.add.at(ptr, r + 1, 1)
    ptr = np.cumsum(ptr)
    mv = -v                                 # M = -L: off-diagonals +w / (ds ds)
    starts = ptr[:-1]
    nonempty = ptr[1:] > starts

    def spmv(x):
        y = -x.copy()
        if len(mv):
            s = np.add.reduceat(mv * x[c], np.minimum(starts, len(mv) - 1))
            y[nonempty] += s[nonempty]
        return y

    ncv = min(max(2 * k + 1, 20), n - k)
    rng = np.random.default_rng(seed)
    V = np.zeros((ncv, n))
    V[0] = rng.random(n)
    V[0] /= np.linalg.norm(V[0])
    alpha, beta = np.zeros(ncv), np.zeros(ncv)

    def steps(start, u):
        for i in range(start, ncv):
            u = spmv(V[i])
            a = V[i] @ u
            u -= a * V[i] + beta[i - 1] * V[i - 1]
            cvec = V[:i + 1] @ u
            u -= cvec @ V[:i + 1]
            alpha[i] = a + cvec[i]
            beta[i] = np.linalg.norm(u)
            if i + 1 < ncv:
                V[i + 1] = u / beta[i] if beta[i] else u
        return u

    def ritz(bk, arrow):
        T = np.diag(alpha) + np.diag(beta[:-1], 1) + np.diag(beta[:-1], -1)
        if arrow:
            T[k, :k] = T[:k, k] = bk
        w, q = np.linalg.eigh(T)
        s = q[:, ncv - k:]
        return w[ncv - k:], s, s.T @ V, beta[-1] * s[-1]

    u = steps(0, None)
    w, s, x, bk = ritz(None, False)
    it, restarts = ncv, 0
    while np.linalg.norm(bk) > tol and it < 10 * n:
        alpha[:k], beta[:k] = w, 0
        V[:k] = x
        u -= (V[:k] @ u) @ V[:k]
        V[k] = u / np.linalg.norm(u)
        u = spmv(V[k])
        alpha[k] = V[k] @ u
        u -= alpha[k] * V[k] + bk @ V[:k]
        beta[k] = np.linalg.norm(u)
        V[k + 1] = u / beta[k]
        u = steps(k + 1, u)
        w, s, x, bk = ritz(bk, True)
        it += ncv - k
        restarts += 1
    return (x[::-1] / ds).T, restarts


def best_of(fn, reps):
    best, out = float("inf"), None
    for _ in range(reps):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    n, d, nn, k = (int(a) for a in sys.argv[1:5]) if len(sys.argv) > 4 else (100_000, 16, 15, 8)
    x = blobs(n, d)
    print(f"spectral embedding: {n} x {d}, {nn} neighbours, {k} components; "
          f"DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    print("uptime:", os.popen("uptime").read().strip())
    out = np.empty((n, k), np.float32)
    t_ds, _ = best_of(lambda: ms.spectral_embedding_dataset(x.ctypes.data, out.ctypes.data,
                                                            [n, d, k, k, nn, 1, 0, 0]), 2)
    rows, cols, vals = numpy_knn_graph(x, nn)
    out_g = np.empty((n, k), np.float32)
    t_gr, _ = best_of(lambda: ms.spectral_embedding_graph(rows.ctypes.data, cols.ctypes.data, vals.ctypes.data,
                                                          out_g.ctypes.data, [n, len(vals), k, k, 1, 0, 0]), 2)
    t_np_graph, _ = best_of(lambda: numpy_embedding(rows, cols, vals, n, k), 1)
    t_np_knn, _ = best_of(lambda: numpy_knn_graph(x, nn), 1)
    _, restarts = numpy_embedding(rows, cols, vals, n, k)
    t_np_ds = t_np_knn + t_np_graph
    print(f"  spectral_embedding_dataset  {t_ds:8.3f} s   numpy {t_np_ds:8.3f} s   ratio {t_np_ds / t_ds:5.2f}x")
    print(f"  spectral_embedding_graph    {t_gr:8.3f} s   numpy {t_np_graph:8.3f} s   ratio {t_np_graph / t_gr:5.2f}x")
    print(f"  (numpy Lanczos restarts: {restarts})")
    print("uptime:", os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
