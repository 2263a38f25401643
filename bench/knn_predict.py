"""k-NN prediction: deruzo_base.knn_classify / knn_regress against numpy.

Index 100,000 x 64, 10,000 queries, k = 10, two output columns, all cores; uniform weights
(squared Euclidean search) and distance weights (default metric: Euclidean search).
numpy: float32 matrix product (OpenBLAS) + argpartition in query chunks, then the vote by
bincount / the weighted mean.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/knn_predict.py [n_index n_queries d k]
"""
import sys
import time

from peer_report import pick_blas_kernels
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_base as db
from knn_search import numpy_search


def best_of(fn, reps=3):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def numpy_neighbours(index, queries, k, sqrt):
    d, i = numpy_search(index, queries, k)
    return (np.sqrt(np.maximum(d, 0)) if sqrt else d), i


def numpy_classify(index, queries, labels, k, weighted):
    d, i = numpy_neighbours(index, queries, k, weighted)
    w = 1.0 / np.maximum(d, 1e-30) if weighted else np.ones_like(d)
    preds = []
    for lab in labels:
        cls, inv = np.unique(lab, return_inverse=True)
        votes = np.zeros((queries.shape[0], len(cls)), np.float32)
        np.add.at(votes, (np.arange(queries.shape[0])[:, None], inv[i]), w)
        preds.append(cls[np.argmax(votes, axis=1)])
    return np.stack(preds, axis=1)


def numpy_regress(index, queries, targets, k, weighted):
    d, i = numpy_neighbours(index, queries, k, weighted)
    w = 1.0 / np.maximum(d, 1e-30) if weighted else np.ones_like(d)
    return np.stack([(t[i] * w).sum(1) / w.sum(1) for t in targets], axis=1)


def main():
    args = [int(a) for a in sys.argv[1:]]
    n_index, nq, d, k = (args + [100_000, 10_000, 64, 10][len(args):])
    rng = np.random.default_rng(5)
    index = rng.standard_normal((n_index, d), dtype=np.float32)
    queries = rng.standard_normal((nq, d), dtype=np.float32)
    labels = np.stack([rng.integers(0, 2, n_index), rng.integers(7, 10, n_index)]).astype(np.int32)
    targets = rng.standard_normal((2, n_index), dtype=np.float32)
    pred = np.empty((nq, 2), np.int32)
    proba = np.empty(nq * 5, np.float32)
    classes = np.empty(5, np.int32)
    result = np.empty((nq, 2), np.float32)
    print(f"knn prediction: index {n_index} x {d}, {nq} queries, k = {k}, 2 output columns")
    for weights, name in [(0, "uniform"), (1, "distance")]:
        def cls():
            db.knn_classify(index.ctypes.data, queries.ctypes.data, labels.ctypes.data, pred.ctypes.data,
                            proba.ctypes.data, classes.ctypes.data, [n_index, nq, d, k, 0, 2, 0, 2, 3],
                            (-1, 2.0, weights))

        def reg():
            db.knn_regress(index.ctypes.data, queries.ctypes.data, targets.ctypes.data, result.ctypes.data,
                           [n_index, nq, d, k, 0, 2], (-1, 2.0, weights))

        t_c = best_of(cls)
        t_nc = best_of(lambda: numpy_classify(index, queries, labels, k, weights == 1))
        agree = float(np.mean(numpy_classify(index, queries, labels, k, weights == 1) == pred))
        t_r = best_of(reg)
        t_nr = best_of(lambda: numpy_regress(index, queries, targets, k, weights == 1))
        print(f"{name:8s} knn_classify {t_c:7.3f} s  numpy {t_nc:7.3f} s  ratio {t_c / t_nc:6.3f}"
              f"  (label agreement {agree:.4f})")
        print(f"{name:8s} knn_regress  {t_r:7.3f} s  numpy {t_nr:7.3f} s  ratio {t_r / t_nr:6.3f}")


if __name__ == "__main__":
    main()
