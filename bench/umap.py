"""UMAP fit and transform: deruzo_scoring.umap_fit_transform_ex (from a given start) and
umap_transform, all cores, beside a numpy float64 version of the same job (blocked distance
products for the neighbours, a vectorised bisection for the bandwidths, epochs vectorised
over the edges, refinement vectorised over the queries' edges).

Default: 50,000 x 50 blobs, 15 neighbours, 2 components, 200 epochs; 10,000 queries.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/umap.py [n_samples n_features n_queries epochs]
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_scoring as ms


def addr(a):
    return a.ctypes.data


def knn(index, queries, k, block=2048):
    """k nearest index rows of every query (Euclidean), nearest first."""
    x2 = (index * index).sum(1)
    idx = np.empty((len(queries), k), np.int64)
    dist = np.empty((len(queries), k))
    for s in range(0, len(queries), block):
        q = queries[s:s + block]
        d2 = (q * q).sum(1)[:, None] - 2.0 * (q @ index.T) + x2[None, :]
        part = np.argpartition(d2, k - 1, axis=1)[:, :k]
        pd = np.take_along_axis(d2, part, 1)
        order = np.argsort(pd, axis=1, kind="stable")
        idx[s:s + block] = np.take_along_axis(part, order, 1)
        dist[s:s + block] = np.sqrt(np.maximum(np.take_along_axis(pd, order, 1), 0.0))
    return idx, dist


def bandwidths(delta, target, skip_first):
    """Bisection of exp(-delta / s) sums against target, vectorised over rows."""
    d = delta[:, 1:] if skip_first else delta
    pos = d > 0

    def psum(s):
        return np.where(pos, np.exp(-np.where(pos, d, 0.0) / s[:, None]), 1.0).sum(1)

    hi = np.ones(len(d))
    while True:
        low = psum(hi) < target
        if not low.any():
            break
        hi[low] *= 2
    lo = np.zeros(len(d))
    for _ in range(64):
        mid = (lo + hi) * 0.5
        up = psum(mid) > target
        hi = np.where(up, mid, hi)
        lo = np.where(up, lo, mid)
    return (lo + hi) * 0.5


def numpy_fit(x, start, k, epochs, a, b, nsr=5, seed=0):
    n = len(x)
    idx, dist = knn(x, x, k)
    rho = dist[:, 1]
    delta = dist - rho[:, None]
    sigma = bandwidths(delta, np.log2(k), True)
    w = np.where(delta[:, 1:] > 0, np.exp(-np.maximum(delta[:, 1:], 0) / sigma[:, None]), 1.0)
    heads = np.repeat(np.arange(n), k - 1)
    tails = idx[:, 1:].ravel()
    w = w.ravel()
    # Fuzzy union of both directions, one entry per ordered pair.
    key = np.concatenate([heads * n + tails, tails * n + heads])
    val = np.concatenate([w, w])
    order = np.argsort(key, kind="stable")
    key, val = key[order], val[order]
    first = np.r_[True, key[1:] != key[:-1]]
    starts = np.nonzero(first)[0]
    ends = np.r_[starts[1:], len(key)]
    p = val[starts]
    q = np.where(ends - starts > 1, val[np.minimum(starts + 1, len(val) - 1)], 0.0)
    weight = p + q - p * q
    heads, tails = key[starts] // n, key[starts] % n
    rates = weight / weight.max()
    rng = np.random.default_rng(seed)
    pos = start.astype(np.float64)
    for e in range(epochs):
        alpha = (epochs - e) / epochs
        live = np.floor((e + 1) * rates) > np.floor(e * rates)
        h, t = heads[live], tails[live]
        acc = np.zeros_like(pos)
        delta = pos[h] - pos[t]
        D = (delta * delta).sum(1)
        wd = np.where(D > 0, D, 1.0) ** b
        g = np.where(D > 0, (-2.0 * a * b * wd / np.where(D > 0, D, 1.0)) / (1.0 + a * wd), 0.0)
        step = 2 * alpha * np.clip(g[:, None] * delta, -4, 4)
        for c in range(pos.shape[1]):
            acc[:, c] += np.bincount(h, step[:, c], n)
        hh = np.repeat(h, nsr)
        y = rng.integers(0, n, len(hh))
        delta = pos[hh] - pos[y]
        D = (delta * delta).sum(1)
        g = np.where((D > 0) & (y != hh), 2.0 * b / ((1.0 + a * np.maximum(D, 1e-300) ** b) * (D + 0.001)), 0.0)
        step = alpha * np.clip(g[:, None] * delta, -4, 4)
        for c in range(pos.shape[1]):
            acc[:, c] += np.bincount(hh, step[:, c], n)
        pos += acc
    return pos


def numpy_transform(x, e_train, q, k, epochs, a, b, nsr=5, seed=0):
    idx, dist = knn(x, q, k)
    mean = dist.mean(1)
    sigma = np.maximum(bandwidths(dist, np.log2(k), True), 0.001 * mean)
    m = np.where(dist > 0, np.exp(-dist / sigma[:, None]), 1.0)
    pos = (m[:, :, None] * e_train[idx]).sum(1) / m.sum(1)[:, None]
    rates = m / m.max(1, keepdims=True)
    rng = np.random.default_rng(seed)
    nq = len(q)
    heads = np.repeat(np.arange(nq), k)
    tails = idx.ravel()
    r = rates.ravel()
    for e in range(epochs):
        alpha = 0.25 * (epochs - e) / epochs
        live = np.floor((e + 1) * r) > np.floor(e * r)
        h, t = heads[live], tails[live]
        delta = pos[h] - e_train[t]
        D = (delta * delta).sum(1)
        wd = np.where(D > 0, D, 1.0) ** b
        g = np.where(D > 0, (-2.0 * a * b * wd / np.where(D > 0, D, 1.0)) / (1.0 + a * wd), 0.0)
        acc = np.zeros_like(pos)
        step = alpha * np.clip(g[:, None] * delta, -4, 4)
        for c in range(pos.shape[1]):
            acc[:, c] += np.bincount(h, step[:, c], nq)
        hh = np.repeat(h, nsr)
        y = rng.integers(0, len(x), len(hh))
        delta = pos[hh] - e_train[y]
        D = (delta * delta).sum(1)
        g = np.where(D > 0, 2.0 * b / ((1.0 + a * np.maximum(D, 1e-300) ** b) * (D + 0.001)), 0.0)
        step = alpha * np.clip(g[:, None] * delta, -4, 4)
        for c in range(pos.shape[1]):
            acc[:, c] += np.bincount(hh, step[:, c], nq)
        pos += acc
    return pos


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def main():
    n, d, nq, epochs = (int(v) for v in (sys.argv[1:] + ["50000", "50", "10000", "200"][len(sys.argv) - 1:])[:4])
    k, nc, a, b = 15, 2, 1.5769434, 0.8950608
    rng = np.random.default_rng(0)
    centres = rng.normal(0, 8, (10, d))
    blob = rng.integers(0, 10, n)
    x = (centres[blob] + rng.standard_normal((n, d))).astype(np.float32)
    start = rng.uniform(-10, 10, (n, nc)).astype(np.float32)
    q = (centres[rng.integers(0, 10, nq)] + rng.standard_normal((nq, d))).astype(np.float32)
    print(f"CPU: {cpu_model()}, {os.cpu_count()} logical; DERUZO_CPU_THREADS="
          f"{os.environ.get('DERUZO_CPU_THREADS', 'unset')}; load: {os.getloadavg()[0]:.1f}")

    emb = np.zeros((n, nc), np.float32)
    params = [n, d, k, nc, epochs, 0.1, 1.0, 1.0, 1.0, 0, 1.0, 1.0, 5, -1, 2.0, a, b, 0, 1, 0, 0.5]
    t0 = time.perf_counter()
    ms.umap_fit_transform_ex([addr(x), addr(emb), addr(start), 0], params)
    tf = time.perf_counter() - t0
    t0 = time.perf_counter()
    ref = numpy_fit(x.astype(np.float64), start, k, epochs, a, b)
    tfn = time.perf_counter() - t0
    m = min(n, 5000)
    xs, es, rs = x[:m].copy(), emb[:m].copy(), ref[:m].astype(np.float32)
    tw = ms.trustworthiness(addr(xs), addr(es), [m, d, nc, 5, 256])
    twn = ms.trustworthiness(addr(xs), addr(rs), [m, d, nc, 5, 256])
    print(f"umap fit {n} x {d}, {k} neighbours, {nc} components, {epochs} epochs from a given start: "
          f"deruzo {tf:.2f} s, numpy float64 {tfn:.2f} s, ratio numpy/deruzo {tfn / tf:.2f}; "
          f"trustworthiness of the first {m} (k = 5): deruzo {tw:.4f}, numpy {twn:.4f}")

    out = np.zeros((nq, nc), np.float32)
    tp = [n, nq, d, k, nc, epochs, 0.1, 1.0, 1.0, 1.0, 0, 1.0, 1.0, 5, -1, 2.0, a, b]
    t0 = time.perf_counter()
    ms.umap_transform([addr(x), addr(emb), addr(q), addr(out)], tp)
    tt = time.perf_counter() - t0
    t0 = time.perf_counter()
    numpy_transform(x.astype(np.float64), emb.astype(np.float64), q.astype(np.float64), k, max(epochs // 3, 1), a, b)
    ttn = time.perf_counter() - t0
    print(f"umap transform {nq} queries against {n}: deruzo {tt:.2f} s, numpy float64 {ttn:.2f} s, "
          f"ratio numpy/deruzo {ttn / tt:.2f}")


if __name__ == "__main__":
    main()
