"""deruzo_bootstrap: a BCa confidence interval of a mean, timed beside a numpy bootstrap; a
permutation test of two shifted samples; seeded row indices; a Monte Carlo integral."""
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
        # Named buffers: the call writes through the addresses, so they must outlive it.
        part_sorted, part_scalars = np.zeros(len(part), np.float32), np.zeros(6)
        bs.bootstrap([addr(x), addr(part), addr(part_sorted), addr(part_scalars)],
                     [n, 1, 0, len(part), 2024, 0, 0.95, 0, 0.5, first])
    print("  two batches give the unbatched distribution bit for bit:",
          np.concatenate([a, b]).tobytes() == dist.tobytes())
    permutation_and_friends()


def permutation_and_friends():
    rng = np.random.default_rng(12)
    x = rng.normal(0.0, 1.0, 2_000).astype(np.float32)
    y = rng.normal(0.1, 1.0, 2_500).astype(np.float32)     # shifted by 0.1
    R = 9_999
    null, sc = np.zeros(R, np.float32), np.zeros(4)
    t0 = time.perf_counter()
    bs.permutation_test([addr(x), addr(y), addr(null), addr(sc)], [len(x), len(y), 4, R, 7, 0, 0])
    took = time.perf_counter() - t0
    print(f"permutation test of diff_means, {R} relabellings: observed {sc[0]:+.4f}, two-sided p = {sc[1]:.4f} "
          f"({int(sc[2])} null values <= observed), {took * 1000:.0f} ms")
    idx = np.zeros(10, np.int32)
    bs.resample_indices([addr(idx)], [1_000, 10, 0, 7])
    print("  10 of 1000 rows without replacement:", idx.tolist(), "distinct:", len(set(idx.tolist())) == 10)
    lo, up, out = np.array([0, 0], np.float32), np.array([2, 3], np.float32), np.zeros(4)
    bs.monte_carlo_integrate([addr(lo), addr(up), addr(out)], [2, 1_000_000, 7, 0])
    print(f"  Monte Carlo of x0*x1 over [0,2]x[0,3], 10^6 points: {out[0]:.4f} (exact {out[3]:.4f})")


if __name__ == "__main__":
    main()
