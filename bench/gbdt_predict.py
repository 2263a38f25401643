"""Boosted-tree prediction: deruzo_treeinfer.forest_host_gbdt_predict against numpy.

1,000,000 x 100 float32 rows (column-major, as the CTR expansion writes them), 32 sorted
borders per feature, 5,000 oblivious trees of depth 8, dim 1, all cores; then a
non-symmetric model of as many trees with 255 internal nodes each. numpy: searchsorted
bins, then per tree the bit index (oblivious) or a vectorised walk (non-symmetric), on a
slice of the rows.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/gbdt_predict.py [n_rows n_trees numpy_rows]
"""
import pathlib
import sys

import numpy as np

import deruzo_treeinfer as ti
from knn_predict import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from gbdt_reference import Model, random_non_symmetric  # noqa: E402

N_COLS, N_BORDERS, DEPTH = 100, 32, 8


def numpy_bins(model, x):
    return np.stack([np.searchsorted(b, x[:, f], side="left") for f, b in enumerate(model.border_list)], axis=1)


def numpy_oblivious(model, x, bias):
    bins = numpy_bins(model, x)
    acc = np.full(len(x), np.float32(bias), np.float32)
    for splits, leaves in model.trees:
        idx = np.zeros(len(x), np.int64)
        for d, (f, b, _) in enumerate(splits):
            idx |= (bins[:, f] > b).astype(np.int64) << d
        acc = acc + leaves[idx, 0]
    return acc


def numpy_non_symmetric(model, x, bias):
    bins = numpy_bins(model, x)
    acc = np.full(len(x), np.float32(bias), np.float32)
    for splits, leaves in model.trees:
        s = np.array(splits, np.int64).reshape(-1, 5)
        node = np.zeros(len(x), np.int64)
        leaf = np.zeros(len(x), np.int64)
        active = np.ones(len(x), bool)
        while active.any():
            f, b, _, left, right = (s[node, i] for i in range(5))
            cond = bins[np.arange(len(x)), f] > b
            take = active & cond
            leaf = np.where(take, leaf + left, leaf)
            stop = np.where(cond, right == 1, left == 1)
            node = np.where(active & ~stop, np.where(cond, node + left, node + 1), node)
            active &= ~stop
        acc = acc + leaves[leaf, 0]
    return acc


def run(label, model, x_cols, x_rows, numpy_fn, n_rows, numpy_rows):
    out = np.empty((n_rows, 1), np.float32)
    t = best_of(lambda: ti.forest_host_gbdt_predict(model.addrs(x_cols, out), model.params(n_rows), 0.5), reps=2)
    xs = x_rows[:numpy_rows]
    t_np = best_of(lambda: numpy_fn(model, xs, 0.5), reps=1)
    assert np.array_equal(numpy_fn(model, xs, 0.5), out[:numpy_rows, 0]), label + ": differs from numpy"
    r, r_np = n_rows / t, numpy_rows / t_np
    print(f"{label:14s} deruzo {t:7.3f} s {r / 1e6:7.2f} M rows/s | numpy {r_np / 1e6:7.3f} M rows/s "
          f"({numpy_rows} rows) | {r / r_np:6.1f}x")


def main():
    args = [int(a) for a in sys.argv[1:]]
    n_rows, n_trees, numpy_rows = (args + [1_000_000, 5000, 20_000][len(args):])
    rng = np.random.default_rng(8)
    borders = [np.sort(rng.standard_normal(N_BORDERS)).astype(np.float32) for _ in range(N_COLS)]
    pick = lambda: (int(rng.integers(N_COLS)), int(rng.integers(0, N_BORDERS + 1)), 0)  # noqa: E731
    x_rows = rng.standard_normal((n_rows, N_COLS), dtype=np.float32)
    x_cols = np.ascontiguousarray(x_rows.T)

    trees = [([pick() for _ in range(DEPTH)], rng.standard_normal((2 ** DEPTH, 1)).astype(np.float32))
             for _ in range(n_trees)]
    oblivious = Model(borders, [1] * N_COLS, [0] * N_COLS, trees, 1, False)
    print(f"{n_rows} rows x {N_COLS} features, {N_BORDERS} borders each; {n_trees} trees")
    run("oblivious", oblivious, x_cols, x_rows, numpy_oblivious, n_rows, numpy_rows)

    trees = [(random_non_symmetric(rng, 2 ** DEPTH, pick), rng.standard_normal((2 ** DEPTH, 1)).astype(np.float32))
             for _ in range(n_trees)]
    non_symmetric = Model(borders, [1] * N_COLS, [0] * N_COLS, trees, 1, True)
    run("non-symmetric", non_symmetric, x_cols, x_rows, numpy_non_symmetric, n_rows, numpy_rows // 4)


if __name__ == "__main__":
    main()
