"""deruzo_solvers.linkage_fit (single linkage, Euclidean) on 15,000 x 16 rows beside SciPy's
linkage(method="single") in the same run: median of five runs each, ours and SciPy's
alternating, after one untimed call of each. SciPy's single linkage runs on one thread, its
best; ours runs at DERUZO_CPU_THREADS (unset: every core).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/linkage_single.py [n_rows [d [runs]]]
"""
import os
import platform
import statistics
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np
from scipy.cluster.hierarchy import linkage

import deruzo_solvers as ds


def cpu_model():
    with open("/proc/cpuinfo") as f:
        return next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), platform.processor())


def ours(x):
    n, d = x.shape
    ch, lab, meta = np.zeros(2 * n - 2, np.int32), np.zeros(n, np.int32), np.zeros(2, np.int32)
    t0 = time.perf_counter()
    ds.linkage_fit(x.ctypes.data, ch.ctypes.data, lab.ctypes.data, meta.ctypes.data, [n, d, 1, 1, 0])
    return time.perf_counter() - t0


def scipy_single(x):
    t0 = time.perf_counter()
    linkage(x, method="single", metric="euclidean")
    return time.perf_counter() - t0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 15_000
    d = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    x = np.random.default_rng(0).standard_normal((n, d)).astype(np.float32)
    ours(x)
    scipy_single(x)
    to, ts = [], []
    for _ in range(runs):
        to.append(ours(x))
        ts.append(scipy_single(x))
    mo, ms = statistics.median(to), statistics.median(ts)
    print(f"cpu: {cpu_model()}; DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    print(peer_report())
    print(f"single linkage {n} x {d}: deruzo {mo * 1e3:.1f} ms (runs {', '.join(f'{t * 1e3:.0f}' for t in to)}), "
          f"SciPy {ms * 1e3:.1f} ms (runs {', '.join(f'{t * 1e3:.0f}' for t in ts)}), ratio deruzo/SciPy {mo / ms:.3f}")


if __name__ == "__main__":
    main()
