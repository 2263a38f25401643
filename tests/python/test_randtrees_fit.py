"""deruzo_randtrees fits: trees checked by routing the training rows through them, the exact
root split against a plain re-implementation, shards, layouts and worker counts."""
import numpy as np
import pytest

import deruzo_randtrees as et
from et_support import (bootstrap_first_draws, col_major, data, flat, params, root_split_gini, route,
                        worker_counts)


def fit(kind, x, y, p, rowmajor=False):
    name = ("et_classifier_fit" if kind == "c" else "et_regressor_fit") + ("_rowmajor" if rowmajor else "")
    xa = x if rowmajor else col_major(x)
    return getattr(et, name)(xa.ctypes.data, y.ctypes.data, p)


def tree_depths(forest):
    offsets, _, _, left, _ = flat(forest)
    depths = []
    for t in range(len(offsets) - 1):
        level, deepest = [0], 0
        while level:
            inner = [i for i in level if left[offsets[t] + i] != -1]
            if inner:
                deepest += 1
            level = [left[offsets[t] + i] + s for i in inner for s in (0, 1)]
        depths.append(deepest)
    return depths


def check_forest(forest, x, y, num_outputs, classification, min_samples_leaf=1):
    """Every split lies in [min, max) of its node's rows and leaves them both sides at least
    min_samples_leaf; every leaf holds the fractions or the mean of the rows that reach it."""
    arrays = flat(forest)
    offsets, feature, threshold, left, leaves = arrays
    lv = leaves.reshape(-1, num_outputs)
    n_rows = x.shape[0]
    for t in range(len(offsets) - 1):
        stack = [(0, np.arange(n_rows))]
        while stack:
            i, rows = stack.pop()
            g = offsets[t] + i
            assert len(rows) >= min_samples_leaf
            if left[g] == -1:
                if classification:
                    want = np.bincount(y[rows].astype(int), minlength=num_outputs) / len(rows)
                else:
                    want = np.array([y[rows].astype(np.float64).mean()])
                np.testing.assert_allclose(lv[g], want, rtol=2e-6, atol=2e-6 * max(1.0, np.abs(want).max()))
                continue
            v = x[rows, feature[g]]
            assert v.min() <= threshold[g] < v.max()
            assert (lv[g] == 0).all()
            go_left = v <= threshold[g]
            stack += [(left[g], rows[go_left]), (left[g] + 1, rows[~go_left])]


CASES = [
    ("gini", "c", dict(criterion=0)),
    ("entropy", "c", dict(criterion=1, max_features=-2)),
    ("gini-best-first", "c", dict(max_leaf_nodes=7, min_samples_leaf=3)),
    ("gini-depth-2", "c", dict(max_depth=2, max_features=0, max_features_fraction=0.5)),
    ("mse", "r", dict(criterion=2)),
    ("mse-best-first", "r", dict(max_leaf_nodes=5)),
    ("poisson", "r", dict(criterion=4, max_features=2)),
    ("gamma", "r", dict(criterion=5, min_samples_split=9)),
    ("inverse-gaussian", "r", dict(criterion=6, min_impurity_decrease=0.5)),
]


