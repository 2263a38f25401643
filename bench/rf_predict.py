"""Random-forest prediction: deruzo_randforest flat and resident paths against a numpy walk.

A forest of 256 trees of depth 12 (2 classes, 128 bins, bootstrap) is fitted with
rf_classifier_fit_export on 1,000,000 x 32 float32 rows and exported; then 2,000,000 rows
are predicted on all cores by rf_predict_proba (flat arrays, checked on every call) and by
forest_predict_resident_reuse_gpu (validated once by forest_prepare_gpu). numpy: one
vectorised walk per tree with fancy-indexed level steps over all rows (or numpy_rows of
them), timed in the same run. Prints rows per second of each and the ratios.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/rf_predict.py [fit_rows n_trees rows numpy_rows]
"""
import sys
import time

import numpy as np

import deruzo_randforest as rf
from knn_predict import best_of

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


def main():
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
