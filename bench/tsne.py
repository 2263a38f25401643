"""Exact t-SNE: deruzo_approxnn against a numpy exact t-SNE iteration.

Rows from a seeded Gaussian mixture (default 10,000 x 50, 20 clusters), perplexity 30,
max_iter 500 (250 exploration steps, exaggeration 12, learning rate 200, random start).
Prints the fit time, the time per iteration (the fit at max_iter 500 less the fit at
max_iter 1, over 499 iterations) and beside it a numpy exact iteration (dense float32
n × n affinities, repulsion and gradient with momentum and gains) timed over 20 iterations,
and the nearest-neighbour cluster agreement of the layout.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/tsne.py [n d]
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_approxnn as ann


def addr(a):
    return a.ctypes.data


def fit(x, max_iter):
    n, d = x.shape
    y, kl = np.empty((n, 2), np.float32), np.empty(1, np.float32)
    t0 = time.perf_counter()
    ann.x_ann_tsne_fit([addr(x), 0, addr(y), addr(kl)], [n, d, max_iter, min(250, max_iter), 30.0, 12.0, 200.0, 1, 7, 0])
    return time.perf_counter() - t0, y, kl[0]


def numpy_iterations(n, iters, rng):
    p = rng.random((n, n), dtype=np.float32)
    p = (p + p.T) / np.float32(2 * p.sum())
    y = rng.standard_normal((n, 2)).astype(np.float32) * np.float32(1e-4)
    update, gains = np.zeros_like(y), np.ones_like(y)
    t0 = time.perf_counter()
    for _ in range(iters):
        sq = (y * y).sum(1)
        q = 1.0 / (1.0 + (sq[:, None] + sq[None, :] - 2.0 * (y @ y.T)))
        np.fill_diagonal(q, 0.0)
        pq = (p - q / q.sum()) * q
        grad = 4.0 * (pq.sum(1)[:, None] * y - pq @ y)
        inc = (grad * update) < 0
        gains = np.maximum(np.where(inc, gains + 0.2, gains * 0.8), 0.01).astype(np.float32)
        update = (0.8 * update - 200.0 * gains * grad).astype(np.float32)
        y = y + update
    return (time.perf_counter() - t0) / iters


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, d = (args + [10_000, 50][len(args):])
    rng = np.random.default_rng(5)
    means = rng.standard_normal((20, d)).astype(np.float32) * 3
    lab = rng.integers(0, 20, n)
    x = (means[lab] + rng.standard_normal((n, d))).astype(np.float32)
    print(f"rows {n} x {d}, perplexity 30, threads {os.environ.get('DERUZO_CPU_THREADS', 'all')}")
    t_one, _, _ = fit(x, 1)
    t_fit, y, kl = fit(x, 500)
    per_iter = (t_fit - t_one) / 499
    t_np = numpy_iterations(n, 20, rng)
    nn = np.empty(n, np.int64)
    for s in range(0, n, 1000):
        dd = ((y[s:s + 1000, None].astype(np.float64) - y[None]) ** 2).sum(-1)
        dd[np.arange(dd.shape[0]), np.arange(s, s + dd.shape[0])] = np.inf
        nn[s:s + 1000] = dd.argmin(1)
    print(f"fit (500 iterations): {t_fit:.2f} s, divergence {kl:.4f}, nearest-neighbour cluster agreement "
          f"{np.mean(lab[nn] == lab):.3f}")
    print(f"per iteration: {per_iter * 1e3:.1f} ms; numpy exact iteration {t_np * 1e3:.1f} ms "
          f"({t_np / per_iter:.1f}x)")


if __name__ == "__main__":
    main()
