"""deruzo_proximity: a nearest shrunken centroid classifier, end to end, on generated data."""
import numpy as np

import deruzo_proximity as xp


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(17)
    k, d, n, m = 5, 40, 5000, 2000
    centres = np.zeros((k, d))
    centres[:, :6] = rng.standard_normal((k, 6)) * 2.0  # only 6 of 40 features tell the classes apart
    y = rng.integers(0, k, n).astype(np.int32)
    yq = rng.integers(0, k, m).astype(np.int32)
    x = (centres[y] + rng.standard_normal((n, d))).astype(np.float32)
    q = (centres[yq] + rng.standard_normal((m, d))).astype(np.float32)

    # Class means, pooled spreads and the overall mean in one call; the spreads' median is s0.
    cent, std, mean = np.zeros((k, d), np.float32), np.zeros(d, np.float32), np.zeros(d, np.float32)
    xp.xn_nc_stats([addr(x), addr(y), addr(x), addr(cent), addr(std), addr(mean)], [n, d, k], None)
    med = np.zeros(2, np.float32)
    xp.xn_nc_med_std([addr(std), addr(med)], [d, 64, 21], None)
    # Shrink the centroids towards the overall mean, then score the queries.
    counts = np.bincount(y, minlength=k).astype(np.float32)
    shrunk, devs = np.zeros((k, d), np.float32), np.zeros((k, d), np.float32)
    xp.xn_nc_shrink([addr(x), addr(cent), addr(counts), addr(std), addr(shrunk), addr(devs)], [n, d, k, 1],
                    [float(med[0]), 4.0])
    prior = (counts / n).astype(np.float32)
    spread = (std + med[0]).astype(np.float32)
    scores = np.zeros((m, k), np.float32)
    xp.xn_nc_decision([addr(q), addr(shrunk), addr(spread), addr(prior), addr(scores)], [m, d, k], None)
    pred = scores.argmax(1)
    kept = int((devs != 0).any(0).sum())
    print(f"nearest shrunken centroids ({n} rows x {d} features, {k} classes, threshold 4): "
          f"{kept} features kept of {d}; query accuracy {np.mean(pred == yq):.3f}")


if __name__ == "__main__":
    main()
