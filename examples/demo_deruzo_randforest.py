"""deruzo_randforest: random-forest fits on generated data.

A classifier is fitted with out-of-bag scoring and feature importance and kept for export;
the forest is copied into five flat arrays and a held-out set is predicted from them by
rf_predict_proba and by a resident forest, both checked against a numpy walk of the same
arrays. A regressor on a smooth target reports its out-of-bag R^2."""
import time

import numpy as np

import deruzo_randforest as rf


def addr(a):
    return a.ctypes.data


def walk(offsets, feature, threshold, left, leaves, x_rows, k):
    """Mean leaf vector over the trees for row-major rows."""
    out = np.zeros((len(x_rows), k))
    idx = np.arange(len(x_rows))
    for t in range(len(offsets) - 1):
        g = np.full(len(x_rows), offsets[t])
        while (left[g] != -1).any():
            inner = left[g] != -1
            go = np.where(x_rows[idx, feature[g]] <= threshold[g], 0, 1)
            g = np.where(inner, offsets[t] + left[g] + go, g)
        out += leaves.reshape(-1, k)[g]
    return out / (len(offsets) - 1)


def main():
    rng = np.random.default_rng(5)
    n, d, trees = 20000, 8, 32
    x = rng.standard_normal((n + 5000, d)).astype(np.float32)
    y = ((x[:, 0] + x[:, 1] * x[:, 2] > 0.3).astype(np.int32) + (x[:, 3] > 1.0)).astype(np.int32)
    xtr = np.ascontiguousarray(x[:n].T)  # column-major training matrix
    params = [n, d, 3, trees, 10, -1, 0.5, 64, 1, 2, 0.0, 1, 1.0, 42, 4, 64]
    oob = np.zeros(n * 3)
    score = np.zeros(1)
    imp = np.zeros(d, np.float32)
    t0 = time.perf_counter()
    h, n_trees, n_nodes, k, _ = rf.rf_classifier_fit_aux_export(addr(xtr), addr(y), params, 0, 0, addr(oob),
                                                                addr(score), addr(imp))
    t_fit = time.perf_counter() - t0
    bufs = [np.zeros(n_trees + 1, np.int32), np.zeros(n_nodes, np.int32), np.zeros(n_nodes, np.float32),
            np.zeros(n_nodes, np.int32), np.zeros(n_nodes * k, np.float32)]
    rf.forest_export(h, *[addr(b) for b in bufs], [n_trees, n_nodes, k])
    rf.forest_export_release(h)
    held = np.ascontiguousarray(x[n:])
    flat = np.zeros((len(held), k), np.float32)
    t0 = time.perf_counter()
    rf.rf_predict_proba(*[addr(b) for b in bufs], addr(held), addr(flat), [len(held), d, n_trees, k])
    t_flat = time.perf_counter() - t0
    g = rf.forest_prepare_gpu(*[addr(b) for b in bufs], [d, n_trees, k])
    resident = np.zeros_like(flat)
    t0 = time.perf_counter()
    rf.forest_predict_resident_reuse_gpu(g, addr(held), addr(resident), [len(held), d, k])
    t_res = time.perf_counter() - t0
    rf.forest_release_gpu(g)
    ref = walk(*bufs, held, k)
    acc = float(np.mean(flat.argmax(1) == y[n:]))
    print(f"deruzo_randforest: classifier, {n} x {d}, {n_trees} trees, {n_nodes} nodes in {t_fit * 1e3:.0f} ms")
    print(f"  out-of-bag accuracy {score[0]:.4f}, held-out accuracy {acc:.4f}")
    print(f"  held-out probabilities: flat {t_flat * 1e3:.1f} ms, resident {t_res * 1e3:.1f} ms; "
          f"max |difference| to a numpy walk {np.abs(flat - ref).max():.1e} (flat), {np.abs(resident - ref).max():.1e} "
          f"(resident)")
    print("  feature importance", " ".join(f"{v:.3f}" for v in imp))

    t = (np.sin(2 * x[:n, 0]) + 0.5 * x[:n, 1] ** 2 + 0.1 * rng.standard_normal(n)).astype(np.float32)
    oob = np.zeros(n)
    h = rf.rf_regressor_fit_oob_export(addr(xtr), addr(t), [n, d, 0, trees, 12, -1, 1.0, 64, 2, 4, 0.0, 1, 1.0, 1, 4, 64],
                                   2, addr(oob), addr(score))[0]
    rf.forest_export_release(h)
    print(f"  regressor: out-of-bag R^2 {score[0]:.4f}")


if __name__ == "__main__":
    main()
