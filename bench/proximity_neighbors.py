"""deruzo_proximity's k-NN search and blocked kernel product against numpy float32, in the
same run.

- xn_knn_sq: 100,000 queries x 100,000 references x 64 features, k = 10; peer: chunked
  matrix-product distances (|q|^2 + |r|^2 - 2 q r^T), np.argpartition and a sort of the k,
  timed on a slice of queries and scaled to all of them.
- xn_kernel_matmul, RBF: n = 200,000, m = 20,000, d = 128, c = 16; peer: chunked
  np.exp(-gamma * distances) @ V, timed on a slice of rows and scaled to all of them.
All cores. Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/proximity_neighbors.py [scale]
where scale (default 1) divides the query and row counts, for a loaded machine.
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_proximity as xp

F = np.float32


def a(v):
    return v.ctypes.data


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def numpy_knn(q, r, k, chunk=1000):
    rn = (r * r).sum(1)
    out = np.empty((len(q), k), np.int64)
    for s in range(0, len(q), chunk):
        b = q[s:s + chunk]
        d2 = (b * b).sum(1)[:, None] + rn[None, :] - F(2) * (b @ r.T)
        part = np.argpartition(d2, k, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d2, part, 1), axis=1)
        out[s:s + chunk] = np.take_along_axis(part, order, 1)
    return out


def numpy_kernel_matmul(x, y, v, gamma, chunk=1000):
    yn = (y * y).sum(1)
    out = np.empty((len(x), v.shape[1]), F)
    for s in range(0, len(x), chunk):
        b = x[s:s + chunk]
        d2 = (b * b).sum(1)[:, None] + yn[None, :] - F(2) * (b @ y.T)
        out[s:s + chunk] = np.exp(F(-gamma) * d2) @ v
    return out


def line(name, ours, peer):
    print(f"{name}\n  deruzo_proximity: {ours:8.2f} s   numpy float32: {peer:8.2f} s (scaled)   "
          f"deruzo/numpy = {ours / peer:.2f} (target at most 1)")


def main():
    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    print("load:", os.popen("uptime").read().strip())
    rng = np.random.default_rng(0)

    n, m, d, k = 100000 // scale, 100000, 64, 10
    q, r = rng.standard_normal((n, d)).astype(F), rng.standard_normal((m, d)).astype(F)
    dist, idx = np.zeros((n, k), F), np.zeros((n, k), np.int32)
    ours = timed(lambda: xp.xn_knn_sq([a(q), a(r), a(dist), a(idx)], [n, m, d, k, 0], None))
    part = min(n, 4000)
    peer_idx = None

    def peer_run():
        nonlocal peer_idx
        peer_idx = numpy_knn(q[:part], r, k)

    peer = timed(peer_run) * n / part
    agree = np.mean(peer_idx == idx[:part])
    line(f"xn_knn_sq {n} x {m} x {d}, k = {k} (numpy on {part} queries; lists agree on {agree * 100:.2f}% of slots)",
         ours, peer)
    del q, r, dist, idx

    n, m, d, c, gamma = 200000 // scale, 20000, 128, 16, 1.0 / 128
    x, y = rng.standard_normal((n, d)).astype(F), rng.standard_normal((m, d)).astype(F)
    v = rng.standard_normal((m, c)).astype(F)
    out = np.zeros((n, c), F)
    ours = timed(lambda: xp.xn_kernel_matmul([a(x), a(y), a(v), a(out)], [n, m, d, c, 2, 0], [gamma, 0.0]))
    part = min(n, 10000)
    ref = None

    def peer_km():
        nonlocal ref
        ref = numpy_kernel_matmul(x[:part], y, v, gamma)

    peer = timed(peer_km) * n / part
    err = np.abs(out[:part] - ref).max() / np.abs(ref).max()
    line(f"xn_kernel_matmul rbf n = {n}, m = {m}, d = {d}, c = {c} (numpy on {part} rows; max rel. diff {err:.1e})",
         ours, peer)
    print("load:", os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
