"""Forest auxiliary outputs and exact sums: deruzo_treetools against numpy.

x_trees_forest_auxiliary on 100,000 x 32 float32 rows with 500 trees of depth up to 10, one
output: the mean prediction alone, then all three outputs (leaves, staged means, mean),
beside numpy (a vectorised walk per tree and level, cumulative sums over trees) in the same
run. Then x_trees_exact_sum of 2^26 float32 values beside numpy's float64 sum.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/forest_auxiliary.py [n_rows n_trees log2_n]
"""
import pathlib
import sys

import numpy as np

import deruzo_treetools as tt
from knn_predict import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from forest_reference import flush, random_forest  # noqa: E402


def numpy_outputs(forest, x):
    """Leaves, staged means (cumulative sums over trees, flushed like the kernel) and means."""
    leaves = np.stack([forest.leaf_index(x, t, True) for t in range(forest.n_trees)], axis=1)
    values = forest.leaves.reshape(-1)[leaves]
    acc = np.zeros(len(x), np.float32)
    staged = np.empty(values.shape, np.float32)
    for t in range(forest.n_trees):
        acc = flush(flush(values[:, t]) + acc)
        staged[:, t] = flush(acc / np.float32(t + 1))
    return leaves - forest.offsets[:-1], staged, staged[:, -1]


def main():
    args = [int(a) for a in sys.argv[1:]]
    n_rows, n_trees, log2_n = (args + [100_000, 500, 26][len(args):])
    d = 32
    rng = np.random.default_rng(6)
    forest = random_forest(rng, n_trees, d, 1, 10, split=0.85)
    x = rng.standard_normal((n_rows, d), dtype=np.float32)
    leaves = np.empty((n_rows, n_trees), np.int32)
    staged = np.empty((n_rows, n_trees), np.float32)
    pred = np.empty(n_rows, np.float32)
    params = [n_rows, d, n_trees, 1, 1]
    print(f"{n_rows} rows x {d}, {n_trees} trees ({forest.n_nodes} nodes)")
    t_pred = best_of(lambda: tt.x_trees_forest_auxiliary(forest.addrs(), x.ctypes.data, 0, 0, pred.ctypes.data,
                                                         params), reps=1)
    t_all = best_of(lambda: tt.x_trees_forest_auxiliary(forest.addrs(), x.ctypes.data, leaves.ctypes.data,
                                                        staged.ctypes.data, pred.ctypes.data, params), reps=1)
    t_np = best_of(lambda: numpy_outputs(forest, x), reps=1)
    rl, rs, rp = numpy_outputs(forest, x)
    assert np.array_equal(rl, leaves) and np.array_equal(rs, staged) and np.array_equal(rp, pred)
    print(f"prediction only   {t_pred:7.3f} s  {n_rows / t_pred / 1e6:6.3f} M rows/s")
    print(f"all three outputs {t_all:7.3f} s  {n_rows / t_all / 1e6:6.3f} M rows/s | numpy {t_np:7.3f} s "
          f"({t_np / t_all:.1f}x deruzo's time)")

    n = 1 << log2_n
    v = (rng.standard_normal(n) * 10.0 ** rng.integers(-8, 8, n)).astype(np.float32)
    out = np.zeros(1)
    flags = np.zeros(7, np.int32)
    t = best_of(lambda: tt.x_trees_exact_sum(v.ctypes.data, out.ctypes.data, flags.ctypes.data, [n, 0]))
    t_np = best_of(lambda: np.sum(v, dtype=np.float64))
    print(f"exact sum of {n} float32: {t * 1e3:8.1f} ms ({n / t / 1e9:.2f} G values/s) | numpy float64 sum "
          f"{t_np * 1e3:7.1f} ms | ratio {t / t_np:.1f}x numpy's time")


if __name__ == "__main__":
    main()
