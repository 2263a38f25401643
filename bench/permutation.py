"""Permutation tests and resampling indices: deruzo_bootstrap against numpy.

diff_means on 100,000 + 100,000 values and paired sign flips on n = 1,000,000, both at
R = 9,999; numpy relabels with rng.permutation and group means (sign flips with random
signs and mean) on a slice of the replicates, and the ratio is numpy's time per replicate
over deruzo's. resample_indices of 100,000,000 rows with and without replacement beside
rng.integers and rng.permutation.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/permutation.py [scale]
(scale < 1 shrinks every n and R for a loaded machine.)
"""
import os
import sys
import time

import numpy as np

import deruzo_bootstrap as bs


def per_replicate(fn, k):
    t0 = time.perf_counter()
    for _ in range(k):
        fn()
    return (time.perf_counter() - t0) / k


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    rng = np.random.default_rng(3)
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"cpu {cpu}, {os.cpu_count()} logical cores, DERUZO_CPU_THREADS="
          f"{os.environ.get('DERUZO_CPU_THREADS', 'unset')}; load {os.getloadavg()[0]:.1f} at start")
    R = max(int(9_999 * scale), 48)

    n = int(100_000 * scale)
    x, y = rng.normal(size=n).astype(np.float32), (rng.normal(size=n) + 0.01).astype(np.float32)
    null, sc = np.empty(R, np.float32), np.empty(4)
    t0 = time.perf_counter()
    bs.permutation_test([x.ctypes.data, y.ctypes.data, null.ctypes.data, sc.ctypes.data], [n, n, 4, R, 5, 0, 0])
    ours = (time.perf_counter() - t0) / R
    pooled = np.concatenate([x, y])

    def relabel():
        p = pooled[rng.permutation(2 * n)]
        return p[:n].mean() - p[n:].mean()
    theirs = per_replicate(relabel, 40)
    print(f"diff_means        n={n}+{n} R={R:<6} deruzo {ours * 1e3:8.4f} ms/replicate   numpy "
          f"{theirs * 1e3:8.4f} ms/replicate   ratio {theirs / ours:6.1f}x   p={sc[1]:.4f}")

    n = int(1_000_000 * scale)
    x = rng.normal(size=n).astype(np.float32)
    t0 = time.perf_counter()
    bs.permutation_samples([x.ctypes.data, 0, null.ctypes.data, sc.ctypes.data], [n, 0, R, 5, 0, 0])
    ours = (time.perf_counter() - t0) / R
    theirs = per_replicate(lambda: (x * rng.choice(np.array([-1, 1], np.float32), n)).mean(), 20)
    print(f"sign flips        n={n:<9} R={R:<6} deruzo {ours * 1e3:8.4f} ms/replicate   numpy "
          f"{theirs * 1e3:8.4f} ms/replicate   ratio {theirs / ours:6.1f}x   p={sc[1]:.4f}")

    n = int(100_000_000 * scale)
    out = np.empty(n, np.int32)
    for replace, name, peer in ((1, "with replacement", lambda: rng.integers(0, n, n)),
                                (0, "without replacement", lambda: rng.permutation(n))):
        t0 = time.perf_counter()
        bs.resample_indices([out.ctypes.data], [n, n, replace, 9])
        ours = time.perf_counter() - t0
        t0 = time.perf_counter()
        peer()
        theirs = time.perf_counter() - t0
        print(f"indices {name:<20} n={n:<10} deruzo {ours:7.3f} s   numpy {theirs:7.3f} s   "
              f"ratio {theirs / ours:6.1f}x")
    print(f"load {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
