"""Random-forest prediction: deruzo_randforest flat and resident paths against a numpy walk.

A forest of 256 trees of depth 12 (2 classes, 128 bins, bootstrap) is fitted with
rf_classifier_fit_export on 1,000,000 x 32 float32 rows and exported; then 2,000,000 rows
are predicted on all cores by rf_predict_proba (flat arrays, checked on every call) and by
forest_predict_resident_reuse_gpu (validated once by forest_prepare_gpu). numpy: one
vectorised walk per tree with fancy-indexed level steps over all rows (or numpy_rows of
them), timed in the same run. Prints rows per second of each and the ratios.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/rf_predict.py [fit_rows n_trees rows numpy_rows]

--sklearn [rows n_trees depth fit_rows] (default 2,000,000 x 32, 64 trees of depth 12, fitted
on 200,000 rows): scikit-learn's RandomForestClassifier(max_depth=depth, n_jobs=-1) is fitted,
its trees are relabelled breadth first into the five flat arrays (float32 thresholds and class
fractions), and rf_predict_proba and forest_host_rf_predict_proba on them are timed beside
its predict_proba, all cores on both sides (give both the same threads through
DERUZO_CPU_THREADS and taskset). Prints each time, the ratio ours / peer and the load.
"""
import sys
import time

if __name__ == "__main__":
    from peer_report import peer_report, pick_blas_kernels
    pick_blas_kernels()

import numpy as np  # noqa: E402

import deruzo_randforest as rf  # noqa: E402
from knn_predict import best_of  # noqa: E402

D = 32


def numpy_walk(offsets, feature, threshold, left, leaves, x, k):
    out = np.zeros((len(x), k), np.float64)
    idx = np.arange(len(x))
    for t in range(len(offsets) - 1):
        g = np.full(len(x), offsets[t], np.int64)
        while True:
            inner = left[g] != -1
            if not inner.any():
                break
            go = x[idx, feature[g]] > threshold[g]
            g = np.where(inner, offsets[t] + left[g] + go, g)
        out += leaves.reshape(-1, k)[g]
    return out / (len(offsets) - 1)


def flat_from_sklearn(model):
    """The five flat arrays of a fitted scikit-learn forest: nodes relabelled breadth first, so
    that children follow their parent and the right child sits at left + 1."""
    offsets, feature, threshold, left, leaves = [0], [], [], [], []
    for est in model.estimators_:
        t = est.tree_
        order, new = [0], {0: 0}
        for old in order:
            if t.children_left[old] != -1:
                for c in (t.children_left[old], t.children_right[old]):
                    new[c] = len(order)
                    order.append(c)
        order = np.array(order)
        lc = t.children_left[order]
        feature.append(np.where(lc == -1, 0, t.feature[order]))
        # The largest float32 at or below the float64 threshold: float32 rows then go left exactly
        # where scikit-learn sends them.
        t32 = t.threshold[order].astype(np.float32)
        threshold.append(np.where(t32.astype(np.float64) > t.threshold[order], np.nextafter(t32, np.float32(-np.inf)), t32))
        left.append(np.array([new[c] if c != -1 else -1 for c in lc]))
        v = t.value[order][:, 0, :]
        leaves.append(v / v.sum(axis=1, keepdims=True))
        offsets.append(offsets[-1] + len(order))
    cat = np.concatenate
    return [np.array(offsets, np.int32), cat(feature).astype(np.int32), cat(threshold).astype(np.float32),
            cat(left).astype(np.int32), cat(leaves).astype(np.float32).reshape(-1)]


