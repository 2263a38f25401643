"""Graph-style clusterings of deruzo_clustering beside numpy versions of the same work.

- entry 11, agglomerative: ward on 10,000 x 16, and average linkage with a 10-nearest-
  neighbour connectivity graph, beside a numpy merge loop over the full matrix that keeps
  each row's nearest candidate and updates rows by Lance-Williams;
- entry 6, OPTICS: 10,000 x 16, min_samples 10, xi 0.05, beside a numpy ordering loop
  (matrix-product distances, core distances by partition, one vector update per step);
- entry 5, mean shift: 20,000 x 8, estimated bandwidth, bin seeding, beside numpy (the
  estimate by blocks and partition, bins by rounding, one vector pass per seed step);
- entry 7, affinity propagation: 4,000 x 16, median preference, 200 iterations, beside a
  numpy message loop of the same length.
--scale shrinks every row count.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/clustering_graph.py [--scale S]
"""
import argparse
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_clustering as dc


def call(entry, x, y, ints, floats):
    ya = 0 if y is None else y.ctypes.data
    return dc.x_cluster_call(entry, x.ctypes.data, x.size, ya, 0 if y is None else y.size, ints, floats)


def sqdist(a, b):
    d = a @ b.T
    d *= -2
    d += (a * a).sum(1)[:, None]
    d += (b * b).sum(1)[None, :]
    np.maximum(d, 0, out=d)
    return d


def numpy_agglo(x, ward, conn=None):
    """Merges over the full matrix; each row keeps its nearest live (connected) candidate."""
    n = len(x)
    d = sqdist(x, x) if ward else np.sqrt(sqdist(x, x))
    inf = np.float32(np.inf)
    size = np.ones(n, np.float32)
    live = np.ones(n, bool)
    if conn is not None:
        conn = conn.copy()
    def cand(i):
        row = d[i].copy()
        row[~live] = inf
        row[i] = inf
        if conn is not None:
            row[~conn[i]] = inf
        j = int(np.argmin(row))
        return j, row[j]
    best = np.empty(n, np.int64)
    bestv = np.empty(n, np.float32)
    for i in range(n):
        best[i], bestv[i] = cand(i)
    dists = []
    for _ in range(n - 1):
        v = np.where(live, bestv, inf)
        i = int(np.argmin(v))
        j = int(best[i])
        dij = d[i, j]
        dists.append(np.sqrt(dij) if ward else dij)
        ni, nj = size[i], size[j]
        if ward:
            nk = size
            new = ((nk + ni) * d[i] + (nk + nj) * d[j] - nk * dij) / (nk + ni + nj)
        else:
            new = (ni * d[i] + nj * d[j]) / (ni + nj)
            if conn is not None:
                ci, cj = conn[i], conn[j]
                new = np.where(ci & ~cj, d[i], np.where(cj & ~ci, d[j], new))
                conn[i] |= cj
                conn[:, i] = conn[i]
        d[i] = new
        d[:, i] = new
        live[j] = False
        size[i] = ni + nj
        best[i], bestv[i] = cand(i)
        stale = live & ((best == i) | (best == j))
        stale[i] = False
        for k in np.nonzero(stale)[0]:
            best[k], bestv[k] = cand(k)
        better = live & (d[:, i] < bestv)
        if conn is not None:
            better &= conn[:, i]
        better[i] = False
        best[better] = i
        bestv[better] = d[better, i]
    return dists


def numpy_optics(x, min_samples):
    d = np.sqrt(sqdist(x, x))
    core = np.partition(d, min_samples - 1, axis=1)[:, min_samples - 1]
    n = len(x)
    reach = np.full(n, np.inf, np.float32)
    done = np.zeros(n, bool)
    order = []
    for _ in range(n):
        v = int(np.argmin(np.where(done, np.inf, reach)))
        done[v] = True
        order.append(v)
        cand = np.maximum(d[v], core[v])
        upd = ~done & (cand < reach)
        reach[upd] = cand[upd]
    return order


