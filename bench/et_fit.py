"""Extra-trees fit: deruzo_randtrees against a numpy level-wise extra-trees grower.

1,000,000 x 32 float32 rows: a 2-class classifier of 200 trees and a regressor of 100
trees, fully grown, every node drawing one random threshold per sampled feature (sqrt(32) = 5
features for the classifier, all 32 for the regressor), all cores, kept for export. Beside
it, in the same run, a numpy grower of the same trees splits every open node of a level at
once (rows grouped by node, np.minimum/np.maximum.reduceat for the ranges, np.bincount for
class counts and target sums) on a few trees. Prints the time per tree of both, the ratio,
the CPU and the load.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/et_fit.py [n_rows cls_trees reg_trees numpy_trees]
"""
import os
import sys
import time

import numpy as np

import deruzo_randtrees as et

D = 32


def params(n, n_classes, trees, k_rule, criterion):
    # max_depth 1000: grown until pure, as the numpy grower does (the default cap from the
    # row count, 36 here, would stop some branches early).
    return [n, D, n_classes, trees, 1000, 2, 1, 0.0, k_rule, 0.0, 0.0, 0, 0, 5, 0, 0.0, 0, 0, 0, -1, 1.0, criterion]


def numpy_tree(rng, x, y, k, classes):
    """One fully grown extra tree, level by level; returns its node count. classes = 0: regression."""
    rows = np.arange(x.shape[1])
    node = np.zeros(len(rows), np.int64)
    n_nodes, open_nodes = 1, 1
    while open_nodes and len(rows):
        order = np.argsort(node, kind="stable")
        rows, node = rows[order], node[order]
        starts = np.searchsorted(node, np.arange(open_nodes))
        count = np.bincount(node, minlength=open_nodes).astype(np.float64)
        yr = y[rows]
        best = np.zeros(open_nodes)
        best_f = np.full(open_nodes, -1)
        best_t = np.zeros(open_nodes, np.float32)
        feats = np.argsort(rng.random((open_nodes, D)), axis=1)[:, :k]
        for j in range(k):
            f = feats[:, j]
            v = x[f[node], rows]
            lo, hi = np.minimum.reduceat(v, starts), np.maximum.reduceat(v, starts)
            thr = (lo + rng.random(open_nodes, dtype=np.float32) * (hi - lo)).astype(np.float32)
            left = v <= thr[node]
            nl = np.bincount(node, weights=left, minlength=open_nodes)
            nr = count - nl
            with np.errstate(divide="ignore", invalid="ignore"):
                if classes:
                    idx = node * classes + yr
                    lc = np.bincount(idx, weights=left, minlength=open_nodes * classes).reshape(-1, classes)
                    tc = np.bincount(idx, minlength=open_nodes * classes).reshape(-1, classes)
                    score = (lc ** 2).sum(1) / nl + ((tc - lc) ** 2).sum(1) / nr
                else:
                    sl = np.bincount(node, weights=yr * left, minlength=open_nodes)
                    st = np.bincount(node, weights=yr, minlength=open_nodes)
                    score = sl ** 2 / nl + (st - sl) ** 2 / nr
            score = np.where((nl > 0) & (nr > 0) & (hi > lo), score, -np.inf)
            better = score > best
            best[better], best_f[better], best_t[better] = score[better], f[better], thr[better]
        split = best_f >= 0
        if classes:
            pure = np.bincount(node * classes + yr, minlength=open_nodes * classes).reshape(-1, classes).max(1) == count
            split &= ~pure
        if not split.any():
            break
        child = np.full(open_nodes, -1)
        child[split] = 2 * np.arange(split.sum())
        keep = split[node]
        go_right = x[np.maximum(best_f[node], 0), rows] > best_t[node]
        node = child[node[keep]] + go_right[keep]
        rows = rows[keep]
        open_nodes = 2 * int(split.sum())
        n_nodes += open_nodes
    return n_nodes


def timed_fit(fn, x, y, p):
    t0 = time.perf_counter()
    h, trees, nodes, _, _ = fn(x.ctypes.data, y.ctypes.data, p)
    dt = time.perf_counter() - t0
    et.forest_export_release(h)
    return dt, trees, nodes


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, cls_trees, reg_trees, numpy_trees = (args + [1_000_000, 200, 100, 2][len(args):])
    rng = np.random.default_rng(11)
    x = rng.standard_normal((D, n), dtype=np.float32)  # column-major: one row per feature
    s = x[0] + 0.5 * x[1] * x[2] - 0.3 * x[3] + 0.2 * rng.standard_normal(n).astype(np.float32)
    yc = (s > 0).astype(np.float32)
    yr = (np.sin(2 * x[0]) + 0.5 * x[1] ** 2 + 0.1 * x[4]).astype(np.float32)
    print(f"CPU {cpu_model()}, {os.cpu_count()} logical CPUs; load before: {os.getloadavg()}")
    print(f"rows {n} x {D}, fully grown trees, no bootstrap, all cores")
    for name, fn, y, p, classes, k, trees in (
            ("classifier", et.et_classifier_fit_export, yc, params(n, 2, cls_trees, -1, 0), 2, 5, cls_trees),
            ("regressor", et.et_regressor_fit_export, yr, params(n, 0, reg_trees, -3, 2), 0, D, reg_trees)):
        t_et, got, nodes = timed_fit(fn, x, y, p)
        t0 = time.perf_counter()
        np_nodes = [numpy_tree(rng, x, yc.astype(np.int64) if classes else yr.astype(np.float64), k, classes)
                    for _ in range(numpy_trees)]
        t_np = time.perf_counter() - t0
        per_et, per_np = t_et / got, t_np / numpy_trees
        print(f"{name}: deruzo_randtrees {got} trees, {nodes} nodes in {t_et:.2f} s: {per_et * 1e3:8.1f} ms per tree")
        print(f"{name}: numpy grower {numpy_trees} trees, {sum(np_nodes)} nodes in {t_np:.2f} s: "
              f"{per_np * 1e3:8.1f} ms per tree")
        print(f"{name}: ratio (numpy time per tree / deruzo time per tree): {per_np / per_et:.1f}x")
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
