"""Numpy float32 emulation of the 256-lane block fold of the metrics and the scalers."""
import numpy as np

from knn_reference import flush

F = np.float32


def fold_level(v):
    """One level of 256-lane blocks, each reduced by the flushed halving tree."""
    v = flush(np.asarray(v, F))
    blocks = -(-len(v) // 256)
    lanes = np.zeros(blocks * 256, F)
    lanes[:len(v)] = v
    lanes = lanes.reshape(blocks, 256)
    s = 128
    while s >= 1:
        lanes[:, :s] = flush(lanes[:, :s] + lanes[:, s:2 * s])
        s //= 2
    return lanes[:, 0].copy()


def fold_partials(v):
    if len(v) == 0:
        return F(0)
    level = fold_level(v)
    c = len(v)
    while c > 256:
        c = -(-c // 256)
        level = fold_level(level)
    return level[0]


def fold_sum(v):
    return fold_partials(fold_level(v))


def tree_sum(col):
    """The first level's block partials added in order from +0 (the scalers' column sums)."""
    t = F(0)
    for p in fold_level(col):
        t = flush(t + p)[()]
    return t
