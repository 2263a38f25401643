"""deruzo_proximity's nearest-centroid statistics and decision and its row softmax against
numpy float32, in the same run.

- xn_nc_decision: 500,000 queries x 1,024 features, 1,000 classes; peer: rows scaled by
  the spreads, matrix-product distances and the log priors, timed on a slice of queries
  and scaled to all of them (target: at most 2x numpy).
- xn_nc_stats: 4,000,000 rows x 128 features, 20 classes; peer: np.bincount class sums per
  feature, class means, pooled deviation and overall mean (target: no slower).
- xn_softmax: 1,000,000 x 1,000; peer: max-shifted np.exp and row sums (target: faster).
All cores. Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/proximity_centroid.py [scale]
where scale (default 1) divides the row counts, for a loaded machine.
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


def line(name, ours, peer, target):
    print(f"{name}\n  deruzo_proximity: {ours:8.2f} s   numpy float32: {peer:8.2f} s   "
          f"deruzo/numpy = {ours / peer:.2f} (target {target})")


def numpy_decision(q, c, s, prior, chunk=2000):
    cs = c / s
    cn = (cs * cs).sum(1)
    lp = F(2) * np.log(prior)
    out = np.empty((len(q), len(c)), F)
    for b in range(0, len(q), chunk):
        qs = q[b:b + chunk] / s
        out[b:b + chunk] = -((qs * qs).sum(1)[:, None] + cn[None] - F(2) * (qs @ cs.T)) + lp
    return out


def numpy_stats(x, y, k):
    n, d = x.shape
    cnt = np.bincount(y, minlength=k).astype(F)
    sums = np.stack([np.bincount(y, weights=x[:, j], minlength=k) for j in range(d)], 1).astype(F)
    cent = sums / cnt[:, None]
    dev = x - cent[y]
    std = np.sqrt(np.einsum("ij,ij->j", dev, dev) / F(n - k))
    return cent, std, x.mean(0)


def numpy_softmax(x, chunk=20000):
    out = np.empty_like(x)
    for b in range(0, len(x), chunk):
        e = np.exp(x[b:b + chunk] - x[b:b + chunk].max(1, keepdims=True))
        out[b:b + chunk] = e / e.sum(1, keepdims=True)
    return out


def main():
    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    print(f"CPU: {open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()}; "
          f"{os.cpu_count()} logical CPUs; load {os.getloadavg()[0]:.1f}; scale 1/{scale}")
    rng = np.random.default_rng(0)

    m, d, k = 500000 // scale, 1024, 1000
    q = rng.standard_normal((m, d), dtype=F)
    c = rng.standard_normal((k, d), dtype=F)
    s = rng.uniform(0.5, 2, d).astype(F)
    prior = np.full(k, 1.0 / k, F)
    out = np.empty((m, k), F)
    ours = timed(lambda: xp.xn_nc_decision([a(q), a(c), a(s), a(prior), a(out)], [m, d, k], None))
    part = max(m // 10, 1)
    peer = timed(lambda: numpy_decision(q[:part], c, s, prior)) * m / part
    line(f"xn_nc_decision ({m:,} x {d:,}, {k:,} classes)", ours, peer, "at most 2")
    del q, out

    n, d, k = 4000000 // scale, 128, 20
    x = rng.standard_normal((n, d), dtype=F)
    y = rng.integers(0, k, n).astype(np.int32)
    cent, std, mean = np.empty((k, d), F), np.empty(d, F), np.empty(d, F)
    ours = timed(lambda: xp.xn_nc_stats([a(x), a(y), a(x), a(cent), a(std), a(mean)], [n, d, k], None))
    peer = timed(lambda: numpy_stats(x, y, k))
    line(f"xn_nc_stats ({n:,} x {d}, {k} classes)", ours, peer, "at most 1")
    del x

    n, d = 1000000 // scale, 1000
    x = rng.standard_normal((n, d), dtype=F)
    out = np.empty_like(x)
    ours = timed(lambda: xp.xn_softmax([a(x), a(out)], [n, d], None))
    peer = timed(lambda: numpy_softmax(x))
    line(f"xn_softmax ({n:,} x {d:,})", ours, peer, "below 1")


if __name__ == "__main__":
    main()
