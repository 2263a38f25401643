"""A short tour of deruzo_base on generated data."""
import ctypes

import numpy as np

import deruzo_base as db


def addr(a):
    return a.ctypes.data


def main():
    print("deruzo_base:", db.deruzo_vendor(), "numeric mode", db.deruzo_numeric_mode())
    if hasattr(db, "knn_search"):
        rng = np.random.default_rng(7)
        index = rng.standard_normal((2000, 16)).astype(np.float32)
        queries = index[:5] + np.float32(0.01) * rng.standard_normal((5, 16)).astype(np.float32)
        k = 4
        dist = np.zeros((5, k), np.float32)
        nbr = np.zeros((5, k), np.uint32)
        db.knn_search(addr(index), addr(queries), addr(dist), addr(nbr), [2000, 5, 16, k, 0, 0], (1, 2.0, 0))
        print("k-NN search, 5 noisy copies of index rows 0..4 against 2000 rows (Euclidean):")
        for q in range(5):
            pairs = ", ".join(f"{int(n)}@{d:.4f}" for n, d in zip(nbr[q], dist[q]))
            print(f"  query {q}: {pairs}")


if __name__ == "__main__":
    main()
