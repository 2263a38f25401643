import numpy as np
import pytest

import deruzo_treetools as tt
from forest_reference import Forest, flush, random_forest
from testutil import refusal

FAIL = "forest auxiliary outputs require valid finite trees and input"


def a(x):
    return x.ctypes.data


def auxiliary(forest, x, flush_flag, want=(True, True, True), n_rows=None):
    n_rows = len(x) if n_rows is None else n_rows
    t, no = forest.n_trees, forest.num_outputs
    leaves = np.full((n_rows, t), -9, np.int32)
    staged = np.full((n_rows, t, no), -9, np.float32)
    pred = np.full((n_rows, no), -9, np.float32)
    outs = [a(o) if w else 0 for o, w in zip((leaves, staged, pred), want)]
    got = tt.x_trees_forest_auxiliary(forest.addrs(), a(x), *outs, [n_rows, forest.n_cols, t, no, flush_flag])
    assert got == n_rows
    return leaves, staged, pred


def reference(forest, x, flush_flag):
    no = forest.num_outputs
    leaves = forest.leaves.reshape(-1, no)
    acc = np.zeros((len(x), no), np.float32)
    staged = []
    local = []
    for t in range(forest.n_trees):
        g = forest.leaf_index(x, t, flush_flag != 0)
        local.append(g - forest.offsets[t])
        acc = flush(flush(leaves[g]) + flush(acc))
        staged.append(flush(acc / np.float32(t + 1)))
    staged = np.stack(staged, axis=1)
    return np.stack(local, axis=1), staged, staged[:, -1]


@pytest.mark.parametrize("flush_flag", [0, 1])
@pytest.mark.parametrize("num_outputs", [1, 3])
def test_outputs_match_a_float32_reference(flush_flag, num_outputs):
    rng = np.random.default_rng(num_outputs + 10 * flush_flag)
    forest = random_forest(rng, 23, 5, num_outputs, 6, grid=np.array([-1, 0, 0.5], np.float32))
    x = rng.choice(np.array([-1, 0, 0.5, 1e-42, -1e-42, 2], np.float32), (120, 5))
    x += (rng.random(x.shape) < 0.5) * rng.standard_normal(x.shape).astype(np.float32)
    x = x.astype(np.float32)
    leaves, staged, pred = auxiliary(forest, x, flush_flag)
    rl, rs, rp = reference(forest, x, flush_flag)
    np.testing.assert_array_equal(leaves, rl)
    np.testing.assert_array_equal(staged.view(np.uint32), rs.view(np.uint32))
    np.testing.assert_array_equal(pred.view(np.uint32), rp.view(np.uint32))
    np.testing.assert_array_equal(pred, staged[:, -1])


def test_examples_and_optional_outputs():
    f = Forest([0, 1, 2], [0, 0], [0, 0], [-1, -1], np.array([[1.0], [2.0]], np.float32), 1, 1)
    x = np.zeros((2, 1), np.float32)
    leaves, staged, pred = auxiliary(f, x, 0)
    assert staged[0, :, 0].tolist() == [1.0, 1.5] and pred[:, 0].tolist() == [1.5, 1.5] and (leaves == 0).all()
    leaves, staged, pred = auxiliary(f, x, 0, want=(False, True, False))
    assert (leaves == -9).all() and (pred == -9).all() and staged[1, 1, 0] == 1.5
    assert tt.x_trees_forest_auxiliary([0] * 5, 0, 0, 0, 0, [3, 1, 1, 1, 0]) == 3
    assert tt.x_trees_forest_auxiliary([0] * 5, 0, 0, 0, 0, [0, 1, 1, 1, 0]) == 0
    sub = Forest([0, 1], [0], [0], [-1], np.array([[1e-40]], np.float32), 1, 1)
    _, staged, _ = auxiliary(sub, x[:1], 0)
    assert staged.view(np.uint32)[0, 0, 0] == 0


@pytest.mark.parametrize("flush_flag,want", [(1, [1, 0]), (0, [0, 1])])
def test_subnormal_input_rule(flush_flag, want):
    f = Forest([0, 3], [0, -1, -1], [0, 0, 0], [1, -1, -1], np.array([[0, 0], [1, 0], [0, 1]], np.float32), 1, 2)
    _, _, pred = auxiliary(f, np.array([[1e-45]], np.float32), flush_flag)
    assert pred[0].tolist() == want


def test_nan_thresholds_follow_the_order_key():
    leaves = np.array([[0, 0], [1, 0], [0, 1]], np.float32)
    for bits, want in ((0x7FC00000, [1, 0]), (0xFFC00000, [0, 1])):
        thr = np.array([bits, 0, 0], np.uint32).view(np.float32)
        f = Forest([0, 3], [0, -1, -1], thr, [1, -1, -1], leaves, 1, 2)
        _, _, pred = auxiliary(f, np.array([[5.0]], np.float32), 0)
        assert pred[0].tolist() == want


