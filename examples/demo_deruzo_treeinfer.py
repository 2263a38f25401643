"""deruzo_treeinfer: predict with a forest handed over as five flat arrays.

A small totally-random forest is grown here in numpy (random column, threshold at a random
training value, leaves holding class fractions); deruzo_treeinfer predicts with it from the
flat arrays and from a resident copy, and the demo checks accuracy and the difference to a
numpy walk of the same trees."""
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


if __name__ == "__main__":
    main()
