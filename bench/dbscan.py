"""DBSCAN: deruzo_models.dbscan_fit (brute force and ball cover) against a numpy DBSCAN.

40,000 x 16 rows in clusters, eps giving about 30 neighbours per row, all cores. numpy:
blocked matrix-product distances, neighbour counts, then label propagation over the
neighbour lists (min-label sweeps until nothing changes).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/dbscan.py [n d]
"""
import sys
import time

import numpy as np

import deruzo_models as dm
from linear_pca import report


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


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, d = (args + [40_000, 16][len(args):])
    rng = np.random.default_rng(8)
    centres = rng.uniform(-20, 20, (40, d))
    X = (centres[rng.integers(0, 40, n)] + rng.standard_normal((n, d))).astype(np.float32)
    # eps for about 30 neighbours: the 30th smallest distance of a sample of rows
    sample = X[:200]
    d2 = ((sample[:, None] - X[None]) ** 2).sum(-1)
    eps = float(np.sqrt(np.median(np.sort(d2, axis=1)[:, 30])))
    labels = np.empty(n, np.int32)
    for method, name in ((0, "brute force"), (1, "ball cover")):
        t0 = time.perf_counter()
        passes = dm.dbscan_fit(X.ctypes.data, labels.ctypes.data, 0, [n, d, eps, 10, 0, 0, method, 0])
        t = time.perf_counter() - t0
        if method == 0:
            t0 = time.perf_counter()
            core, _ = numpy_dbscan(X, eps, 10)
            t_np = time.perf_counter() - t0
        report(f"dbscan_fit {name} {n} x {d}", t, t_np)
        print(f"  eps {eps:.3f}, {labels.max() + 1} clusters, {np.sum(labels < 0)} noise rows, {passes} passes")


if __name__ == "__main__":
    main()