def test_refusals_and_partial_writes():
    good = Forest([0, 3], [0, -1, -1], [0, 0, 0], [1, -1, -1], np.array([[1.0], [2.0], [3.0]], np.float32), 1, 1)
    x = np.array([[1.0], [np.nan]], np.float32)
    leaves, staged, pred = np.full((2, 1), -9, np.int32), np.full((2, 1, 1), -9, np.float32), np.full((2, 1), -9,
                                                                                                        np.float32)
    assert refusal(tt.x_trees_forest_auxiliary, good.addrs(), a(x), a(leaves), a(staged), a(pred),
                   [2, 1, 1, 1, 0]) == FAIL
    assert leaves[:, 0].tolist() == [0 + 2, -9] and staged[0, 0, 0] == 3.0 and pred[0, 0] == 3.0
    for bad in (Forest([0, 3], [0, -1, -1], [0, 0, 0], [0, -1, -1], np.zeros((3, 1), np.float32), 1, 1),
                Forest([0, 3], [0, -1, -1], [0, 0, 0], [2, -1, -1], np.zeros((3, 1), np.float32), 1, 1),
                Forest([0, 0], [0], [0], [-1], np.zeros((1, 1), np.float32), 1, 1)):
        assert refusal(tt.x_trees_forest_auxiliary, bad.addrs(), a(x), a(leaves), 0, 0, [1, 1, 1, 1, 0]) == FAIL
    big = Forest([0, 1, 2], [0, 0], [0, 0], [-1, -1], np.array([[3e38], [3e38]], np.float32), 1, 1)
    assert refusal(tt.x_trees_forest_auxiliary, big.addrs(), a(x), 0, 0, a(pred), [1, 1, 2, 1, 0]) == FAIL
    name = "x_trees_forest_auxiliary"
    z = good.addrs()
    assert refusal(tt.x_trees_forest_auxiliary, z[:4], 0, 0, 0, 0, [1, 1, 1, 1, 0]) == \
        "forest auxiliary requires five model addresses"
    assert refusal(tt.x_trees_forest_auxiliary, z, 0, 0, 0, 0, [-1, 1, 1, 1, 0]) == name + ": negative count"
    assert refusal(tt.x_trees_forest_auxiliary, z, 0, 0, 0, 0, [1, 0, 1, 1, 0]) == \
        "forest auxiliary requires positive dimensions"
    assert refusal(tt.x_trees_forest_auxiliary, z, 0, 0, 0, 0, [2**31, 1, 1, 1, 0]) == \
        "forest auxiliary dimensions exceed Int32"
    assert refusal(tt.x_trees_forest_auxiliary, z, 0, 0, 0, 0, [2**31 - 1, 2**31 - 1, 1, 1, 0]) == \
        "forest auxiliary requested buffers exceed addressable bytes"
    assert refusal(tt.x_trees_forest_auxiliary, z, 0, a(leaves), 0, 0, [1, 1, 1, 1, 0]) == \
        "deruzo: null float32 buffer address"
    assert refusal(tt.x_trees_forest_auxiliary, [0] + z[1:], a(x), a(leaves), 0, 0, [1, 1, 1, 1, 0]) == \
        "deruzo: null int32 buffer address"
    assert tt.x_trees_forest_auxiliary(z[:4] + [0], a(x), a(leaves), 0, 0, [1, 1, 1, 1, 0]) == 1


def walk_live(offsets, feature, threshold, left, row, t):
    """The documented walk of one row in tree t, reading the node arrays as they are now; None
    where a check fails."""
    start, size = int(offsets[t]), int(offsets[t + 1]) - int(offsets[t])
    if size <= 0:
        return None
    node = 0
    for steps in range(size + 1):
        l = int(left[start + node])
        if l == -1:
            return node
        f = int(feature[start + node])
        if l <= 0 or f < 0 or f >= len(row) or l >= size - 1 or steps == size:
            return None
        node = l + 1 if threshold[start + node] < row[f] else l
    return None


@pytest.mark.parametrize("over", ["left", "feature"])
@pytest.mark.parametrize("at", [0, 4, 8])
def test_leaves_over_the_checked_node_arrays_walk_by_the_values_checked(over, at):
    """The leaves laid over the child links or the split columns: each walk reads a node's
    values once, checks them and uses them, so later rows walk by what earlier rows stored
    there (the walk's order), or the call refuses; it never leaves the tree."""
    n_rows, n_trees = 6, 2
    offsets = np.array([0, 3, 6], np.int32)
    arrays = {"feature": np.array([1, -1, -1, 0, -1, -1], np.int32),
              "left": np.array([1, -1, -1, 1, -1, -1], np.int32)}
    threshold = np.zeros(6, np.float32)
    leaf_values = np.arange(6, dtype=np.float32)
    x = np.array([[1, -1], [-1, 1], [1, 1], [-1, -1], [1, -1], [-1, 1]], np.float32)
    back = np.zeros(at // 4 + n_rows * n_trees + 8, np.int32)
    under = back[:6]
    under[:] = arrays[over]
    leaves = back[at // 4:at // 4 + n_rows * n_trees]
    views = dict(arrays, **{over: under})
    # The documented order, row by row, tree by tree, on the same memory.
    sim = back.copy()
    s_views = dict(arrays, **{over: sim[:6]})
    s_leaves = sim[at // 4:at // 4 + n_rows * n_trees]
    refused = False
    for r in range(n_rows):
        for t in range(n_trees):
            leaf = walk_live(offsets, s_views["feature"], threshold, s_views["left"], x[r], t)
            if leaf is None:
                refused = True
                break
            s_leaves[r * n_trees + t] = leaf
        if refused:
            break
    model = [a(offsets), a(views["feature"]), a(threshold), a(views["left"]), a(leaf_values)]
    call = (model, a(x), a(leaves), 0, 0, [n_rows, 2, n_trees, 1, 0])
    if refused:
        assert refusal(tt.x_trees_forest_auxiliary, *call) == FAIL
    else:
        assert tt.x_trees_forest_auxiliary(*call) == n_rows
    assert back.tolist() == sim.tolist()
