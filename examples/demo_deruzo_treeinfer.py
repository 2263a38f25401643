"""deruzo_treeinfer: predict with a forest handed over as five flat arrays, and with
boosted trees on quantised features after a CTR expansion of a categorical column.

A small totally-random forest is grown here in numpy (random column, threshold at a random
training value, leaves holding class fractions); deruzo_treeinfer predicts with it from the
flat arrays and from a resident copy, and the demo checks accuracy and the difference to a
numpy walk of the same trees. Then a categorical column becomes a frequency CTR column and
a random oblivious boosted model predicts on the expanded columns, checked against numpy."""
import time

import numpy as np

import deruzo_treeinfer as ti


def addr(a):
    return a.ctypes.data


def grow_tree(rng, x, y, n_classes, depth):
    """Breadth-first random tree in flat form: children follow their parent, adjacent."""
    feature, threshold, left, leaves = [], [], [], []
    queue = [(np.arange(len(x)), 0)]
    while queue:
        rows, d = queue.pop(0)
        if d < depth and len(rows) > 4:
            col = int(rng.integers(x.shape[1]))
            thr = x[rng.choice(rows), col]
            go_left = x[rows, col] <= thr
            if 0 < go_left.sum() < len(rows):
                feature.append(col)
                threshold.append(thr)
                left.append(len(feature) + len(queue))
                leaves.append(np.zeros(n_classes))
                queue += [(rows[go_left], d + 1), (rows[~go_left], d + 1)]
                continue
        feature.append(-1)
        threshold.append(0)
        left.append(-1)
        leaves.append(np.bincount(y[rows], minlength=n_classes) / len(rows))
    return feature, threshold, left, leaves


def numpy_predict(offsets, feature, threshold, left, leaves, x):
    acc = np.zeros((len(x), leaves.shape[1]), np.float32)
    for t in range(len(offsets) - 1):
        node = np.full(len(x), offsets[t])
        for _ in range(64):
            lc = left[node]
            inner = lc != -1
            v = x[np.arange(len(x)), np.where(inner, feature[node], 0)]
            node = np.where(inner, offsets[t] + np.where(threshold[node] >= v, lc, lc + 1), node)
        acc = acc + leaves[node]
    return acc / np.float32(len(offsets) - 1)


def main():
    rng = np.random.default_rng(1)
    n, d, n_classes, n_trees = 6000, 8, 3, 60
    centres = rng.standard_normal((n_classes, d)) * 2
    y = rng.integers(0, n_classes, n)
    x = (centres[y] + rng.standard_normal((n, d))).astype(np.float32)
    xtr, ytr, xte, yte = x[:4000], y[:4000], x[4000:], y[4000:]

    offsets, feature, threshold, left, leaves = [0], [], [], [], []
    for _ in range(n_trees):
        boot = rng.integers(0, len(xtr), len(xtr))
        f, t, lc, lv = grow_tree(rng, xtr[boot], ytr[boot], n_classes, 8)
        feature += f
        threshold += t
        left += lc
        leaves += lv
        offsets.append(offsets[-1] + len(f))
    arrays = [np.array(offsets, np.int32), np.array(feature, np.int32), np.array(threshold, np.float32),
              np.array(left, np.int32), np.array(leaves, np.float32)]
    n_nodes = len(feature)
    print(f"forest: {n_trees} trees, {n_nodes} nodes, {n_classes} classes; {len(xte)} test rows")

    proba = np.zeros((len(xte), n_classes), np.float32)
    t0 = time.perf_counter()
    ti.forest_host_rf_predict_proba([addr(a) for a in arrays] + [addr(xte), addr(proba)],
                                    [len(xte), d, n_trees, n_classes, n_nodes])
    t_flat = time.perf_counter() - t0
    ref = numpy_predict(*arrays, xte)
    accuracy = float(np.mean(np.argmax(proba, axis=1) == yte))
    print(f"flat prediction: accuracy {accuracy:.3f} in {t_flat * 1e3:.1f} ms; "
          f"max |difference| to the numpy walk {np.abs(proba - ref).max():.1e}")

    handle = ti.forest_host_groves_prepare([addr(a) for a in arrays], [n_trees, d, n_classes, n_nodes], 0)
    resident = np.zeros_like(proba)
    t0 = time.perf_counter()
    ti.forest_host_groves_predict(handle, addr(xte), addr(resident), [len(xte), d, n_classes], 0)
    t_res = time.perf_counter() - t0
    ti.forest_host_groves_release(handle, 0)
    print(f"resident forest (handle {handle}): same classes {np.array_equal(resident.argmax(1), proba.argmax(1))}, "
          f"max |difference| to the flat means {np.abs(resident - proba).max():.1e}, {t_res * 1e3:.1f} ms")
    boosted_demo(rng)


