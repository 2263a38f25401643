"""deruzo_randtrees: extra-trees fits on generated data.

A classifier is fitted and kept for export; the forest is copied into five flat arrays and
a held-out set is predicted by et_predict and by a resident forest, both checked against a
numpy walk of the same arrays. The same forest fitted as two shards is the same forest. A
regressor on a smooth target reports its held-out R^2."""
import time

import numpy as np

import deruzo_randtrees as et


def addr(a):
    return a.ctypes.data


def params(n, d, n_classes, trees, criterion, seed=42, first=None):
    # n_rows, n_features, n_classes, n_estimators, max_depth, min_samples_split, min_samples_leaf,
    # min_weight_fraction_leaf, max_features, max_features_fraction, min_impurity_decrease, bootstrap,
    # oob_score, seed, warm_start, ccp_alpha, class_weight, monotonic_cst, max_samples, max_leaf_nodes,
    # device, criterion
    return [n, d, n_classes, trees, -1, 2, 1, 0.0, -1 if n_classes else -3, 0.0, 0.0, 0, 0, seed, 0, 0.0, 0, 0, 0,
            -1, 1.0, criterion]


def walk(offsets, feature, threshold, left, leaves, x_rows, k):
    """Mean leaf vector over the trees for row-major rows (NaN goes right)."""
    out = np.zeros((len(x_rows), k), np.float32)
    idx = np.arange(len(x_rows))
    for t in range(len(offsets) - 1):
        g = np.full(len(x_rows), offsets[t])
        while (left[g] != -1).any():
            inner = left[g] != -1
            go = np.where(x_rows[idx, feature[g]] <= threshold[g], 0, 1)
            g = np.where(inner, offsets[t] + left[g] + go, g)
        out = (out + leaves.reshape(-1, k)[g]).astype(np.float32)
    return out / np.float32(len(offsets) - 1)


def main():
    rng = np.random.default_rng(5)
    n, d, trees = 20000, 8, 48
    x = rng.standard_normal((n + 5000, d)).astype(np.float32)
    y = ((x[:, 0] + x[:, 1] * x[:, 2] > 0.3).astype(np.int32) + (x[:, 3] > 1.0)).astype(np.float32)
    xtr = np.ascontiguousarray(x[:n].T)  # column-major training matrix
    t0 = time.perf_counter()
    h, n_trees, n_nodes, k, meta = et.et_classifier_fit_export(addr(xtr), addr(y), params(n, d, 3, trees, 0))
    t_fit = time.perf_counter() - t0
    bufs = [np.zeros(n_trees + 1, np.int32), np.zeros(n_nodes, np.int32), np.zeros(n_nodes, np.float32),
            np.zeros(n_nodes, np.int32), np.zeros(n_nodes * k, np.float32)]
    et.forest_export(h, *[addr(b) for b in bufs], [n_trees, n_nodes, k])
    et.forest_export_release(h)
    held = np.ascontiguousarray(x[n:])
    flat = np.zeros((len(held), k), np.float32)
    et.et_predict(*[addr(b) for b in bufs], addr(held), addr(flat), [len(held), d, n_trees, k])
    g = et.forest_prepare_gpu(*[addr(b) for b in bufs], [d, n_trees, k])
    resident = np.zeros_like(flat)
    et.forest_predict_resident_reuse_gpu(g, addr(held), addr(resident), [len(held), d, k])
    et.forest_release_gpu(g)
    ref = walk(*bufs, held, k)
    acc = float(np.mean(flat.argmax(1) == y[n:]))
    print(f"deruzo_randtrees: classifier, {n} x {d}, {n_trees} trees, {n_nodes} nodes in {t_fit * 1e3:.0f} ms "
          f"(k = {meta[4]} features per node, depth cap {meta[3]})")
    print(f"  held-out accuracy {acc:.4f}; et_predict equals a numpy walk bit for bit: "
          f"{flat.tobytes() == ref.tobytes()}; resident max |difference| {np.abs(resident - ref).max():.1e}")
    half = params(n, d, 3, trees // 2, 0)
    a = et.et_classifier_fit_shard(addr(xtr), addr(y), half, 0)
    b = et.et_classifier_fit_shard(addr(xtr), addr(y), half, trees // 2)
    print(f"  two shards of {trees // 2} trees join into the same forest: "
          f"{np.array_equal(np.concatenate([a[1], b[1]]), bufs[1])}")

    t = (np.sin(2 * x[:, 0]) + 0.5 * x[:, 1] ** 2 + 0.1 * rng.standard_normal(len(x))).astype(np.float32)
    t0 = time.perf_counter()
    h, n_trees, n_nodes, k, _ = et.et_regressor_fit_export(addr(xtr), addr(t[:n]), params(n, d, 0, 32, 2))
    t_fit = time.perf_counter() - t0
    legacy = et.forest_export_legacy(h)
    et.forest_export_release(h)
    arrays = [np.array(legacy[0], np.int32), np.array(legacy[1], np.int32), np.array(legacy[2], np.float32),
              np.array(legacy[3], np.int32), np.array(legacy[4], np.float32)]
    pred = np.zeros((len(held), 1), np.float32)
    et.et_predict(*[addr(v) for v in arrays], addr(held), addr(pred), [len(held), d, n_trees, 1])
    resid = t[n:] - pred[:, 0]
    r2 = 1.0 - float(np.sum(resid.astype(np.float64) ** 2) / np.sum((t[n:] - t[n:].mean()).astype(np.float64) ** 2))
    print(f"  regressor: {n_trees} trees, {n_nodes} nodes in {t_fit * 1e3:.0f} ms; held-out R^2 {r2:.4f}")


if __name__ == "__main__":
    main()
