"""A short tour of the modules on generated data: what a front end sees.

deruzo_base comes first; every other module has its section in examples/demo_<module>.py
(a main() of its own), run here in name order."""
import importlib
import pathlib
import sys

import numpy as np

import deruzo_base as db


def addr(a):
    return a.ctypes.data


def blobs(rng, centres, per, spread):
    x = np.concatenate([c + spread * rng.standard_normal((per, len(c))) for c in centres]).astype(np.float32)
    y = np.repeat(np.arange(len(centres)), per).astype(np.int32)
    return x, y


def main():
    print("deruzo_base: vendor", db.deruzo_vendor(), "| numeric mode", db.deruzo_numeric_mode())
    rng = np.random.default_rng(7)
    centres = np.array([[0, 0, 0, 0], [6, 6, 0, 0], [0, 6, 6, 6]], np.float32)
    x, y = blobs(rng, centres, 400, 1.0)
    q, qy = blobs(rng, centres, 5, 1.0)

    # Exact k-NN search: Euclidean distances of the 4 nearest training rows.
    k = 4
    dist = np.zeros((len(q), k), np.float32)
    nbr = np.zeros((len(q), k), np.uint32)
    db.knn_search(addr(x), addr(q), addr(dist), addr(nbr), [len(x), len(q), 4, k, 0, 0], (1, 2.0, 0))
    print("\nk-NN search (Euclidean), first 3 queries:")
    for i in range(3):
        print(f"  query {i}: rows {nbr[i].tolist()} at " + ", ".join(f"{v:.3f}" for v in dist[i]))

    # k-NN classification with inverse-distance weights.
    labels = y.reshape(1, -1).copy()
    pred = np.zeros((len(q), 1), np.int32)
    proba = np.zeros(len(q) * 3, np.float32)
    classes = np.zeros(3, np.int32)
    db.knn_classify(addr(x), addr(q), addr(labels), addr(pred), addr(proba), addr(classes),
                    [len(x), len(q), 4, 7, None, 1, 0, 3], (1, 2.0, 1))
    accuracy = float(np.mean(pred[:, 0] == qy))
    print(f"\nk-NN classification (k = 7, distance weights): accuracy {accuracy:.2f} on {len(q)} queries")

    # k-means with k-means++ starts; the result is the same bits for any worker count.
    c = np.zeros((3, 4), np.float32)
    assign = np.zeros(len(x), np.uint32)
    weight = np.ones(1, np.float32)
    inertia, n_iter, _, _ = db.kmeans_fit(addr(x), addr(c), addr(assign), addr(weight),
                                          [len(x), 4, 3, 0, 100, 1e-4, 42, 3, 0, 0])
    order = np.argsort(c[:, 0] + 10 * c[:, 1])
    print(f"\nk-means (3 clusters, 3 restarts): inertia {inertia:.1f} after {n_iter} iterations")
    for j in order:
        print("  centroid [" + ", ".join(f"{v:5.2f}" for v in c[j]) + f"]  ({int(np.sum(assign == j))} rows)")

    # Radius neighbours: count first, then fill the compressed-row layout.
    indptr = np.zeros(len(q) + 1, np.int32)
    total = db.radius_neighbors_count(addr(x), addr(q), addr(indptr), [len(x), len(q), 4, 1.5, 5, 2.0])
    cols = np.zeros(max(total, 1), np.int32)
    vals = np.zeros(max(total, 1), np.float32)
    db.radius_neighbors_fill(addr(x), addr(q), addr(indptr), addr(cols), addr(vals),
                             [len(x), len(q), 4, 1.5, total, 1, 5, 2.0])
    print(f"\nradius 1.5 (Euclidean): {total} neighbours in all; per query {np.diff(indptr).tolist()}")


def module_sections():
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    for path in sorted(here.glob("demo_*.py")):
        print(f"\n== {path.stem[len('demo_'):]}")
        importlib.import_module(path.stem).main()


if __name__ == "__main__":
    main()
    module_sections()
