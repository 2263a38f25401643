"""deruzo_clustering: nearest-centre labels, squared distances and inertia of 200,000 rows
against 64 given centres (entry 0), the distance matrix of a few rows (entry 1), a
mini-batch k-means fit (entry 2), a bisecting k-means fit with its tree predict (3, 4) and
a Bayesian Gaussian mixture fit with more components than blobs and its prediction (8, 9)."""
import math
import time

import numpy as np

import deruzo_clustering as dc


def main():
    rng = np.random.default_rng(5)
    n, d, k = 200_000, 16, 64
    c = rng.normal(0, 4, (k, d)).astype(np.float32)
    truth = rng.integers(0, k, n)
    x = (c[truth] + rng.normal(0, 1, (n, d))).astype(np.float32)

    t0 = time.perf_counter()
    (dist,), (labels,), (inertia,) = dc.x_cluster_call(0, x.ctypes.data, x.size, c.ctypes.data, c.size,
                                                       [n, k, d, 1], [])
    elapsed = time.perf_counter() - t0
    labels = np.frombuffer(labels, np.int32)
    ref = ((x[:2000, None, :].astype(np.float64) - c[None]) ** 2).sum(-1)
    print(f"nearest centre, {n} x {d} rows, {k} centres: {elapsed * 1e3:.1f} ms")
    print(f"  labels equal the generating centre for {np.mean(labels == truth):.4f} of the rows; "
          f"equal numpy float64's on the first 2000 rows: {np.mean(labels[:2000] == ref.argmin(1)):.4f}")
    print(f"  inertia {inertia:.6e}, relative gap to math.fsum of the distances "
          f"{abs(inertia - math.fsum(dist)) / inertia:.1e}")

    (dm,), _, _ = dc.x_cluster_call(1, x.ctypes.data, 3 * d, c.ctypes.data, c.size, [3, k, d], [])
    dm = np.array(dm).reshape(3, k)
    err = np.max(np.abs(dm - np.sqrt(ref[:3])))
    print(f"  distance matrix of 3 rows: max |deruzo - numpy float64| = {err:.1e}")

    # Mini-batch k-means from k-means++ starts; how well do the fitted centres recover the blobs?
    t0 = time.perf_counter()
    (centres, counts), (mb_labels,), (mb_inertia, steps, iters) = dc.x_cluster_call(
        2, x.ctypes.data, x.size, 0, 0, [n, d, k, 5, 2048, 10, 0, 3, 0, 11], [0.0, 0.01])
    elapsed = time.perf_counter() - t0
    centres = np.array(centres).reshape(k, d)
    gap = np.sqrt(((c[:, None, :] - centres[None]) ** 2).sum(-1)).min(1)
    print(f"mini-batch k-means, k = {k}, batch 2048: {int(steps)} steps in {elapsed * 1e3:.0f} ms; inertia "
          f"{mb_inertia:.4e} ({mb_inertia / inertia:.3f} x that of the true centres); "
          f"{np.mean(gap < 0.5):.3f} of the true centres have a fitted centre within 0.5")

    # Bisecting k-means of the first 50,000 rows into 8 clusters, then labelling them again
    # by walking the tree.
    n = 50_000
    t0 = time.perf_counter()
    (bc, nodes), (b_labels, tree), (b_inertia,) = dc.x_cluster_call(
        3, x.ctypes.data, n * d, 0, 0, [n, d, 8, 1, 0, 100, 3, 0], [1e-4])
    elapsed = time.perf_counter() - t0
    nodes = np.array(nodes, np.float32)
    (pred,), = dc.x_cluster_call(4, x.ctypes.data, n * d, nodes.ctypes.data, nodes.size, [n, d] + list(tree), [])[1:2]
    same = np.mean(np.frombuffer(pred, np.int32) == np.frombuffer(b_labels, np.int32))
    print(f"bisecting k-means, {n} rows, 8 clusters: {elapsed * 1e3:.0f} ms, inertia {b_inertia:.4e}; "
          f"tree predict reproduces {same:.4f} of the fit's labels")

    # Bayesian Gaussian mixture (full covariances, stick-breaking weights, k-means start) of
    # four blobs, then entry 9 labels the rows again from the fitted model.
    blob = np.array([[0, 0, 0], [8, 0, 0], [0, 8, 0], [0, 0, 8]], np.float32)
    g = rng.integers(0, 4, 20_000)
    xb = (blob[g] + rng.normal(0, 1, (len(g), 3))).astype(np.float32)
    t0 = time.perf_counter()
    f, (bl,), (bound, iters, conv, *_) = dc.x_cluster_call(
        8, xb.ctypes.data, xb.size, 0, 0, [len(g), 3, 4, 1, 100, 1, 0, 7, 0, 0, 0, 0, 0], [-1, -1, -1, 1e-6, 1e-3])
    elapsed = time.perf_counter() - t0
    means = np.array(f[1]).reshape(4, 3)
    gap = np.sqrt(((blob[:, None, :] - means[None]) ** 2).sum(-1)).min(1)
    print(f"Bayesian mixture, {len(g)} x 3 rows, 4 components: {elapsed * 1e3:.0f} ms, {int(iters)} iterations, "
          f"converged {bool(conv)}, bound {bound:.6e}; weights {np.round(np.array(f[0]), 3).tolist()}; "
          f"largest distance of a blob centre to its fitted mean {gap.max():.3f}")
    y = np.concatenate([np.array(f[1]), np.array(f[3]), np.array(f[8])]).astype(np.float32)
    (lr, lse), (pl,), _ = dc.x_cluster_call(9, xb.ctypes.data, xb.size, y.ctypes.data, y.size, [len(g), 3, 4], [])
    pl = np.frombuffer(pl, np.int32)
    agree = np.mean(pl == np.frombuffer(bl, np.int32))
    pure = sum(np.bincount(g[pl == c]).max() for c in set(pl.tolist())) / len(g)
    print(f"  prediction agrees with the fit's labels on {agree:.4f} of the rows; purity {pure:.4f}")


if __name__ == "__main__":
    main()
