"""deruzo_bootstrap: a BCa confidence interval of a mean, timed beside a numpy bootstrap."""
import time

import numpy as np

import deruzo_bootstrap as bs


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(11)
    n, R = 50_000, 9_999
    x = rng.lognormal(0.0, 1.0, n).astype(np.float32)   # skewed: true mean e^0.5 = 1.6487
    dist, srt, scalars = np.zeros(R, np.float32), np.zeros(R, np.float32), np.zeros(6)
    t0 = time.perf_counter()
    bs.bootstrap([addr(x), addr(dist), addr(srt), addr(scalars)], [n, 1, 0, R, 2024, 2, 0.95, 0, 0.5, 0])
    took = time.perf_counter() - t0
    theta, se, lo, hi = scalars[:4]
    print(f"bootstrap BCa 95% interval of the mean of {n} lognormal values, {R} resamples: "
          f"[{lo:.4f}, {hi:.4f}] around {theta:.4f} (se {se:.4f}), {took * 1000:.0f} ms")

    # numpy: the same resampling (rows drawn, gathered, averaged) on a slice of replicates.
    k = 200
    t0 = time.perf_counter()
    means = np.array([x.take(rng.integers(0, n, n)).mean(dtype=np.float64) for _ in range(k)])
    per_np = (time.perf_counter() - t0) / k
    print(f"  numpy, {k} replicates: se {means.std(ddof=1):.4f}; per replicate {per_np * 1e3:.3f} ms "
          f"against deruzo's {took / R * 1e3:.3f} ms ({per_np / (took / R):.1f}x)")
    # The same seed gives the same distribution in two batches.
    a, b = np.zeros(R // 2, np.float32), np.zeros(R - R // 2, np.float32)
    for part, first in ((a, 0), (b, R // 2)):
        bs.bootstrap([addr(x), addr(part), addr(np.zeros(len(part), np.float32)), addr(np.zeros(6))],
                     [n, 1, 0, len(part), 2024, 0, 0.95, 0, 0.5, first])
    print("  two batches give the unbatched distribution bit for bit:",
          np.concatenate([a, b]).tobytes() == dist.tobytes())


if __name__ == "__main__":
    main()
