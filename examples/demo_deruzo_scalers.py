"""deruzo_scalers: standard and min-max scaling of a float32 matrix, checked against numpy."""
import time

import numpy as np

import deruzo_scalers as sc


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(5)
    n, d = 200_000, 16
    x = (rng.standard_normal((n, d)) * np.arange(1, d + 1) + np.arange(d) * 10).astype(np.float32)

    stats = np.zeros(3 * d, np.float32)
    t0 = time.perf_counter()
    sc.standard_fit(addr(x), addr(stats), [n, d, 1, 1])
    means, scales = stats[:d].copy(), stats[2 * d:].copy()
    z = np.empty_like(x)
    sc.standard_transform(addr(x), addr(means), addr(scales), addr(z), [n, d, 0, 1, 1])
    took = time.perf_counter() - t0
    x64 = x.astype(np.float64)
    print(f"standard scaler on {n} x {d}: {took * 1000:.1f} ms; largest mean error against float64 "
          f"{np.max(np.abs(means - x64.mean(0))):.2e}, largest scale error {np.max(np.abs(scales - x64.std(0))):.2e}")
    print(f"  transformed columns: mean within {np.max(np.abs(z.mean(0))):.1e} of 0, "
          f"std within {np.max(np.abs(z.std(0) - 1)):.1e} of 1")

    mm = np.zeros(5 * d, np.float32)
    sc.minmax_fit(addr(x), addr(mm), [n, d, -1.0, 1.0])
    scl, off = mm[3 * d:4 * d].copy(), mm[4 * d:].copy()
    y = np.empty_like(x)
    sc.minmax_transform(addr(x), addr(scl), addr(off), addr(y), [n, d, 0, 1, -1.0, 1.0])
    back = np.empty_like(x)
    sc.minmax_transform(addr(y), addr(scl), addr(off), addr(back), [n, d, 1, 0, -1.0, 1.0])
    print(f"min-max scaler to [-1, 1]: output range [{y.min():.6f}, {y.max():.6f}], "
          f"round trip largest error {np.max(np.abs(back - x)):.2e}")


if __name__ == "__main__":
    main()