def numpy_meanshift(x, max_iter=300):
    n = len(x)
    k = int(n * 0.3)
    kth = np.concatenate([np.partition(np.sqrt(sqdist(x[b:b + 2000], x)), k - 1, axis=1)[:, k - 1]
                          for b in range(0, n, 2000)])
    bw = np.float32(kth.mean())
    bins, counts = np.unique(np.round(x / bw), axis=0, return_counts=True)
    seeds = (bins[counts >= 1] * bw).astype(np.float32)
    out = []
    for s in seeds:
        c = s
        for _ in range(max_iter + 1):
            inside = ((x - c) ** 2).sum(1) <= bw * bw
            if not inside.any():
                break
            new = x[inside].mean(0)
            shift = np.sqrt(((new - c) ** 2).sum())
            c = new
            if shift <= bw * 1e-3:
                break
        out.append(c)
    return bw, len(seeds)


def numpy_ap(x, iters, damping=0.5):
    s = -sqdist(x, x)
    n = len(x)
    np.fill_diagonal(s, np.median(s))
    a = np.zeros_like(s)
    r = np.zeros_like(s)
    idx = np.arange(n)
    for _ in range(iters):
        u = a + s
        j1 = u.argmax(1)
        m1 = u[idx, j1].copy()
        u[idx, j1] = -np.inf
        m2 = u.max(1)
        fresh = s - m1[:, None]
        fresh[idx, j1] = s[idx, j1] - m2
        r = damping * r + (1 - damping) * fresh
        t = np.maximum(r, 0)
        t[idx, idx] = r[idx, idx]
        av = t.sum(0)[None, :] - t
        dav = av[idx, idx].copy()
        np.minimum(av, 0, out=av)
        av[idx, idx] = dav
        a = damping * a + (1 - damping) * av
    return np.nonzero(a[idx, idx] + r[idx, idx] > 0)[0]


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def report(name, t_ours, t_np):
    print(f"{name}: deruzo {t_ours:.3f} s, numpy {t_np:.3f} s, ratio numpy/deruzo {t_np / t_ours:.2f}")


def blobs(n, d, k, seed):
    g = np.random.default_rng(seed)
    c = g.normal(0, 6, (k, d))
    return (c[g.integers(0, k, n)] + g.normal(0, 1, (n, d))).astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    a = ap.parse_args()

    n, d = int(10_000 * a.scale), 16
    x = blobs(n, d, 12, 1)
    t_ours, _ = timed(lambda: call(11, x, None, [n, d, 0, -1, -1, n - 1], [2.0]))
    t_np, _ = timed(lambda: numpy_agglo(x, True))
    report(f"entry 11 ward, {n} x {d}", t_ours, t_np)
    nn = np.concatenate([np.argsort(sqdist(x[b:b + 1000], x), 1)[:, 1:11] for b in range(0, n, 1000)])
    pairs = np.stack([np.repeat(np.arange(n), 10), nn.ravel()], 1).astype(np.float32).ravel()
    conn = np.zeros((n, n), bool)
    conn[np.repeat(np.arange(n), 10), nn.ravel()] = True
    conn |= conn.T
    t_ours, _ = timed(lambda: call(11, x, pairs, [n, d, 2, -1, n * 10, n - 1], [2.0]))
    t_np, _ = timed(lambda: numpy_agglo(x, False, conn))
    report(f"entry 11 average, 10-NN connectivity, {n} x {d}", t_ours, t_np)
    del conn

    t_ours, _ = timed(lambda: call(6, x, None, [n, d, 10, 10, 0, 1], [float("inf"), 0.05]))
    t_np, _ = timed(lambda: numpy_optics(x, 10))
    report(f"entry 6 OPTICS (xi 0.05, min_samples 10), {n} x {d}; numpy orders only", t_ours, t_np)

    n, d = int(20_000 * a.scale), 8
    x = blobs(n, d, 8, 2)
    t_ours, r = timed(lambda: call(5, x, None, [n, d, 0, 1, 300, 1, 1], [0.0]))
    t_np, (bw, seeds) = timed(lambda: numpy_meanshift(x))
    report(f"entry 5 mean shift (estimated bandwidth {r[2][0]:.4f}, numpy {bw:.4f}; {seeds} bin seeds), {n} x {d}",
           t_ours, t_np)

    n, d = int(4_000 * a.scale), 16
    x = blobs(n, d, 10, 3)
    t_ours, r = timed(lambda: call(7, x, None, [n, d, 0, 0, 200, 1000, 0], [0.5, 0.0]))
    t_np, _ = timed(lambda: numpy_ap(x, 200))
    report(f"entry 7 affinity propagation ({int(r[2][0])} iterations, median preference), {n} x {d}", t_ours, t_np)


if __name__ == "__main__":
    main()
