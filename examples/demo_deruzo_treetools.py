"""deruzo_treetools: row-level steps of a tree-ensemble trainer driven from Python.

Draws a bootstrap bag and its out-of-bag rows, gathers a working matrix, builds stratified
folds, and sums float32 weights exactly (the same bits in any order of the terms)."""
import math
import time

import numpy as np

import deruzo_treetools as tt


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(3)
    n, d = 1000, 6
    x = rng.standard_normal((n, d)).astype(np.float32)
    y = rng.integers(0, 3, n).astype(np.int32)

    bag = np.zeros(n, np.int32)
    tt.x_trees_sample_indices(addr(bag), [n, n, 1, 42, 0])
    oob = np.zeros(n, np.int32)
    n_oob = tt.x_trees_unseen_rows(addr(bag), addr(oob), [n, n])
    print(f"bootstrap of {n} rows: {len(np.unique(bag))} distinct rows, {n_oob} out of bag "
          f"(expected about {n * math.exp(-1):.0f})")

    cols = np.array([5, 0, 2], np.int32)
    work = np.zeros((n, 3), np.float32)
    tt.x_trees_gather_f32(addr(x), addr(bag), addr(cols), addr(work), [n, d, n, 3])
    print(f"gathered working matrix equals numpy fancy indexing: {np.array_equal(work, x[bag][:, cols])}")

    folds = np.zeros((5, n), np.int32)
    sizes = np.zeros(6, np.int32)
    status = tt.x_trees_device_folds(addr(y), addr(folds), addr(sizes), [n, 5, 3])
    shares = [np.bincount(y[folds[f, n - sizes[f]:]], minlength=3) for f in range(5)]
    print(f"stratified folds (status {status}): sizes {sizes[:5].tolist()}, class counts of fold 0 "
          f"{shares[0].tolist()}")

    w = (rng.standard_normal(1 << 20) * 10.0 ** rng.integers(-20, 20, 1 << 20)).astype(np.float32)
    out = np.zeros(1)
    flags = np.zeros(7, np.int32)
    t0 = time.perf_counter()
    tt.x_trees_exact_sum(addr(w), addr(out), addr(flags), [len(w), 0])
    t = time.perf_counter() - t0
    shuffled = w[rng.permutation(len(w))]
    out2 = np.zeros(1)
    tt.x_trees_exact_sum(addr(shuffled), addr(out2), addr(flags), [len(w), 0])
    print(f"exact sum of 2^20 float32 values in {t * 1e3:.1f} ms: equals math.fsum "
          f"{out[0] == math.fsum(w.astype(np.float64))}, same bits after shuffling {out[0] == out2[0]}")


if __name__ == "__main__":
    main()
