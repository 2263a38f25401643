"""deruzo_density: HDBSCAN on generated blobs with background noise; the figure to check is
how well the found clusters match the blobs (the share of each blob's rows in its cluster)."""
import time

import numpy as np

import deruzo_density as dd


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(4)
    k, per, d = 5, 600, 4
    centres = rng.uniform(-15, 15, (k, d))
    truth = np.repeat(np.arange(k), per)
    x = np.concatenate([centres[truth] + rng.standard_normal((k * per, d)),
                        rng.uniform(-25, 25, (300, d))]).astype(np.float32)
    truth = np.concatenate([truth, np.full(300, -1)])
    n = len(x)
    labels, core, info = np.empty(n, np.int32), np.empty(n, np.float32), np.zeros(5, np.int32)
    prob = np.empty(n, np.float32)
    t0 = time.perf_counter()
    found = dd.hdbscan_fit([addr(x), addr(labels), addr(core), addr(info), addr(prob)],
                           [n, d, 10, 50, 0, 1.0, 0, 0, 0.0, 1])
    took = time.perf_counter() - t0
    print(f"HDBSCAN of {n} rows ({k} blobs + 300 uniform noise rows): {found} clusters in {took * 1000:.0f} ms, "
          f"{info[1]} rows labelled noise, spanning tree in {info[2]} Boruvka rounds")
    purity = np.mean([np.mean(labels[truth == t] == np.bincount(labels[truth == t][labels[truth == t] >= 0]).argmax())
                      for t in range(k)])
    print(f"  blob rows kept in their blob's cluster: {purity:.3f}; noise rows labelled noise: "
          f"{np.mean(labels[truth < 0] == -1):.3f}; mean membership probability of clustered rows "
          f"{prob[labels >= 0].mean():.3f}")


if __name__ == "__main__":
    main()
