"""deruzo_treetools: Tree SHAP for a random forest fitted by deruzo_randforest.

The target depends on features 0 and 1 only; preparation counts node covers on background
rows and gives the expected value, then each row's per-feature contributions add up with it
to the forest's prediction."""
import numpy as np

import deruzo_randforest as rf
import deruzo_treetools as tt


def addr(a):
    return a.ctypes.data


def walk(arrays, x):
    """The mean over trees of the leaf value each row reaches (threshold >= x goes left)."""
    offsets, colid, quesval, left, leaves = arrays
    out = np.zeros(len(x))
    rows = np.arange(len(x))
    for t in range(len(offsets) - 1):
        g = np.full(len(x), offsets[t])
        while (inner := left[g] != -1).any():
            right = ~(quesval[g] >= x[rows, colid[g]])
            g = np.where(inner, offsets[t] + left[g] + right, g)
        out += leaves[g]
    return out / (len(offsets) - 1)


def main():
    rng = np.random.default_rng(7)
    n, d, n_trees = 4000, 6, 50
    x = rng.standard_normal((n, d)).astype(np.float32)
    y = (3 * x[:, 0] + x[:, 1] ** 2 + 0.1 * rng.standard_normal(n)).astype(np.float32)
    xcm = np.ascontiguousarray(x.T)
    p = [n, d, 0, n_trees, 6, -1, 1.0, 64, 1, 2, 0.0, 1, 1.0, 3, 4, 128]
    h, trees, nodes, k, _ = rf.rf_regressor_fit_export(addr(xcm), addr(y), p, 2)
    arrays = [np.zeros(trees + 1, np.int32), np.zeros(nodes, np.int32), np.zeros(nodes, np.float32),
              np.zeros(nodes, np.int32), np.zeros(nodes, np.float32)]
    rf.forest_export(h, *[addr(a) for a in arrays], [trees, nodes, k])
    rf.forest_export_release(h)

    ts = np.full(trees, 1.0 / trees, np.float32)
    background = x[:1000]
    cover = np.zeros(nodes, np.int32)
    expected = np.zeros(1, np.float32)
    meta = np.zeros(3, np.int32)
    tt.x_trees_tree_shap_prepare([addr(a) for a in arrays], addr(ts), addr(background), addr(cover),
                                 addr(expected), addr(meta), [len(background), d, trees, 1, nodes])
    rows = x[1000:1200]
    phi = np.zeros((len(rows), d, 1), np.float32)
    tt.x_trees_tree_shap([addr(a) for a in arrays], addr(ts), addr(cover), addr(rows), addr(phi),
                         [len(rows), d, trees, 1, nodes, int(meta[0]), 16])
    pred = walk(arrays, rows)
    gap = np.abs(phi[:, :, 0].sum(1) + expected[0] - pred).max()
    print(f"Tree SHAP of {trees} trees ({nodes} nodes, depth {meta[1]}): expected value {expected[0]:.3f} "
          f"(mean background prediction {walk(arrays, background).mean():.3f})")
    print(f"mean |phi| per feature: {[round(float(v), 3) for v in np.abs(phi[:, :, 0]).mean(0)]} (features 0 and 1 carry "
          f"the target)")
    print(f"sum of phi + expected value vs prediction over {len(rows)} rows: largest gap {gap:.2e}")


if __name__ == "__main__":
    main()