@pytest.mark.parametrize("name,kind,kw", CASES, ids=[c[0] for c in CASES])
def test_trees_route_the_training_rows(name, kind, kw):
    n, d = 300, 5
    x, y = data(n, d, 3 if kind == "c" else 0, seed=len(name))
    if kind == "r" and kw.get("criterion", 2) != 2:
        y = (np.abs(y) + 0.5).astype(np.float32)
    forest = fit(kind, x, y, params(n, d, 3 if kind == "c" else 0, **kw))
    check_forest(forest, x, y, 3 if kind == "c" else 1, kind == "c", kw.get("min_samples_leaf", 1))
    n_leaves = np.diff(forest[0]) // 2 + 1
    if "max_leaf_nodes" in kw:
        assert (n_leaves <= kw["max_leaf_nodes"]).all()
    if kw.get("max_depth") == 2:
        assert (n_leaves <= 4).all() and forest[5][2] == 1


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 2**40 + 5])
@pytest.mark.parametrize("tree_offset", [0, 17])
def test_root_split_equals_plain_reimplementation(seed, tree_offset):
    rng = np.random.default_rng(seed % 1000)
    x = rng.integers(-4, 5, size=(8, 2)).astype(np.float32) * np.float32(0.37)
    y = np.array([0, 1, 1, 0, 1, 0, 0, 1], np.float32)
    p = params(8, 2, 2, n_estimators=1, max_features=-3, seed=seed, max_depth=1)
    xc = col_major(x)
    forest = et.et_classifier_fit_shard(xc.ctypes.data, y.ctypes.data, p, tree_offset)
    want = root_split_gini(x, y, seed, tree_offset, 2)
    if want is None:
        assert forest[3][0] == -1
        return
    col, thr, n_left = want
    assert (forest[1][0], np.float32(forest[2][0]).tobytes()) == (col, np.float32(thr).tobytes())
    assert forest[3][0] == 1
    left_rows = int((x[:, col] <= np.float32(thr)).sum())
    assert left_rows == n_left


def test_meta_lists_the_plan():
    x, y = data(1000, 15, 2, seed=3)
    forest = fit("c", x, y, params(1000, 15, 2, n_estimators=3))
    assert forest[5][:2] == [3, 2] and forest[5][3:] == [26, 3, 0]
    assert forest[5][2] == int(max(tree_depths(forest)) >= 26)
    capped = fit("c", x, y, params(1000, 15, 2, n_estimators=3, max_depth=max(tree_depths(forest))))
    assert capped[5][2] == 1
    forest = fit("r", x, y, params(1000, 15, 0, n_estimators=2, max_depth=1, bootstrap=1, max_samples=800, max_features=-3))
    assert forest[5] == [2, 1, 1, 1, 15, 800]
    single = fit("c", x, y, params(1000, 15, 2, n_estimators=2, max_depth=0))
    assert single[:4] == [[0, 1, 2], [0, 0], [0.0, 0.0], [-1, -1]]
    frac = float(np.float32(np.float32((y == 1).sum()) / np.float32(1000)))
    assert single[4][1] == frac and single[5][2:4] == [1, 0]


def test_regressor_leaf_is_the_mean_of_the_drawn_labels():
    x = np.ones((3, 2), np.float32)
    y = np.array([1e6, 0, 0], np.float32)
    forest = fit("r", x, y, params(3, 2, 0, n_estimators=3, bootstrap=1, max_samples=30, seed=9))
    for t in range(3):
        drawn = bootstrap_first_draws(9, t, 3, 30)
        mean = float(np.mean(y.astype(np.float64)[drawn]))
        assert forest[1][t] == 0 and forest[3][t] == -1
        assert forest[4][t] == pytest.approx(mean, rel=1e-7)
    assert forest[5][5] == 30


def test_class_ids_truncate_toward_zero():
    x, _ = data(40, 2, 3, seed=5)
    y = np.tile(np.array([0.0, 1.99, 2.0, -0.7], np.float32), 10)
    forest = fit("c", x, y, params(40, 2, 3, n_estimators=1, max_depth=0))
    np.testing.assert_array_equal(np.array(forest[4], np.float32), np.float32([20, 10, 10]) / np.float32(40))