def sklearn_main(args):
    from sklearn.ensemble import RandomForestClassifier

    import deruzo_treeinfer as ti
    n_rows, n_trees, depth, fit_rows = (args + [2_000_000, 64, 12, 200_000][len(args):])
    rng = np.random.default_rng(3)
    xf = rng.standard_normal((fit_rows, D), dtype=np.float32)
    y = ((xf[:, 0] + 0.5 * xf[:, 1] * xf[:, 2] - 0.3 * xf[:, 3] + 0.3 * rng.standard_normal(fit_rows)) > 0).astype(int)
    model = RandomForestClassifier(n_estimators=n_trees, max_depth=depth, n_jobs=-1, random_state=0).fit(xf, y)
    arrays = flat_from_sklearn(model)
    trees, nodes, k = n_trees, len(arrays[1]), 2
    x = rng.standard_normal((n_rows, D), dtype=np.float32)
    out = np.empty((n_rows, k), np.float32)
    addrs = [a.ctypes.data for a in arrays]
    print(f"forest: {trees} trees of depth <= {depth}, {nodes} nodes (scikit-learn, fitted on {fit_rows} x {D}); "
          f"predicting {n_rows} x {D}")
    print(peer_report())
    ours, ours_ti, peer = [], [], []
    # Alternated, so a burst of other work on the host meets both sides, with a pause after
    # each call: scikit-learn's pool is still winding down when its call returns, and the call
    # next in line paid for that (0.23 s against 0.11 s for the same entry after a pause).
    def timed(f):
        t = best_of(f, 1)
        time.sleep(0.5)
        return t

    for _ in range(3):
        ours.append(timed(lambda: rf.rf_predict_proba(*addrs, x.ctypes.data, out.ctypes.data, [n_rows, D, trees, k])))
        ours_ti.append(timed(lambda: ti.forest_host_rf_predict_proba(addrs + [x.ctypes.data, out.ctypes.data],
                                                                     [n_rows, D, trees, k, nodes])))
        peer.append(timed(lambda: model.predict_proba(x)))
    ref = model.predict_proba(x)
    # The same leaves; the means differ in float32 against float64 sums.
    print(f"max |ours - scikit-learn| = {np.abs(out - ref).max():.2e}")
    med = lambda t: sorted(t)[len(t) // 2]  # noqa: E731
    t_rf, t_ti, t_peer = med(ours), med(ours_ti), med(peer)
    print(f"rf_predict_proba:              {t_rf:7.3f} s  {n_rows / t_rf / 1e6:7.2f} M rows/s  ours/peer {t_rf / t_peer:5.2f}")
    print(f"forest_host_rf_predict_proba:  {t_ti:7.3f} s  {n_rows / t_ti / 1e6:7.2f} M rows/s  ours/peer {t_ti / t_peer:5.2f}")
    print(f"scikit-learn predict_proba:    {t_peer:7.3f} s  {n_rows / t_peer / 1e6:7.2f} M rows/s  (median of 3)")
    print(peer_report().split("\n")[0])


def main():
    if sys.argv[1:2] == ["--sklearn"]:
        return sklearn_main([int(a) for a in sys.argv[2:]])
    args = [int(a) for a in sys.argv[1:]]
    fit_rows, n_trees, n_rows, numpy_rows = (args + [1_000_000, 256, 2_000_000, 0][len(args):])
    numpy_rows = numpy_rows or n_rows
    rng = np.random.default_rng(3)
    xf = rng.standard_normal((D, fit_rows), dtype=np.float32)
    y = ((xf[0] + 0.5 * xf[1] * xf[2] - 0.3 * xf[3] + 0.3 * rng.standard_normal(fit_rows)) > 0).astype(np.int32)
    p = [fit_rows, D, 2, n_trees, 12, -1, 1.0, 128, 1, 2, 0.0, 1, 1.0, 5, 8, 128]
    t0 = time.perf_counter()
    h, trees, nodes, k, _ = rf.rf_classifier_fit_export(xf.ctypes.data, y.ctypes.data, p, 0)
    t_fit = time.perf_counter() - t0
    arrays = [np.zeros(trees + 1, np.int32), np.zeros(nodes, np.int32), np.zeros(nodes, np.float32),
              np.zeros(nodes, np.int32), np.zeros(nodes * k, np.float32)]
    rf.forest_export(h, *[a.ctypes.data for a in arrays], [trees, nodes, k])
    rf.forest_export_release(h)
    del xf
    print(f"forest: {trees} trees, {nodes} nodes, fitted on {fit_rows} x {D} in {t_fit:.1f} s; predicting {n_rows} rows")

    x = rng.standard_normal((n_rows, D), dtype=np.float32)
    out = np.empty((n_rows, k), np.float32)
    addrs = [a.ctypes.data for a in arrays]
    t_flat = best_of(lambda: rf.rf_predict_proba(*addrs, x.ctypes.data, out.ctypes.data, [n_rows, D, trees, k]))
    flat = out.copy()
    g = rf.forest_prepare_gpu(*addrs, [D, trees, k])
    t_res = best_of(lambda: rf.forest_predict_resident_reuse_gpu(g, x.ctypes.data, out.ctypes.data, [n_rows, D, k]))
    rf.forest_release_gpu(g)
    xs = x[:numpy_rows]
    t0 = time.perf_counter()
    ref = numpy_walk(*arrays, xs, k)
    t_np = time.perf_counter() - t0
    assert np.abs(flat[:numpy_rows] - ref).max() < 1e-5 and np.abs(out[:numpy_rows] - ref).max() < 1e-5

    r_flat, r_res, r_np = n_rows / t_flat, n_rows / t_res, numpy_rows / t_np
    print(f"rf_predict_proba (flat):            {t_flat:7.3f} s  {r_flat / 1e6:7.3f} M rows/s  {r_flat / r_np:6.1f}x numpy")
    print(f"forest_predict_resident_reuse_gpu:  {t_res:7.3f} s  {r_res / 1e6:7.3f} M rows/s  {r_res / r_np:6.1f}x numpy")
    print(f"numpy walk ({numpy_rows} rows):         {t_np:7.3f} s  {r_np / 1e6:7.3f} M rows/s")


if __name__ == "__main__":
    main()
