"""k-means fit throughput: deruzo_base.kmeans_fit beside scikit-learn and a numpy Lloyd loop.

1,000,000 x 32 float32 rows, 64 clusters, 20 Lloyd iterations, one initialisation, all
cores (DERUZO_CPU_THREADS unset unless given). Every Lloyd run starts from the same 64 rows;
the peer is KMeans(algorithm="lloyd", init=<that start>, n_init=1, max_iter=20, tol=0),
timed alternately with ours (median of --repeat runs each, ours / scikit-learn printed).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/kmeans.py [--rows N] [--repeat R]
"""
import argparse
import statistics
import subprocess
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_base as db


def numpy_lloyd(x, start, iters):
    """Lloyd iterations with matrix-product distances |x|^2 - 2 x.c + |c|^2 (float32)."""
    c = start.copy()
    k = len(c)
    x_norm = np.einsum("ij,ij->i", x, x)
    x_cols = np.ascontiguousarray(x.T)  # contiguous columns for the per-cluster sums
    for _ in range(iters):
        d = x @ c.T
        d *= -2.0
        d += x_norm[:, None]
        d += np.einsum("ij,ij->i", c, c)[None, :]
        labels = np.argmin(d, axis=1)
        counts = np.bincount(labels, minlength=k).astype(np.float64)
        sums = np.stack([np.bincount(labels, weights=col, minlength=k) for col in x_cols], axis=1)
        empty = counts == 0
        new = (sums / np.where(empty, 1.0, counts)[:, None]).astype(np.float32)
        new[empty] = c[empty]
        c = new
    return c, labels


def deruzo_fit(x, k, start, iters, init, oversampling):
    n, d = x.shape
    c = start.copy()
    labels = np.zeros(n, np.uint32)
    w = np.ones(1, np.float32)
    res = db.kmeans_fit(x.ctypes.data, c.ctypes.data, labels.ctypes.data, w.ctypes.data,
                        [n, d, k, 0, iters, 1e-30, 7, 1, init, 0, oversampling])
    return res, c, labels


def sklearn_lloyd(x, start, iters):
    from sklearn.cluster import KMeans
    km = KMeans(n_clusters=len(start), init=start, n_init=1, max_iter=iters, tol=0.0, algorithm="lloyd")
    km.fit(x)
    return km


def alternate(ours, peer, repeat):
    """Median times of ours and the peer, run one after the other repeat times, with a pause
    after each run: a pool still winding down when its call returns is not charged to the
    call after it."""
    t_ours, t_peer = [], []
    for _ in range(repeat):
        for fn, out in ((ours, t_ours), (peer, t_peer)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
            time.sleep(0.5)
    return statistics.median(t_ours), statistics.median(t_peer), t_ours, t_peer


def best_of(fn, repeat):
    best = float("inf")
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=32)
    ap.add_argument("--clusters", type=int, default=64)
    ap.add_argument("--iters", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    rng = np.random.default_rng(0)
    centres = rng.normal(scale=4.0, size=(a.clusters, a.features)).astype(np.float32)
    x = (centres[rng.integers(0, a.clusters, a.rows)] + rng.normal(size=(a.rows, a.features))).astype(np.float32)
    start = x[rng.choice(a.rows, a.clusters, replace=False)].copy()
    work = a.rows * a.clusters * a.features * a.iters

    print(peer_report(), flush=True)
    deruzo_fit(x, a.clusters, start, a.iters, 2, 2.0)  # untimed: first touch of the module's pools
    sk = sklearn_lloyd(x, start, a.iters)
    m_dz, m_sk, all_dz, all_sk = alternate(lambda: deruzo_fit(x, a.clusters, start, a.iters, 2, 2.0),
                                           lambda: sklearn_lloyd(x, start, a.iters), a.repeat)
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"given start, {a.iters} iterations: deruzo {m_dz:.3f} s, scikit-learn {m_sk:.3f} s "
          f"(n_iter={sk.n_iter_}), ours/sklearn {m_dz / m_sk:.2f}  (load {load})")
    print(f"  runs deruzo {' '.join(f'{t:.3f}' for t in all_dz)}; scikit-learn {' '.join(f'{t:.3f}' for t in all_sk)}",
          flush=True)

    t_np, (c_np, l_np) = best_of(lambda: numpy_lloyd(x, start, a.iters), a.repeat)
    t_dz, (res, c_dz, l_dz) = best_of(lambda: deruzo_fit(x, a.clusters, start, a.iters, 2, 2.0), a.repeat)
    t_pp, (res_pp, _, _) = best_of(lambda: deruzo_fit(x, a.clusters, start, a.iters, 0, 2.0), 1)
    t_gr, (res_gr, _, _) = best_of(lambda: deruzo_fit(x, a.clusters, start, a.iters, 0, 0.0), 1)

    agree = float(np.mean(l_np == l_dz))
    print(f"rows={a.rows} features={a.features} clusters={a.clusters} iters={a.iters}")
    print(f"numpy Lloyd (X@C.T distances)       {t_np:8.3f} s  {work / t_np / 1e9:7.2f} G row-centroid-features/s")
    print(f"deruzo kmeans_fit, given centroids   {t_dz:8.3f} s  {work / t_dz / 1e9:7.2f} G row-centroid-features/s"
          f"  (n_iter={res[1]}, inertia={res[0]:.6g})")
    print(f"ratio numpy / deruzo (Lloyd)         {t_np / t_dz:8.2f}")
    print(f"label agreement with numpy           {agree:8.4f}")
    print(f"deruzo, scalable k-means++ + Lloyd   {t_pp:8.3f} s  (inertia={res_pp[0]:.6g})")
    print(f"deruzo, greedy k-means++ + Lloyd     {t_gr:8.3f} s  (inertia={res_gr[0]:.6g})")


if __name__ == "__main__":
    main()