def boosted_demo(rng):
    n, n_trees, depth = 20000, 200, 6
    f = rng.standard_normal(n).astype(np.float32)
    cat = rng.integers(0, 5, n).astype(np.float32)
    counts = np.bincount(cat.astype(int), minlength=5).astype(np.int32)
    raw = np.stack([f, cat]).astype(np.float32)
    cols = np.empty((2, n), np.float32)
    # One FeatureFreq table (type 5) fills output column 1 from input column 1.
    ints = np.array([1, 1, 5, n, 0, 0, 0, 5], np.int32)
    floats = np.array([0.0, 1.0, 0.0, 1.0], np.float32)
    one = np.zeros(4, np.int32)
    ti.forest_host_gbdt_expand_ctr([addr(raw), addr(ints), addr(floats), addr(one), addr(floats), addr(counts),
                                    addr(one), addr(floats), addr(one), addr(cols)], [n, 2, 2, 1, 8, 4, 0, 0, 0, 5, 0])
    freq = counts[cat.astype(int)].astype(np.float32) / np.float32(1 + n)
    print(f"\nCTR expansion: frequency column equals numpy {np.array_equal(cols[1], freq)}")

    borders = [np.sort(rng.standard_normal(15)).astype(np.float32), np.unique(freq)[:-1]]
    offsets = np.array([0, len(borders[0]), len(borders[0]) + len(borders[1])], np.int32)
    feats = rng.integers(0, 2, (n_trees, depth)).astype(np.int32)
    bins = np.array([rng.integers(0, len(borders[c]) + 1) for c in feats.reshape(-1)], np.int32)
    leaves = (rng.standard_normal((n_trees, 2 ** depth)) * 0.1).astype(np.float32)
    zeros = np.zeros(n_trees * depth, np.int32)
    ones = np.ones(n_trees * depth, np.int32)
    tree_offsets = np.arange(0, n_trees * depth + 1, depth, dtype=np.int32)
    leaf_offsets = np.arange(0, n_trees * 2 ** depth + 1, 2 ** depth, dtype=np.int32)
    folds = np.array([len(b) for b in borders], np.int32)
    bord = np.concatenate(borders).astype(np.float32)
    out = np.empty((n, 1), np.float32)
    t0 = time.perf_counter()
    ti.forest_host_gbdt_predict([addr(a) for a in (offsets, bord, folds, np.zeros(2, np.int32), np.ones(2, np.int32),
                                                   tree_offsets, feats, bins, zeros, ones, ones, leaf_offsets, leaves,
                                                   cols, out)],
                                [n, 2, n_trees, 1, 0, n_trees * depth, leaves.size, len(bord)], 0.5)
    t = time.perf_counter() - t0
    qb = np.stack([np.searchsorted(b, cols[c], side="left") for c, b in enumerate(borders)], axis=1)
    ref = np.full(n, np.float32(0.5), np.float32)
    for k in range(n_trees):
        idx = sum((qb[:, feats[k, d]] > bins[k * depth + d]).astype(np.int64) << d for d in range(depth))
        ref = ref + leaves[k, idx]
    print(f"boosted trees ({n_trees} oblivious trees of depth {depth}) on {n} rows: {t * 1e3:.1f} ms, "
          f"max |difference| to numpy {np.abs(out[:, 0] - ref).max():.1e}")


if __name__ == "__main__":
    main()
