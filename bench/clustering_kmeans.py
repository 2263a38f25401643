"""k-means family of deruzo_clustering beside numpy versions of the same work.

- entry 0 (nearest-centre labels, squared distances, inertia): 4,000,000 x 64 rows, 512
  centres, beside matrix-product distances |x|^2 - 2 x.c + |c|^2 with argmin in blocks;
- entry 2 (mini-batch fit): 1,000,000 x 32, k = 64, batch 4096, max_iter 10, beside a
  numpy mini-batch loop running the same number of steps;
- entry 3 (bisecting fit): 1,000,000 x 32, k = 16, beside numpy bisection with Lloyd
  2-means splits (same number of Lloyd iterations per split as a cap).
All cores unless DERUZO_CPU_THREADS is given. --scale shrinks every row count.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/clustering_kmeans.py [--scale S] [--repeat R]
"""
import argparse
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_clustering as dc


def numpy_nearest(x, c, block=65536):
    c_norm = np.einsum("ij,ij->i", c, c)
    labels = np.empty(len(x), np.int64)
    best = np.empty(len(x), np.float32)
    for b in range(0, len(x), block):
        xb = x[b:b + block]
        d = xb @ c.T
        d *= -2.0
        d += np.einsum("ij,ij->i", xb, xb)[:, None]
        d += c_norm[None, :]
        labels[b:b + block] = np.argmin(d, axis=1)
        best[b:b + block] = d[np.arange(len(xb)), labels[b:b + block]]
    return labels, float(best.sum(dtype=np.float64))


def numpy_nearest_only(x, c):
    d = x @ c.T
    d *= -2.0
    d += np.einsum("ij,ij->i", c, c)[None, :]
    return np.argmin(d, axis=1)


def numpy_minibatch(x, k, batch, steps, rng):
    c = x[rng.choice(len(x), k, replace=False)].copy()
    counts = np.zeros(k, np.float32)
    for _ in range(steps):
        b = x[rng.integers(0, len(x), batch)]
        lab = numpy_nearest_only(b, c)
        for t in np.unique(lab):
            m = b[lab == t]
            counts_new = counts[t] + len(m)
            c[t] = (c[t] * counts[t] + m.sum(0)) / counts_new
            counts[t] = counts_new
    return numpy_nearest(x, c)


def numpy_bisect(x, k, iters, rng):
    clusters = [np.arange(len(x))]
    sse = [np.inf]
    while len(clusters) < k:
        i = int(np.argmax(sse))
        rows = clusters.pop(i)
        sse.pop(i)
        xs = x[rows]
        c = xs[rng.choice(len(xs), 2, replace=False)].copy()
        for _ in range(iters):
            lab = numpy_nearest_only(xs, c)
            for t in (0, 1):
                if (lab == t).any():
                    c[t] = xs[lab == t].mean(0)
        for t in (0, 1):
            part = xs[lab == t]
            clusters.append(rows[lab == t])
            sse.append(float(((part - c[t]) ** 2).sum()))
    return clusters


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    n, d, k = int(4_000_000 * a.scale), 64, 512
    rng = np.random.default_rng(0)
    c = rng.normal(0, 3, (k, d)).astype(np.float32)
    x = (c[rng.integers(0, k, n)] + rng.normal(0, 1, (n, d))).astype(np.float32)
    ours = lambda: dc.x_cluster_call(0, x.ctypes.data, x.size, c.ctypes.data, c.size, [n, k, d, 1], [])
    t_ours, r = best_of(ours, a.repeat)
    t_np, (labels, inertia) = best_of(lambda: numpy_nearest(x, c), a.repeat)
    agree = np.mean(np.frombuffer(r[1][0], np.int32) == labels)
    print(f"entry 0, {n} x {d}, {k} centres: deruzo {t_ours:.3f} s ({n / t_ours / 1e6:.2f} M rows/s), "
          f"numpy {t_np:.3f} s, ratio numpy/deruzo {t_np / t_ours:.2f}")
    print(f"  labels agree {agree:.6f}, inertia {r[2][0]:.6e} vs numpy {inertia:.6e}")
    del x

    n, d, k = int(1_000_000 * a.scale), 32, 64
    c = rng.normal(0, 3, (k, d)).astype(np.float32)
    x = (c[rng.integers(0, k, n)] + rng.normal(0, 1, (n, d))).astype(np.float32)
    fit = lambda: dc.x_cluster_call(2, x.ctypes.data, x.size, 0, 0, [n, d, k, 10, 4096, 10, 0, 3, 0, 5],
                                    [0.0, 0.01])
    t_ours, r = best_of(fit, a.repeat)
    steps = int(r[2][1])
    t_np, _ = best_of(lambda: numpy_minibatch(x, k, 4096, steps, np.random.default_rng(1)), a.repeat)
    print(f"entry 2, {n} x {d}, k = {k}, batch 4096, {steps} steps: deruzo {t_ours:.3f} s, numpy {t_np:.3f} s, "
          f"ratio numpy/deruzo {t_np / t_ours:.2f}")

    k = 16
    fit = lambda: dc.x_cluster_call(3, x.ctypes.data, x.size, 0, 0, [n, d, k, 1, 0, 300, 5, 0], [1e-4])
    t_ours, r = best_of(fit, a.repeat)
    t_np, _ = best_of(lambda: numpy_bisect(x, k, 20, np.random.default_rng(2)), a.repeat)
    print(f"entry 3, {n} x {d}, k = {k}: deruzo {t_ours:.3f} s, numpy {t_np:.3f} s (20 Lloyd iterations per split), "
          f"ratio numpy/deruzo {t_np / t_ours:.2f}")


if __name__ == "__main__":
    main()
