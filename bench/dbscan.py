"""DBSCAN: deruzo_models.dbscan_fit (brute force and ball cover) against scikit-learn's DBSCAN.

Rows in 40 Gaussian clusters (unit spread, centres uniform in [-20, 20]^d), eps giving a
median of `nbrs` neighbours per row, min_samples 10. The peer is sklearn.cluster.DBSCAN
(algorithm 'auto', n_jobs -1: all cores), timed in the same run; the labels of both are
compared (same partition up to numbering, same core rows). A numpy DBSCAN (blocked
matrix-product distances, neighbour counts, min-label sweeps) is printed beside them.
Default: 20,000 x 16, about 30 neighbours; --full: the issue's 45,000 x 16, about 100.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/dbscan.py [--full] [n d nbrs]
"""
import os
import subprocess
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_models as dm
from knn_predict import best_of


def numpy_dbscan(X, eps, min_samples, block=2000):
    n = len(X)
    norms = (X * X).sum(1)
    nbrs = []
    for s in range(0, n, block):
        q = X[s:s + block]
        d2 = (q * q).sum(1)[:, None] + norms[None, :] - np.float32(2) * (q @ X.T)
        nbrs.extend(np.nonzero(row <= eps * eps)[0] for row in d2)
    core = np.array([len(v) >= min_samples for v in nbrs])
    labels = np.where(core, np.arange(n), n)
    changed = True
    while changed:
        changed = False
        for i in np.nonzero(core)[0]:
            m = min(labels[i], labels[nbrs[i]][core[nbrs[i]]].min())
            if m < labels[i]:
                labels[i] = m
                changed = True
    return core, labels


def same_partition(a, b):
    """True when the two labelings group the rows alike (noise -1 in both at the same rows)."""
    if not np.array_equal(a < 0, b < 0):
        return False
    pairs = np.unique(np.stack([a[a >= 0], b[b >= 0]]), axis=1)
    return len(np.unique(pairs[0])) == pairs.shape[1] == len(np.unique(pairs[1]))


def load():
    return os.getloadavg()[0]


def main():
    argv = [a for a in sys.argv[1:] if a != "--full"]
    full = "--full" in sys.argv[1:]
    args = [int(a) for a in argv]
    n, d, nbrs = (args + ([45_000, 16, 100] if full else [20_000, 16, 30])[len(args):])
    rng = np.random.default_rng(8)
    centres = rng.uniform(-20, 20, (40, d))
    X = (centres[rng.integers(0, 40, n)] + rng.standard_normal((n, d))).astype(np.float32)
    # eps for about `nbrs` neighbours: the median nbrs-th smallest distance of a sample of rows
    sample = X[:200]
    d2 = ((sample[:, None] - X[None]) ** 2).sum(-1)
    eps = float(np.sqrt(np.median(np.sort(d2, axis=1)[:, nbrs])))
    min_samples = 10
    print(f"rows {n} x {d}, eps {eps:.4f} (about {nbrs} neighbours), min_samples {min_samples}, threads "
          f"{os.environ.get('DERUZO_CPU_THREADS', 'all')}")
    try:
        from sklearn.cluster import DBSCAN
    except ImportError:
        DBSCAN = None
    labels = np.empty(n, np.int32)
    core = np.empty(n, np.uint8)
    t_sk = None
    if DBSCAN is not None:
        model = DBSCAN(eps=eps, min_samples=min_samples, n_jobs=-1)
        t_sk = best_of(lambda: model.fit(X))
        sk_core = np.zeros(n, bool)
        sk_core[model.core_sample_indices_] = True
    for method, name in ((0, "brute force"), (1, "ball cover")):
        params = [n, d, eps, min_samples, 0, 0, method, 0]
        passes = dm.dbscan_fit_core(X.ctypes.data, labels.ctypes.data, 0, core.ctypes.data, params)
        ours = best_of(lambda: dm.dbscan_fit_core(X.ctypes.data, labels.ctypes.data, 0, core.ctypes.data, params))
        line = f"dbscan_fit {name:<11} {n} x {d}: deruzo {ours:7.3f} s"
        if t_sk is not None:
            match = same_partition(labels, model.labels_) and np.array_equal(core.astype(bool), sk_core)
            line += f"   sklearn {t_sk:7.3f} s   ratio {ours / t_sk:5.2f}   same clusters: {match}"
        print(line + f"   (load {load():.1f})")
        print(f"  {labels.max() + 1} clusters, {np.sum(labels < 0)} noise rows, {int(core.sum())} core rows, "
              f"{passes} passes")
    if not full:
        t0 = time.perf_counter()
        numpy_dbscan(X, eps, min_samples)
        print(f"numpy DBSCAN: {time.perf_counter() - t0:.3f} s")
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
