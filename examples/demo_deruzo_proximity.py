"""deruzo_proximity: brute-force k-NN search checked against numpy, and the local outlier
factor finding planted outliers, on generated data."""
import time

import numpy as np

import deruzo_proximity as xp


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(3)
    n, q, d, k = 20000, 500, 32, 10
    ref = rng.standard_normal((n, d)).astype(np.float32)
    qry = rng.standard_normal((q, d)).astype(np.float32)

    # k nearest reference rows of every query by squared Euclidean distance.
    dist, idx = np.zeros((q, k), np.float32), np.zeros((q, k), np.int32)
    t0 = time.perf_counter()
    xp.xn_knn_sq([addr(qry), addr(ref), addr(dist), addr(idx)], [q, n, d, k, 0], None)
    ms = (time.perf_counter() - t0) * 1e3
    d64 = ((qry.astype(float) ** 2).sum(1)[:, None] + (ref.astype(float) ** 2).sum(1)[None]
           - 2 * qry.astype(float) @ ref.astype(float).T)
    ref_idx = np.argsort(d64, axis=1, kind="stable")[:, :k]
    same = np.mean(idx == ref_idx)
    print(f"k-NN search ({q} queries x {n} rows x {d} features, k = {k}) in {ms:.1f} ms")
    print(f"  neighbour lists equal to numpy float64: {same * 100:.2f}% of slots; "
          f"max |distance - numpy| {np.abs(dist - np.take_along_axis(d64, idx, 1)).max():.1e}")

    # Local outlier factor: 5 rows planted far from a 2000-row cloud score lowest.
    x = rng.standard_normal((2000, 3)).astype(np.float32)
    planted = rng.choice(len(x), 5, replace=False)
    x[planted] = rng.uniform(6, 9, (5, 3)).astype(np.float32) * rng.choice([-1, 1], (5, 3))
    kk = 20
    nd, ni = np.zeros((len(x), kk), np.float32), np.zeros((len(x), kk), np.int32)
    xp.xn_knn_sq([addr(x), addr(x), addr(nd), addr(ni)], [len(x), len(x), 3, kk, 1], None)
    nd = np.sqrt(nd).astype(np.float32)
    lrd, score = np.zeros(len(x), np.float32), np.zeros(len(x), np.float32)
    xp.xn_lof_lrd([addr(nd), addr(ni), addr(nd), addr(lrd)], [kk, len(x), 0], None)
    xp.xn_lof_score([addr(ni), addr(lrd), addr(lrd), addr(score)], [kk, len(x), 0], None)
    lowest = np.argsort(score)[:5]
    print(f"local outlier factor (k = {kk}): the 5 lowest scores are the planted rows: "
          f"{set(lowest.tolist()) == set(planted.tolist())} (scores {', '.join(f'{s:.1f}' for s in np.sort(score)[:5])};"
          f" median {np.median(score):.2f})")


if __name__ == "__main__":
    main()
