"""DART rounds: deruzo_treetools.x_trees_dart_step and x_trees_dart_add against numpy.

1,000,000 x 32 float32 rows, 3 classes (softmax), 50 rounds each adding one random
255-node tree per class, drop rate 0.1 (uniform thresholds). Both sides run the same
rounds: numpy in float32 (vectorised walk of the complete trees, bincount node sums).
Printed: seconds per round of step plus the three adds, beside numpy's.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/dart.py [n_rows n_rounds]
"""
import math
import sys
import time

import numpy as np

import deruzo_treetools as tt

K, DEPTH, RATE = 3, 7, 0.1


def complete_tree(rng, d):
    """A complete tree of 2^(DEPTH+1) - 1 nodes, children of node i at 2i + 1 and 2i + 2."""
    n = 2 ** (DEPTH + 1) - 1
    inner = 2 ** DEPTH - 1
    left = np.array([2 * i + 1 if i < inner else -1 for i in range(n)], np.int32)
    feat = np.where(left >= 0, rng.integers(0, d, n), 0).astype(np.int32)
    thr = (rng.standard_normal(n) * 0.5).astype(np.float32)
    return feat, thr, left


def numpy_walk(x, tree):
    feat, thr, left = tree
    node = np.zeros(len(x), np.int64)
    rows = np.arange(len(x))
    for _ in range(DEPTH):
        go_left = thr[node] >= x[rows, feat[node]]
        node = np.where(go_left, left[node], left[node] + 1)
    return node


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, rounds = (args + [1_000_000, 50][len(args):])
    d = 32
    rng = np.random.default_rng(4)
    x = rng.standard_normal((n, d), dtype=np.float32)
    y = rng.integers(0, K, n).astype(np.float32)
    base = np.zeros(K, np.float32)
    trees = [[complete_tree(rng, d) for _ in range(K)] for _ in range(rounds)]
    q = math.ceil(RATE * 2 ** 53)
    coef = np.full(rounds * K, 0.1, np.float32)
    thresholds = np.full(rounds, q, np.uint64)

    handle = tt.x_trees_dart_open(x.ctypes.data, y.ctypes.data, base.ctypes.data, [n, d, K, 2, rounds, 255])
    mask = np.zeros(rounds, np.int32)
    flag = np.zeros(1, np.int32)
    out = np.zeros(255, np.float32)
    t0 = time.perf_counter()
    for r in range(rounds):
        tt.x_trees_dart_step(handle, coef.ctypes.data, thresholds.ctypes.data, mask.ctypes.data, flag.ctypes.data,
                             [], [r, 11, r, 0])
        for c in range(K):
            feat, thr, left = trees[r][c]
            tt.x_trees_dart_add(handle, feat.ctypes.data, thr.ctypes.data, left.ctypes.data, out.ctypes.data, 0,
                                [r * K + c, c, 0, 255, 0.1, 1.0, 1.0, 0.0, 0.0, 0])
    t_deruzo = (time.perf_counter() - t0) / rounds
    tt.x_trees_dart_close(handle, flag.ctypes.data)

    # numpy: the same rounds in float32 (drops drawn with numpy's generator; the work per round
    # is what matters here).
    scores = np.zeros((K, n), np.float32)
    leaves, values = {}, {}
    drng = np.random.default_rng(5)
    t0 = time.perf_counter()
    for r in range(rounds):
        dropped = np.zeros((K, n), np.float32)
        for t in np.nonzero(drng.random(r) < RATE)[0]:
            for c in range(K):
                dropped[c] += values[t, c][leaves[t, c]] * np.float32(0.1)
        scores -= dropped
        m = scores.max(axis=0)
        e = np.exp(scores - m)
        p = e / e.sum(axis=0)
        grad = p - (np.arange(K)[:, None] == y[None, :])
        hess = (1 - p) * p * np.float32(K / (K - 1))
        for c in range(K):
            leaf = numpy_walk(x, trees[r][c])
            G = np.bincount(leaf, weights=grad[c], minlength=255).astype(np.float32)
            H = np.bincount(leaf, weights=hess[c], minlength=255).astype(np.float32)
            v = (-G / (H + 1)).astype(np.float32)
            scores[c] = np.float32(0.1) * v[leaf] + (dropped[c] + scores[c])
            leaves[r, c], values[r, c] = leaf, v
    t_numpy = (time.perf_counter() - t0) / rounds
    print(f"{n} rows x {d}, {K} classes, {rounds} rounds of 255-node trees, drop rate {RATE}")
    print(f"per round (step + {K} adds): deruzo {t_deruzo:.3f} s | numpy {t_numpy:.3f} s | "
          f"ratio {t_numpy / t_deruzo:.2f}x")


if __name__ == "__main__":
    main()
