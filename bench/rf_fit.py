"""Random-forest fit: deruzo_randforest against a numpy histogram forest.

1,000,000 x 32 float32 rows, 2 classes, 128 trees of depth 12 on 128 quantile bins,
bootstrap, all cores: rf_classifier_fit_export. Beside it, in the same run, a numpy
histogram forest with the same bins grows a few trees level by level (one np.bincount per
feature and level over the sampled rows, Gini gains from cumulative histograms). Prints the
time per tree of both and the ratio.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/rf_fit.py [n_rows n_trees numpy_trees]
"""
import sys
import time

import numpy as np

import deruzo_randforest as rf

D, BINS, DEPTH = 32, 128, 12


def numpy_tree(rng, codes, y):
    """One bootstrap tree of depth DEPTH on binned columns; returns its node count."""
    n = len(y)
    rows = rng.integers(0, n, n)
    node = np.zeros(n, np.int64)
    yr = y[rows]
    n_nodes, open_nodes = 1, 1
    for _ in range(DEPTH):
        best_gain = np.full(open_nodes, 0.0)
        best_f = np.full(open_nodes, -1)
        best_b = np.zeros(open_nodes, np.int64)
        for f in range(codes.shape[0]):
            c = codes[f][rows]
            h = np.bincount((node * BINS + c) * 2 + yr, minlength=open_nodes * BINS * 2).reshape(open_nodes, BINS, 2)
            left = np.cumsum(h, axis=1).astype(np.float64)
            tot = left[:, -1:, :]
            right = tot - left
            nl, nr, nt = left.sum(2), right.sum(2), tot.sum(2)
            with np.errstate(divide="ignore", invalid="ignore"):
                gl = 1 - ((left / nl[..., None]) ** 2).sum(2)
                gr = 1 - ((right / nr[..., None]) ** 2).sum(2)
                gt = 1 - ((tot / nt[..., None]) ** 2).sum(2)
                gain = np.nan_to_num(gt - (nl * gl + nr * gr) / nt)
            b = gain.argmax(1)
            g = gain[np.arange(open_nodes), b]
            better = g > best_gain
            best_gain[better], best_f[better], best_b[better] = g[better], f, b[better]
        split = best_f >= 0
        if not split.any():
            break
        child = np.full(open_nodes, -1)
        child[split] = 2 * np.arange(split.sum())
        f_row, b_row = best_f[node], best_b[node]
        keep = f_row >= 0
        go_right = codes[np.maximum(f_row, 0), rows] > b_row
        rows, yr = rows[keep], yr[keep]
        node = child[node[keep]] + go_right[keep]
        open_nodes = 2 * int(split.sum())
        n_nodes += open_nodes
    return n_nodes


def main():
    args = [int(a) for a in sys.argv[1:]]
    n_rows, n_trees, numpy_trees = (args + [1_000_000, 128, 4][len(args):])
    rng = np.random.default_rng(11)
    x = rng.standard_normal((D, n_rows), dtype=np.float32)  # column-major: one row per feature
    y = ((x[0] + 0.5 * x[1] * x[2] - 0.3 * x[3] + 0.2 * rng.standard_normal(n_rows)) > 0).astype(np.int32)
    p = [n_rows, D, 2, n_trees, DEPTH, -1, 1.0, BINS, 1, 2, 0.0, 1, 1.0, 5, 8, 128]
    t0 = time.perf_counter()
    h, trees, nodes, _, _ = rf.rf_classifier_fit_export(x.ctypes.data, y.ctypes.data, p, 0)
    t_rf = time.perf_counter() - t0
    rf.forest_export_release(h)

    t0 = time.perf_counter()
    edges = np.quantile(x[:, rng.integers(0, n_rows, 4 * BINS)], np.linspace(0, 1, BINS + 1)[1:-1], axis=1).T
    codes = np.stack([np.searchsorted(edges[f], x[f]) for f in range(D)]).astype(np.int64)
    np_nodes = [numpy_tree(rng, codes, y) for _ in range(numpy_trees)]
    t_np = time.perf_counter() - t0

    per_rf, per_np = t_rf / n_trees, t_np / numpy_trees
    print(f"rows {n_rows} x {D}, depth {DEPTH}, {BINS} bins, bootstrap, 2 classes")
    print(f"deruzo_randforest: {n_trees} trees, {nodes} nodes in {t_rf:.2f} s: {per_rf * 1e3:8.1f} ms per tree")
    print(f"numpy histogram forest: {numpy_trees} trees, {sum(np_nodes)} nodes in {t_np:.2f} s: "
          f"{per_np * 1e3:8.1f} ms per tree")
    print(f"ratio (numpy time per tree / deruzo time per tree): {per_np / per_rf:.1f}x")


if __name__ == "__main__":
    main()
