"""Standard and min-max scaling: deruzo_scalers against numpy float32, all cores.

4,000,000 x 128 float32 rows (2 GB; the call copies its input, so about 8 GB in use).
deruzo: standard_fit + standard_transform, minmax_fit + minmax_transform.
numpy: mean and var (or min and max) over axis 0, then the broadcast transform.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/scalers.py [n d]
"""
import sys
import time

import numpy as np

import deruzo_scalers as sc


def timed(fn, reps=2):
    best = None
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
    d = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    x = np.random.default_rng(0).standard_normal((n, d), dtype=np.float32)
    out = np.empty_like(x)
    stats = np.empty(5 * d, np.float32)

    def d_standard():
        sc.standard_fit(x.ctypes.data, stats.ctypes.data, [n, d, 1, 1])
        means, scales = stats[:d].copy(), stats[2 * d:3 * d].copy()
        sc.standard_transform(x.ctypes.data, means.ctypes.data, scales.ctypes.data, out.ctypes.data,
                              [n, d, 0, 1, 1])

    def n_standard():
        m, v = x.mean(0), x.var(0)
        s = np.sqrt(v)
        s[s == 0] = 1
        np.divide(x - m, s, out=out)

    def d_minmax():
        sc.minmax_fit(x.ctypes.data, stats.ctypes.data, [n, d, 0.0, 1.0])
        scales, offsets = stats[3 * d:4 * d].copy(), stats[4 * d:].copy()
        sc.minmax_transform(x.ctypes.data, scales.ctypes.data, offsets.ctypes.data, out.ctypes.data,
                            [n, d, 0, 0, 0.0, 1.0])

    def n_minmax():
        lo, hi = x.min(0), x.max(0)
        r = hi - lo
        r[r == 0] = 1
        s = np.float32(1) / r
        np.add(x * s, -lo * s, out=out)

    for name, dz, nz in (("standard", d_standard, n_standard), ("minmax", d_minmax, n_minmax)):
        td, tn = timed(dz), timed(nz)
        print(f"{name} fit + transform {n} x {d}: deruzo {td:.3f} s, numpy {tn:.3f} s, "
              f"ratio numpy/deruzo {tn / td:.2f}")


if __name__ == "__main__":
    main()
