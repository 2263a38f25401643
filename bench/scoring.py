"""Silhouette and trustworthiness: deruzo_scoring against numpy peers, all cores.

silhouette: 50,000 x 32 float32 rows in 10 clusters. numpy: float32 distances by chunked
matrix products, per-cluster sums by a one-hot product, then a and b per row.
trustworthiness: 20,000 x 64 rows against a 2-D embedding, k = 10. numpy: chunked float32
distances, argpartition for the embedded neighbours, argsort ranks in the input space.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/scoring.py [n_sil n_trust]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_scoring as ms


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return r, time.perf_counter() - t0


def sq_dists(q, x, xn):
    d = (np.einsum("ij,ij->i", q, q)[:, None] + xn[None, :]) - np.float32(2) * (q @ x.T)
    return np.sqrt(np.maximum(d, 0))


def numpy_silhouette(x, lab, k, chunk=2000):
    xn = np.einsum("ij,ij->i", x, x)
    onehot = np.eye(k, dtype=np.float32)[lab]
    counts = onehot.sum(0)
    out = np.empty(len(x), np.float32)
    for s in range(0, len(x), chunk):
        d = sq_dists(x[s:s + chunk], x, xn)
        sums = d @ onehot
        own = lab[s:s + chunk]
        r = np.arange(len(own))
        a = sums[r, own] / np.maximum(counts[own] - 1, 1)
        means = sums / counts
        means[r, own] = np.inf
        b = means.min(1)
        out[s:s + chunk] = np.where(counts[own] > 1, (b - a) / np.maximum(a, b), 0)
    return float(out.mean())


def numpy_trust(x, e, k, chunk=500):
    n = len(x)
    xn, en = np.einsum("ij,ij->i", x, x), np.einsum("ij,ij->i", e, e)
    total = 0
    for s in range(0, n, chunk):
        de = sq_dists(e[s:s + chunk], e, en)
        nb = np.argpartition(de, k, axis=1)[:, :k + 1]
        dx = sq_dists(x[s:s + chunk], x, xn)
        ranks = np.empty_like(dx, dtype=np.int64)
        order = np.argsort(dx, axis=1)
        np.put_along_axis(ranks, order, np.arange(n)[None, :], axis=1)
        total += np.maximum(np.take_along_axis(ranks, nb, axis=1) - k, 0).sum()
    return 1 - 2 * total / (n * k * (2 * n - 3 * k - 1))


def main():
    n_sil = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    n_trust = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    rng = np.random.default_rng(0)
    k = 10
    centres = rng.standard_normal((k, 32)).astype(np.float32) * 4
    lab = rng.integers(0, k, n_sil).astype(np.int32)
    x = (centres[lab] + rng.standard_normal((n_sil, 32))).astype(np.float32)
    scores = np.empty(n_sil, np.float32)
    mean, t_d = timed(lambda: ms.silhouette(x.ctypes.data, lab.ctypes.data, scores.ctypes.data,
                                            [n_sil, 32, k, 1000]))
    ref, t_n = timed(lambda: numpy_silhouette(x, lab, k))
    print(f"silhouette {n_sil} x 32, {k} clusters: deruzo {t_d:.2f} s (mean {mean:.6f}), "
          f"numpy {t_n:.2f} s (mean {ref:.6f}), ratio numpy/deruzo {t_n / t_d:.2f}")

    xt = rng.standard_normal((n_trust, 64)).astype(np.float32)
    et = (xt[:, :2] + 0.5 * rng.standard_normal((n_trust, 2))).astype(np.float32)
    tw, t_d = timed(lambda: ms.trustworthiness(xt.ctypes.data, et.ctypes.data, [n_trust, 64, 2, 10, 512]))
    ref, t_n = timed(lambda: numpy_trust(xt, et, 10))
    print(f"trustworthiness {n_trust} x 64 -> 2, k = 10: deruzo {t_d:.2f} s ({tw:.6f}), "
          f"numpy {t_n:.2f} s ({ref:.6f}), ratio numpy/deruzo {t_n / t_d:.2f}")


if __name__ == "__main__":
    main()
