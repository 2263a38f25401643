"""Bootstrap replicates: deruzo_bootstrap.bootstrap against numpy, per replicate.

Percentile interval of a mean, n = 1,000,000, R = 9,999; BCa interval of a mean,
n = 100,000, R = 9,999; median (quantile 0.5), n = 10,000, R = 9,999 in 24 r_first
batches (each within the sort-cell limit). numpy draws rows with rng.integers, gathers
with take and reduces with mean or np.median, on a slice of the replicates; the ratio is
numpy's time per replicate over deruzo's.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bootstrap.py [scale]
(scale < 1 shrinks every n and R for a loaded machine.)
"""
import os
import sys
import time

import numpy as np

import deruzo_bootstrap as bs


def call(x, n, statistic, R, method, r_first=0, q=0.5):
    dist, srt, sc = np.empty(R, np.float32), np.empty(R, np.float32), np.empty(6)
    bs.bootstrap([x.ctypes.data, dist.ctypes.data, srt.ctypes.data, sc.ctypes.data],
                 [n, 1, statistic, R, 1234, method, 0.95, 0, q, r_first])
    return sc


def numpy_per_replicate(x, reduce, k, rng):
    n = len(x)
    t0 = time.perf_counter()
    for _ in range(k):
        reduce(x.take(rng.integers(0, n, n)))
    return (time.perf_counter() - t0) / k


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    rng = np.random.default_rng(3)
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"cpu {cpu}, {os.cpu_count()} logical cores, DERUZO_CPU_THREADS="
          f"{os.environ.get('DERUZO_CPU_THREADS', 'unset')}; load {os.getloadavg()[0]:.1f} at start")
    R = max(int(9_999 * scale), 48)
    cases = [("percentile mean", int(1_000_000 * scale), 0, 0, 1, lambda a: a.mean()),
             ("BCa mean", int(100_000 * scale), 0, 2, 1, lambda a: a.mean()),
             ("median", int(10_000 * scale), 2, 0, 24, np.median)]
    for name, n, statistic, method, batches, reduce in cases:
        x = rng.lognormal(size=n).astype(np.float32)
        per = -(-R // batches)
        t0 = time.perf_counter()
        for b in range(batches):
            first = b * per
            if first < R:
                call(x, n, statistic, min(per, R - first), method, first)
        ours = (time.perf_counter() - t0) / R
        theirs = numpy_per_replicate(x, reduce, max(8, min(200, int(2e7 / n))), rng)
        print(f"{name:<16} n={n:<9} R={R:<6} deruzo {ours * 1e3:8.4f} ms/replicate   numpy {theirs * 1e3:8.4f} "
              f"ms/replicate   ratio {theirs / ours:6.1f}x")
    print(f"load {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
