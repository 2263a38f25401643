"""Random-forest prediction: deruzo_treeinfer flat and resident paths against a numpy walk.

A forest of 300 trees of depth up to 12 (2 classes) over 4,000,000 x 32 float32 rows, all
cores: forest_host_rf_predict_proba (flat arrays, checked and turned into records on every
call) and forest_host_groves_predict (validated once by forest_host_groves_prepare). numpy:
one walk per tree and level with fancy indexing over all rows, on a slice of the rows.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/forest_predict.py [n_rows n_trees depth numpy_rows]
"""
import pathlib
import sys

import numpy as np

import deruzo_treeinfer as ti
from knn_predict import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from forest_reference import flat_predict, random_forest  # noqa: E402


def main():
    args = [int(a) for a in sys.argv[1:]]
    n_rows, n_trees, depth, numpy_rows = (args + [4_000_000, 300, 12, 50_000][len(args):])
    d = 32
    rng = np.random.default_rng(3)
    forest = random_forest(rng, n_trees, d, 2, depth, split=0.9)
    x = rng.standard_normal((n_rows, d), dtype=np.float32)
    out = np.empty((n_rows, 2), np.float32)
    print(f"forest: {n_trees} trees, {forest.n_nodes} nodes, depth <= {depth}; rows {n_rows} x {d}")

    addrs = forest.addrs() + [x.ctypes.data, out.ctypes.data]
    params = [n_rows, d, n_trees, 2, forest.n_nodes]
    t_flat = best_of(lambda: ti.forest_host_rf_predict_proba(addrs, params))
    flat = out.copy()

    handle = ti.forest_host_groves_prepare(forest.addrs(), [n_trees, d, 2, forest.n_nodes], 0)
    t_res = best_of(lambda: ti.forest_host_groves_predict(handle, x.ctypes.data, out.ctypes.data, [n_rows, d, 2], 0))
    ti.forest_host_groves_release(handle, 0)

    xs = x[:numpy_rows]
    t_np = best_of(lambda: flat_predict(forest, xs, 0), reps=1)
    ref = flat_predict(forest, xs, 0)
    assert np.array_equal(ref, flat[:numpy_rows]), "flat prediction differs from the numpy walk"
    np.testing.assert_allclose(out[:numpy_rows], ref, atol=1e-5)

    rate = lambda rows, t: rows / t  # noqa: E731
    r_flat, r_res, r_np = rate(n_rows, t_flat), rate(n_rows, t_res), rate(numpy_rows, t_np)
    print(f"flat     forest_host_rf_predict_proba: {t_flat:8.3f} s  {r_flat / 1e6:8.2f} M rows/s  "
          f"{r_flat / r_np:7.1f}x numpy")
    print(f"resident forest_host_groves_predict:   {t_res:8.3f} s  {r_res / 1e6:8.2f} M rows/s  "
          f"{r_res / r_np:7.1f}x numpy")
    print(f"numpy walk ({numpy_rows} rows):           {t_np:8.3f} s  {r_np / 1e6:8.2f} M rows/s")


if __name__ == "__main__":
    main()