def test_shards_join_into_one_forest():
    x, y = data(400, 6, 4, seed=2)
    p = params(400, 6, 4, n_estimators=6, bootstrap=1, seed=123)
    whole = fit("c", x, y, p)
    ph = params(400, 6, 4, n_estimators=3, bootstrap=1, seed=123)
    xc = col_major(x)
    a = et.et_classifier_fit_shard(xc.ctypes.data, y.ctypes.data, ph, 0)
    b = et.et_classifier_fit_shard(xc.ctypes.data, y.ctypes.data, ph, 3)
    joined_offsets = a[0] + [v + a[0][-1] for v in b[0][1:]]
    assert whole[0] == joined_offsets
    for i in (1, 2, 3, 4):
        assert whole[i] == a[i] + b[i]
    _, yr = data(400, 6, 0, seed=2)
    rp = params(400, 6, 0, n_estimators=4, seed=5)
    rw = fit("r", x, yr, rp)
    ra = et.et_regressor_fit_shard(xc.ctypes.data, yr.ctypes.data, params(400, 6, 0, n_estimators=1, seed=5), 0)
    rb = et.et_regressor_fit_shard(xc.ctypes.data, yr.ctypes.data, params(400, 6, 0, n_estimators=3, seed=5), 1)
    assert rw[1] == ra[1] + rb[1] and rw[2] == ra[2] + rb[2] and rw[4] == ra[4] + rb[4]


@pytest.mark.parametrize("kind", ["c", "r"])
def test_row_major_equals_column_major(kind):
    x, y = data(250, 7, 3 if kind == "c" else 0, seed=8)
    p = params(250, 7, 3 if kind == "c" else 0, n_estimators=3, bootstrap=1)
    assert fit(kind, x, y, p) == fit(kind, x, y, p, rowmajor=True)


WORKER_FITS = [
    ("c", dict(n_estimators=7, bootstrap=1)),
    ("c", dict(n_estimators=1, criterion=1)),
    ("c", dict(n_estimators=2, max_leaf_nodes=30)),
    ("r", dict(n_estimators=1)),
    ("r", dict(n_estimators=5, criterion=4, bootstrap=1, max_samples=3000)),
]


@pytest.mark.parametrize("kind,kw", WORKER_FITS)
def test_same_bits_for_every_worker_count(kind, kw, monkeypatch):
    # Enough rows that the nodes of the first levels are searched in parallel tasks too.
    n = 12000
    x, y = data(n, 9, 3 if kind == "c" else 0, seed=4)
    if kind == "r":
        y = (np.abs(y) + 0.1).astype(np.float32)
    p = params(n, 9, 3 if kind == "c" else 0, **kw)
    seen = [fit(kind, x, y, p) for _ in worker_counts(monkeypatch)]
    assert seen[0] == seen[1] == seen[2]


@pytest.mark.parametrize("kind", ["c", "r"])
def test_large_nodes_same_bits_for_every_worker_count(kind, monkeypatch):
    # The first levels hold nodes large enough that their own rows are split over workers.
    n = 40000
    x, y = data(n, 6, 2 if kind == "c" else 0, seed=9)
    p = params(n, 6, 2 if kind == "c" else 0, n_estimators=2, max_depth=12)
    seen = [fit(kind, x, y, p) for _ in worker_counts(monkeypatch)]
    assert seen[0] == seen[1] == seen[2]
    if kind == "c":  # (regression leaves of many rows carry the float32 rounding of sum / rows)
        check_forest(seen[0], x, y, 2, True)


def test_nan_columns_and_constant_columns_are_not_split_on():
    x, y = data(200, 3, 2, seed=6)
    x[:, 1] = 2.5
    x[7, 2] = np.nan
    forest = fit("c", x, y, params(200, 3, 2, n_estimators=4, max_features=-3))
    offsets, feature, _, left, _ = flat(forest)
    assert 1 not in set(feature[left != -1])
    # No node that row 7 reaches tests the column where row 7 is NaN.
    for t in range(4):
        g = offsets[t]
        while left[g] != -1:
            assert feature[g] == 0
            g = offsets[t] + left[g] + (0 if x[7, 0] <= forest[2][g] else 1)
    # The rescue: the one sampled column is constant, so the node splits on the one usable column.
    x[:, 2] = 1.0
    forest = fit("c", x, y, params(200, 3, 2, n_estimators=4, max_features=1))
    assert np.array(forest[3])[0] != -1 and forest[1][0] == 0
