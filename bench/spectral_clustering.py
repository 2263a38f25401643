"""Spectral clustering: deruzo_scoring.spectral_fit_predict_dataset_state (k-NN graph,
restarted Lanczos, k-means on the embedding, the prediction state) and spectral_predict
(k-NN of new rows among the training rows, Nyström extension, nearest centroid), all
cores, beside numpy doing the same work: the embedding bench's numpy graph and Lanczos,
float64 Lloyd k-means, and the extension and assignment as matrix products.

100,000 x 16 Gaussian blobs, 15 neighbours, 8 clusters and components; 100,000 new rows.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/spectral_clustering.py [n d nn k q]
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_scoring as ms

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spectral_embedding import best_of, blobs, numpy_embedding, numpy_knn_graph  # noqa: E402


def numpy_kmeans(x, k, seed=0, max_iter=300, tol=1e-4):
    """k-means++ seeding, then Lloyd iterations in float64 until the centroid shift is below tol."""
    x = x.astype(np.float64)
    rng = np.random.default_rng(seed)
    c = [x[rng.integers(len(x))]]
    d2 = ((x - c[0]) ** 2).sum(1)
    for _ in range(1, k):
        c.append(x[rng.choice(len(x), p=d2 / d2.sum())])
        d2 = np.minimum(d2, ((x - c[-1]) ** 2).sum(1))
    c = np.array(c)
    xx = (x * x).sum(1)
    for _ in range(max_iter):
        lab = (xx[:, None] - 2.0 * x @ c.T + (c * c).sum(1)[None]).argmin(1)
        new = np.array([x[lab == j].mean(0) if (lab == j).any() else c[j] for j in range(k)])
        shift = ((new - c) ** 2).sum()
        c = new
        if shift < tol:
            break
    return c


def numpy_knn(train, q, nn, block=2048):
    sq = (train.astype(np.float32) ** 2).sum(1)
    idx = np.empty((len(q), nn), np.int64)
    for b in range(0, len(q), block):
        d = (q[b:b + block] ** 2).sum(1)[:, None] - 2.0 * (q[b:b + block] @ train.T) + sq[None, :]
        idx[b:b + block] = np.argpartition(d, nn - 1, axis=1)[:, :nn]
    return idx


def numpy_predict(train, q, nn, theta, semb, dsq, cent):
    idx = numpy_knn(train, q, nn)
    r = np.sqrt(0.5 * nn)
    emb = (0.5 * (semb / dsq[:, None])[idx].sum(1)) / (1.0 + theta)[None, :] / r / r
    return (-2.0 * emb @ cent.T + (cent * cent).sum(1)[None]).argmin(1), emb


def main():
    n, d, nn, k, nq = (int(a) for a in sys.argv[1:6]) if len(sys.argv) > 5 else (100_000, 16, 15, 8, 100_000)
    x = blobs(n, d)
    q = blobs(nq, d, seed=1)
    print(f"spectral clustering: {n} x {d}, {nn} neighbours, {k} clusters and components, {nq} new rows; "
          f"DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    print("uptime:", os.popen("uptime").read().strip())
    lab = np.empty(n, np.int32)
    emb = np.empty((n, k), np.float32)
    theta, semb, dsq, cent = (np.empty(s, np.float32) for s in (k, n * k, n, k * k))
    addrs = [a.ctypes.data for a in (x, lab, emb, theta, semb, dsq, cent)]
    t_fit, _ = best_of(lambda: ms.spectral_fit_predict_dataset_state(addrs, [n, d, k, k, 1, nn, 1e-5, 0]), 1)
    qlab = np.empty(nq, np.int32)
    qemb = np.empty((nq, k), np.float32)
    paddrs = [a.ctypes.data for a in (q, x, theta, semb, dsq, cent, qlab, qemb)]
    t_pred, _ = best_of(lambda: ms.spectral_predict(paddrs, [n, nq, d, k, k, nn, 0]), 2)

    def numpy_fit():
        rows, cols, vals = numpy_knn_graph(x, nn)
        e, _ = numpy_embedding(rows, cols, vals, n, k)
        return numpy_kmeans(e, k)

    t_np_fit, _ = best_of(numpy_fit, 1)
    th64, se64, ds64 = theta.astype(np.float64), semb.reshape(n, k).astype(np.float64), dsq.astype(np.float64)
    c64 = cent.reshape(k, k).astype(np.float64)
    t_np_pred, (np_lab, _) = best_of(lambda: numpy_predict(x, q, nn, th64, se64, ds64, c64), 2)
    print(f"  spectral_fit_predict_dataset_state {t_fit:8.3f} s   numpy {t_np_fit:8.3f} s   "
          f"ratio {t_np_fit / t_fit:5.2f}x")
    print(f"  spectral_predict                   {t_pred:8.3f} s   numpy {t_np_pred:8.3f} s   "
          f"ratio {t_np_pred / t_pred:5.2f}x")
    print(f"  predicted labels equal to numpy's: {np.mean(np_lab == qlab):.4f}")
    print("uptime:", os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
