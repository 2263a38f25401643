import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_base as db
import deruzo_treeinfer as ti
from forest_reference import Forest, flat_predict, flush, random_forest, resident_predict
from testutil import laid_over, refusal, results_per_worker_count

NULL_F32 = "deruzo: null float32 buffer address"
NULL_I32 = "deruzo: null int32 buffer address"
SENTINEL = np.float32(-12345.5)
FLAT = {0: "forest_host_rf_predict_proba", 1: "forest_host_et_predict"}

TABLE = [
    ("forest_host_numeric_mode", 0), ("forest_host_vendor", 0), ("forest_host_column", 0),
    ("forest_host_sabotage", 0), ("forest_host_rf_predict_proba", 2), ("forest_host_rf_predict_reg", 2),
    ("forest_host_et_predict", 2), ("forest_host_groves_sabotage", 0), ("forest_host_groves_prepare", 3),
    ("forest_host_groves_predict", 5), ("forest_host_groves_release", 2), ("forest_host_gbdt_predict", 3),
    ("forest_host_gbdt_sigmoid", 3), ("forest_host_gbdt_sigmoid_pair", 3), ("forest_host_gbdt_expand_ctr", 2),
    ("forest_host_gbdt_ctr_sabotage", 0), ("all_finite_f32", 2), ("all_finite_f64", 2), ("cast_f64_to_f32", 3),
    ("argmax_rows_f32", 4), ("argmax_rows_f64", 4), ("gather_i64", 5), ("gather_f64", 5),
]
FOREST_NAMES = {n for n, _ in TABLE if not n.startswith("forest_host_gbdt_")} | {"forest_host_gbdt_ctr_sabotage"}


def addr(a):
    return a.ctypes.data


def flat_call(family, forest, x, out, name=None, n_rows=None, **over):
    name = name or FLAT[family]
    p = dict(n_rows=len(x) if n_rows is None else n_rows, n_cols=forest.n_cols, n_trees=forest.n_trees,
             num_outputs=forest.num_outputs, n_nodes=forest.n_nodes)
    p.update(over)
    params = [p["n_rows"], p["n_cols"], p["n_trees"], p["num_outputs"], p["n_nodes"]]
    return getattr(ti, name)(forest.addrs() + [addr(x), addr(out)], params)


def prepare(forest, family, **over):
    p = dict(n_trees=forest.n_trees, n_cols=forest.n_cols, num_outputs=forest.num_outputs, n_nodes=forest.n_nodes)
    p.update(over)
    return ti.forest_host_groves_prepare(forest.addrs(), [p["n_trees"], p["n_cols"], p["num_outputs"],
                                                          p["n_nodes"]], family)


def grove_predict(handle, x, out, family, n_cols=None, num_outputs=None):
    n_cols = x.shape[1] if n_cols is None else n_cols
    num_outputs = out.shape[1] if num_outputs is None else num_outputs
    return ti.forest_host_groves_predict(handle, addr(x), addr(out), [len(x), n_cols, num_outputs], family)


def stump(n_cols=2, num_outputs=2, threshold=0.5, column=0):
    """One split: the left leaf votes class 0, the right leaf class 1."""
    leaves = np.zeros((3, num_outputs), np.float32)
    leaves[1, 0] = 1
    leaves[2, num_outputs - 1] = 1
    return Forest([0, 3], [column, -1, -1], [threshold, 0, 0], [1, -1, -1], leaves, n_cols, num_outputs)


# ---- module entry ----------------------------------------------------------------------------

def test_registered_names_in_table_order():
    names = [n for n in ti.__dict__ if not n.startswith("__")]
    assert names == [n for n, _ in TABLE if n in names]
    assert FOREST_NAMES <= set(names)
    assert names.index("gather_i64") < names.index("gather_f64")
    assert all(getattr(ti, n).__doc__ == " " for n in names)


@pytest.mark.parametrize("name,want", [("forest_host_numeric_mode", 1), ("forest_host_vendor", "cpu"),
                                       ("forest_host_column", "cpu"), ("forest_host_sabotage", False),
                                       ("forest_host_groves_sabotage", False),
                                       ("forest_host_gbdt_ctr_sabotage", False)])
def test_probes(name, want):
    got = getattr(ti, name)()
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("name,nargs", [(n, a) for n, a in TABLE if n in FOREST_NAMES])
def test_arity(name, nargs):
    assert refusal(getattr(ti, name), *([0] * (nargs + 1))) == (
        f"TypeError: <dizu function>() takes {nargs} positional argument{'s' if nargs != 1 else ''} "
        f"but {nargs + 1} were given")
    if nargs:
        assert refusal(getattr(ti, name)).startswith("TypeError: <dizu function>() missing ")


@pytest.mark.parametrize("value,message", [
    (True, "forest host: integers expected, not booleans"),
    (False, "forest host: integers expected, not booleans"),
    (np.bool_(True), "forest host: integers expected, not booleans"),
    (2.0, "'float' object cannot be interpreted as an integer"),
    ("1", "'str' object cannot be interpreted as an integer"),
])
def test_index_refuses_non_integers(value, message):
    assert refusal(ti.forest_host_groves_release, 1, value) == message
    assert refusal(ti.forest_host_groves_release, value, 0) == message
    f, x, out = stump(), np.zeros((1, 2), np.float32), np.zeros((1, 2), np.float32)
    assert refusal(ti.forest_host_et_predict, f.addrs() + [addr(x), addr(out)], [1, 2, 1, 2, value]) == message


def test_index_accepts_numpy_integers():
    f = stump()
    x = np.array([[0.2, 0], [0.9, 0]], np.float32)
    out = np.zeros((2, 2), np.float32)
    params = [np.int64(2), np.int32(2), np.int64(1), np.int64(2), np.int64(3)]
    assert ti.forest_host_et_predict([np.int64(a) for a in f.addrs()] + [addr(x), addr(out)], params) == 2
    assert out.tolist() == [[1, 0], [0, 1]]


@pytest.mark.parametrize("family", [2, -1])
def test_family_codes(family):
    f = stump()
    x, out = np.zeros((1, 2), np.float32), np.zeros((1, 2), np.float32)
    tail = ": family must be 0 (RandomForest) or 1 (ExtraTrees)"
    assert refusal(prepare, f, family) == "forest_host_groves_prepare" + tail
    assert refusal(grove_predict, 1, x, out, family) == "forest_host_groves_predict" + tail
    assert refusal(ti.forest_host_groves_release, 1, family) == "forest_host_groves_release" + tail


# ---- the typed helpers answer as in deruzo_base ---------------------------------------------

def _helper_cases():
    f32 = np.array([1, 2, np.inf], np.float32)
    f64 = np.array([[1, 3, 3], [np.nan, 0, -1]], np.float64)
    m32 = f64.astype(np.float32)
    codes = np.array([2, 0, 1], np.int64)
    bad = np.array([0, -1], np.int64)
    ti64 = np.array([10, 20, 30], np.int64)
    tf64 = np.array([0.5, 1.5, 2.5])
    return [
        ("all_finite_f32", lambda: (addr(f32), 2), None),
        ("all_finite_f32", lambda: (addr(f32), 3), None),
        ("all_finite_f32", lambda: (0, 3), None),
        ("all_finite_f32", lambda: (addr(f32), -1), None),
        ("all_finite_f64", lambda: (addr(f64), 6), None),
        ("all_finite_f64", lambda: (addr(f64), True), None),
        ("cast_f64_to_f32", lambda: (addr(f64), "out", 6), np.float32),
        ("cast_f64_to_f32", lambda: (0, 0, 0), None),
        ("cast_f64_to_f32", lambda: (addr(f64), 0, 6), None),
        ("argmax_rows_f32", lambda: (addr(m32), 2, 3, "out"), np.int64),
        ("argmax_rows_f64", lambda: (addr(f64), 2, 3, "out"), np.int64),
        ("argmax_rows_f64", lambda: (addr(f64), 2, 0, "out"), np.int64),
        ("argmax_rows_f64", lambda: (addr(f64), 2, 3, 0), None),
        ("gather_i64", lambda: (addr(ti64), 3, addr(codes), 3, "out"), np.int64),
        ("gather_f64", lambda: (addr(tf64), 3, addr(codes), 3, "out"), np.float64),
        ("gather_f64", lambda: (addr(tf64), 3, addr(bad), 2, "out"), np.float64),
        ("gather_i64", lambda: (addr(ti64), 0, addr(codes), 3, "out"), np.int64),
    ]


@pytest.mark.parametrize("name,make,out_type", _helper_cases())
def test_typed_helpers_match_the_base_module(name, make, out_type):
    results = []
    for module in (db, ti):
        out = np.full(6, 7, out_type) if out_type else None
        args = tuple(addr(out) if a == "out" else a for a in make())
        try:
            got = ("ok", getattr(module, name)(*args))
        except Exception as e:  # noqa: BLE001 - the message is the answer
            assert type(e) is Exception
            got = ("refused", str(e))
        results.append((got, None if out is None else out.tobytes()))
    assert results[0] == results[1]


# ---- malformed forests ---------------------------------------------------------------------

def _leaf_values(n, k=2):
    return np.full((n, k), 0.5, np.float32)


# (id, forest, flat message or None when the flat walk accepts it, resident message, entry message?)
def _malformed():
    ok_leaf = Forest([0, 1], [-7], [0], [-1], _leaf_values(1), 2, 2)
    span = Forest([0, 3, 3, 5], [0, -1, -1, 0, -1], [0] * 5, [1, -1, -1, -1, -1], _leaf_values(5), 2, 2)
    own = Forest([0, 3], [0, -1, -1], [0] * 3, [0, -1, -1], _leaf_values(3), 2, 2)
    zero = Forest([0, 5], [0, 0, -1, -1, -1], [0] * 5, [1, 0, -1, -1, -1], _leaf_values(5), 2, 2)
    last = Forest([0, 3], [0, -1, -1], [0] * 3, [2, -1, -1], _leaf_values(3), 2, 2)
    column = Forest([0, 3], [2, -1, -1], [0] * 3, [1, -1, -1], _leaf_values(3), 2, 2)
    # Nodes 1 and 2 both point at the pair 3, 4.
    shared =  Forest([0, 6], [0, 0, 1, -1, -1, -1], [0] * 6, [1, 3, 3, -1, -1, -1], _leaf_values(6), 2, 2)
    unreach = Forest([0, 5], [0, -1, -1, -1, -1], [0] * 5, [1, -1, -1, -1, -1], _leaf_values(5), 2, 2)
    nan_thr = Forest([0, 3], [0, -1, -1], [np.nan, 0, 0], [1, -1, -1], _leaf_values(3), 2, 2)
    inf_leaf = Forest([0, 1], [0], [0], [-1], np.array([[np.inf, 0]], np.float32), 2, 2)
    return [
        ("single leaf", ok_leaf, None, None),
        ("span [3, 3)", span,
         "forest host: tree_offsets are not a prefix scan inside the node arrays (tree 1 spans [3, 3) of 5 nodes)",
         "forest inference offsets must be strictly increasing"),
        ("left child is itself", own, "forest host: node 0 has left child 0 in a tree of 3 nodes",
         "forest inference requires acyclic trees without shared children"),
        ("left child is the root", zero, "forest host: node 1 has left child 0 in a tree of 5 nodes",
         "forest inference requires acyclic trees without shared children"),
        ("left child is size - 1", last, "forest host: node 0 has left child 2 in a tree of 3 nodes",
         "forest inference feature/child index out of bounds"),
        ("column n_cols", column, "forest host: node 0 tests column 2 of 2",
         "forest inference feature/child index out of bounds"),
        ("shared child", shared, None, "forest inference requires acyclic trees without shared children"),
        ("unreachable node", unreach, None, "forest inference tree contains unreachable nodes"),
        ("NaN threshold", nan_thr, None, "forest inference prototype requires finite Float32 values"),
        ("infinite leaf", inf_leaf, None, "forest inference prototype requires finite Float32 values"),
    ]


@pytest.mark.parametrize("case", _malformed(), ids=lambda c: c[0])
@pytest.mark.parametrize("family", [0, 1])
def test_malformed_forests(case, family):
    _, forest, flat_message, resident_message = case
    x = np.array([[0.25, -1.0], [3.0, 0.0]], np.float32)
    out = np.full((2, forest.num_outputs), SENTINEL, np.float32)
    if flat_message is None:
        assert flat_call(family, forest, x, out) == 2
        np.testing.assert_array_equal(out, flat_predict(forest, x, family))
    else:
        assert refusal(flat_call, family, forest, x, out) == flat_message
        assert (out == SENTINEL).all()
    if resident_message is None:
        h = prepare(forest, family)
        ti.forest_host_groves_release(h, family)
    else:
        assert refusal(prepare, forest, family) == resident_message


def _entry_cases():
    # (id, overrides, message tail); the stump has 1 tree of 3 nodes, 2 columns, 2 outputs.
    return [
        ("n_rows 0", dict(n_rows=0), ": n_rows must be in [1, 2^30]"),
        ("n_rows 2^30 + 1", dict(n_rows=2**30 + 1), ": n_rows must be in [1, 2^30]"),
        ("n_cols 0", dict(n_cols=0), ": n_cols must be in [1, 2^30]"),
        ("n_cols 2^30 + 1", dict(n_cols=2**30 + 1), ": n_cols must be in [1, 2^30]"),
        ("n_trees 0", dict(n_trees=0), ": n_trees must be in [1, 2^31 - 2]"),
        ("n_trees 2^31 - 1", dict(n_trees=2**31 - 1), ": n_trees must be in [1, 2^31 - 2]"),
        ("n_nodes 0", dict(n_nodes=0),
         ": num_outputs and n_nodes must be positive and n_nodes * num_outputs must fit int32"),
        ("3 x 715827883", dict(num_outputs=3, n_nodes=715827883),
         ": num_outputs and n_nodes must be positive and n_nodes * num_outputs must fit int32"),
        ("3 x 715827882", dict(num_outputs=3, n_nodes=715827882, n_trees=1),
         ": tree_offsets must start at 0 and end at n_nodes"),
        ("fewer nodes than trees", dict(n_trees=4), ": fewer nodes than trees"),
        ("offsets end", dict(n_nodes=2), ": tree_offsets must start at 0 and end at n_nodes"),
    ]


@pytest.mark.parametrize("case", _entry_cases(), ids=lambda c: c[0])
@pytest.mark.parametrize("name", ["forest_host_rf_predict_proba", "forest_host_et_predict",
                                  "forest_host_groves_prepare"])
def test_entry_checks(case, name):
    _, over, tail = case
    f = stump()
    x = np.zeros((1, 2), np.float32)
    out = np.full((1, 2), SENTINEL, np.float32)
    if name == "forest_host_groves_prepare":
        if "n_rows" in over:
            return
        got = refusal(lambda: prepare(f, 0, **over))
    else:
        got = refusal(lambda: flat_call(0, f, x, out, name=name, **over))
    assert got == name + tail
    assert (out == SENTINEL).all()


@pytest.mark.parametrize("slot,message", [(0, NULL_I32), (1, NULL_I32), (2, NULL_F32), (3, NULL_I32),
                                          (4, NULL_F32), (5, NULL_F32), (6, NULL_F32)])
def test_null_addresses(slot, message):
    f = stump()
    x = np.zeros((1, 2), np.float32)
    out = np.full((1, 2), SENTINEL, np.float32)
    addrs = f.addrs() + [addr(x), addr(out)]
    addrs[slot] = 0
    assert refusal(ti.forest_host_et_predict, addrs, [1, 2, 1, 2, 3]) == message
    assert (out == SENTINEL).all()
    if slot < 5:
        assert refusal(ti.forest_host_groves_prepare, addrs[:5], [1, 2, 2, 3], 0) == message


def test_flat_argument_order():
    f = stump()
    x = np.zeros((1, 2), np.float32)
    out = np.zeros((1, 2), np.float32)
    good = f.addrs() + [addr(x), addr(out)]
    assert refusal(ti.forest_host_rf_predict_proba, good[:6], [1, 2, 1, 1, 3]) == \
        "forest_host_rf_predict_proba: num_outputs must be >= 2"
    assert refusal(ti.forest_host_rf_predict_reg, good[:6], [1, 2, 1, 2, 3]) == \
        "forest_host_rf_predict_reg: num_outputs must be 1"
    assert refusal(ti.forest_host_rf_predict_proba, good[:6], [1, 2, 1, 2, 3]) == \
        "forest_host_rf_predict_proba: expected 7 addresses and 5 params"
    assert refusal(ti.forest_host_et_predict, good, [1, 2, 1, 2]) == \
        "forest_host_et_predict: expected 7 addresses and 5 params"
    assert refusal(ti.forest_host_rf_predict_proba, good, [1, 2]) == "list index out of range"
    assert refusal(ti.forest_host_et_predict, 5, [1, 2, 1, 2, 3]) == "object of type 'int' has no len()"
    assert refusal(ti.forest_host_groves_prepare, good, [1, 2, 2, 3], 0) == \
        "forest_host_groves_prepare: expected 5 addresses and 4 params"
    assert refusal(ti.forest_host_groves_predict, 1, addr(x), addr(out), [1, 2], 0) == \
        "forest_host_groves_predict: expected 3 params [n_rows, n_cols, num_outputs]"


# ---- predictions ---------------------------------------------------------------------------

GRID = np.array([-1.5, -0.5, 0.0, 0.5, 1.0], np.float32)


def _rows(rng, n, n_cols):
    """Normal rows, a quarter of the values on the thresholds' grid, plus NaN, -0 and subnormals."""
    x = rng.standard_normal((n, n_cols)).astype(np.float32)
    mask = rng.random(x.shape) < 0.25
    x[mask] = rng.choice(GRID, mask.sum())
    x.flat[::17] = np.nan
    x.flat[5::19] = np.float32(-0.0)
    x.flat[7::23] = np.float32(1e-42)
    return x


@pytest.mark.parametrize("family,name,num_outputs", [(0, "forest_host_rf_predict_proba", 3),
                                                     (0, "forest_host_rf_predict_reg", 1),
                                                     (1, "forest_host_et_predict", 1),
                                                     (1, "forest_host_et_predict", 4)])
def test_flat_prediction_bits(family, name, num_outputs):
    rng = np.random.default_rng(11 + num_outputs)
    forest = random_forest(rng, 37, 5, num_outputs, 7, grid=GRID)
    x = _rows(rng, 300, 5)
    out = np.full((len(x), num_outputs), SENTINEL, np.float32)
    assert flat_call(family, forest, x, out, name=name) == len(x)
    np.testing.assert_array_equal(out.view(np.uint32), flat_predict(forest, x, family).view(np.uint32))
    # A float64 mean of the same leaves agrees to float32 rounding.
    leaves = forest.leaves.reshape(-1, num_outputs).astype(np.float64)
    mean = sum(leaves[forest.leaf_index(x, t, family == 0)] for t in range(forest.n_trees)) / forest.n_trees
    np.testing.assert_allclose(out, mean, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("family", [0, 1])
@pytest.mark.parametrize("n_trees", [3, 33, 70])
def test_resident_prediction_bits(family, n_trees):
    rng = np.random.default_rng(n_trees)
    forest = random_forest(rng, n_trees, 4, 3, 6, grid=GRID)
    x = _rows(rng, 200, 4)
    x[np.isnan(x)] = 0.5
    h = prepare(forest, family)
    out = np.full((len(x), 3), SENTINEL, np.float32)
    assert grove_predict(h, x, out, family) == len(x)
    np.testing.assert_array_equal(out.view(np.uint32), resident_predict(forest, x, family).view(np.uint32))
    ti.forest_host_groves_release(h, family)


@pytest.mark.parametrize("family", [0, 1])
@pytest.mark.parametrize("at", [0, 4 * 1021, 4 * 3000])
def test_resident_output_over_the_rows_gives_the_bits_of_one_worker(monkeypatch, family, at):
    """The output laid over the rows (at their start, an odd count in, inside): the row tasks
    would read rows that other tasks store; the call runs as one worker instead."""
    rng = np.random.default_rng(5)
    forest = random_forest(rng, 20, 4, 3, 6, grid=GRID)
    x0 = _rows(rng, 2000, 4)
    x0[np.isnan(x0)] = 0.5
    h = prepare(forest, family)

    def run():
        x, out = laid_over(x0, (len(x0), 3), np.float32, at)
        assert grove_predict(h, x, out, family) == len(x0)
        return out.copy()

    runs = results_per_worker_count(monkeypatch, run)
    assert all(np.array_equal(r.view(np.uint32), runs[0].view(np.uint32)) for r in runs[1:])
    ti.forest_host_groves_release(h, family)


def _three_leaf_forest(a, b, c):
    """Three one-leaf trees whose values are a, b and c."""
    return Forest([0, 1, 2, 3], [0, 0, 0], [0, 0, 0], [-1, -1, -1], np.array([[a], [b], [c]], np.float32), 1, 1)


def test_lane_fold_order_against_tree_order():
    # (a + b) + c keeps c; (a + c) + b loses it to rounding first.
    a, b, c = np.float32(1), np.float32(-1), np.float32(2.0 ** -30)
    forest = _three_leaf_forest(a, b, c)
    x = np.zeros((1, 1), np.float32)
    out = np.zeros((1, 1), np.float32)
    flat_call(1, forest, x, out)
    assert out[0, 0] == ((a + b) + c) / np.float32(3)
    h = prepare(forest, 1)
    grove_predict(h, x, out, 1)
    assert out[0, 0] == ((a + c) + b) / np.float32(3)
    assert ((a + c) + b) != ((a + b) + c)
    ti.forest_host_groves_release(h, 1)


def test_flat_sum_example():
    forest = _three_leaf_forest(0.1, 0.2, 0.4)
    x = np.zeros((1, 1), np.float32)
    out = np.zeros((1, 1), np.float32)
    flat_call(1, forest, x, out)
    want = ((np.float32(0) + np.float32(0.1)) + np.float32(0.2) + np.float32(0.4)) / np.float32(3)
    assert out[0, 0] == want


@pytest.mark.parametrize("x,family,side", [
    (1e-45, 0, 0), (1e-45, 1, 1),  # threshold 0: a subnormal counts as 0 for the random forest
    (0.0, 0, 0), (-0.0, 1, 0), (np.nan, 0, 1), (np.nan, 1, 1), (0.5, 0, 1),
])
def test_walk_rules_flat(x, family, side):
    f = stump(n_cols=1, threshold=0.0)
    rows = np.array([[x]], np.float32)
    out = np.zeros((1, 2), np.float32)
    flat_call(family, f, rows, out)
    assert out[0].tolist() == ([1, 0] if side == 0 else [0, 1])


@pytest.mark.parametrize("threshold,x,family,side", [
    (0.0, 1e-45, 0, 0), (0.0, 1e-45, 1, 1), (0.0, -0.0, 1, 0), (-0.0, 0.0, 0, 0),
    (1e-45, 1e-45, 1, 0), (1e-45, 3e-45, 1, 1), (-1e-45, 0.0, 0, 1), (0.5, 0.5, 0, 0),
])
def test_walk_rules_resident(threshold, x, family, side):
    f = stump(n_cols=1, threshold=threshold)
    h = prepare(f, family)
    rows = np.array([[x]], np.float32)
    out = np.zeros((1, 2), np.float32)
    grove_predict(h, rows, out, family)
    assert out[0].tolist() == ([1, 0] if side == 0 else [0, 1])
    ti.forest_host_groves_release(h, family)


def test_resident_flushes_subnormal_sums():
    # A leaf sum that lands on a subnormal becomes a signed zero; so does a subnormal quotient.
    f = Forest([0, 1, 2], [0, 0], [0, 0], [-1, -1], np.array([[2.0 ** -125], [-2.0 ** -125 * 1.5]], np.float32),
               1, 1)
    h = prepare(f, 0)
    out = np.zeros((1, 1), np.float32)
    grove_predict(h, np.zeros((1, 1), np.float32), out, 0)
    assert out.view(np.uint32)[0, 0] == 0x80000000
    ti.forest_host_groves_release(h, 0)
    f = Forest([0, 1, 2], [0, 0], [0, 0], [-1, -1], np.array([[2.0 ** -126], [2.0 ** -126]], np.float32), 1, 1)
    h = prepare(f, 0)
    grove_predict(h, np.zeros((1, 1), np.float32), out, 0)
    # (2^-126 + 2^-126) / 2 = 2^-126 is normal and stays.
    assert out[0, 0] == np.float32(2.0 ** -126)
    ti.forest_host_groves_release(h, 0)
    f = _three_leaf_forest(2.0 ** -126, 0, 0)
    h = prepare(f, 0)
    grove_predict(h, np.zeros((1, 1), np.float32), out, 0)
    assert out.view(np.uint32)[0, 0] == 0
    ti.forest_host_groves_release(h, 0)


# ---- handles --------------------------------------------------------------------------------

HANDLE_SCRIPT = r"""
import numpy as np, deruzo_treeinfer as ti
from forest_reference import Forest
f = Forest([0, 1], [0], [0], [-1], np.ones((1, 2), np.float32), 1, 2)
print(ti.forest_host_groves_prepare(f.addrs(), [1, 1, 2, 1], 1),
      ti.forest_host_groves_prepare(f.addrs(), [1, 1, 2, 1], 0),
      ti.forest_host_groves_prepare(f.addrs(), [1, 1, 2, 1], 0))
"""


def test_handles_start_at_one_per_registry():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", HANDLE_SCRIPT], capture_output=True, text=True, env=env, timeout=600,
                         cwd=os.path.dirname(__file__))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "1", "2"]


def test_handle_lifecycle():
    f = stump()
    x = np.array([[0.2, 0], [0.9, 0]], np.float32)
    out = np.zeros((2, 2), np.float32)
    h0, h1 = prepare(f, 0), prepare(f, 0)
    assert h1 == h0 + 1
    assert ti.forest_host_groves_release(h0, 0) is None
    assert refusal(ti.forest_host_groves_release, h0, 0) == "unknown or released resident forest handle"
    assert refusal(grove_predict, h0, x, out, 0) == \
        "forest_host_groves_predict: unknown or released host grove forest handle"
    assert grove_predict(h1, x, out, 0) == 2
    # The other family's registry never issued a handle this large.
    big = h1 + 10 ** 6
    assert refusal(grove_predict, big, x, out, 1) == \
        "forest_host_groves_predict: unknown or released host grove forest handle"
    assert refusal(ti.forest_host_groves_release, big, 1) == "unknown or released resident forest handle"
    ti.forest_host_groves_release(h1, 0)


def test_resident_predict_refusals():
    f = stump()
    h = prepare(f, 0)
    x = np.zeros((2, 2), np.float32)
    out = np.full((2, 2), SENTINEL, np.float32)
    name = "forest_host_groves_predict"
    cases = [
        ([0, 2, 2], name + ": n_rows must be in [1, 2^30]"),
        ([2, 0, 2], name + ": n_cols and num_outputs must be positive"),
        ([2, 2**30 + 1, 2], name + ": n_cols and num_outputs must be positive"),
        ([2, 2, 0], name + ": n_cols and num_outputs must be positive"),
        ([2**30, 4, 1], name + ": n_rows * n_cols and n_rows * num_outputs must fit int32"),
        ([2**30, 1, 4], name + ": n_rows * n_cols and n_rows * num_outputs must fit int32"),
        ([2, 3, 2], "resident forest dimensions differ from prepared snapshot"),
        ([2, 2, 3], "resident forest dimensions differ from prepared snapshot"),
    ]
    for params, message in cases:
        assert refusal(ti.forest_host_groves_predict, h, addr(x), addr(out), params, 0) == message
    assert refusal(ti.forest_host_groves_predict, h, 0, addr(out), [2, 2, 2], 0) == NULL_F32
    assert refusal(ti.forest_host_groves_predict, h, addr(x), 0, [2, 2, 2], 0) == NULL_F32
    assert (out == SENTINEL).all()
    ti.forest_host_groves_release(h, 0)


def test_resident_non_finite_values(monkeypatch):
    monkeypatch.setenv("DERUZO_CPU_THREADS", "2")
    f = stump(n_cols=3)
    h = prepare(f, 1)
    x = np.zeros((130, 3), np.float32)
    x[100, 2] = np.inf  # a column no tree tests, in the second task's rows
    out = np.full((130, 2), SENTINEL, np.float32)
    assert refusal(grove_predict, h, x, out, 1) == "forest inference prototype requires finite Float32 values"
    assert (out[:65] == [1, 0]).all() and (out[65:] == SENTINEL).all()
    ti.forest_host_groves_release(h, 1)
    # Sums that overflow: that task's rows are all written.
    big = np.float32(3e38)
    f = Forest([0, 1, 2], [0, 0], [0, 0], [-1, -1], np.array([[big], [big]], np.float32), 3, 1)
    h = prepare(f, 0)
    out = np.full((2, 1), SENTINEL, np.float32)
    assert refusal(grove_predict, h, x[:2], out, 0) == "forest inference prototype requires finite Float32 values"
    assert np.isinf(out).all()
    ti.forest_host_groves_release(h, 0)


# ---- worker counts ---------------------------------------------------------------------------

@pytest.mark.parametrize("n_rows", [65, 64, 1000])
def test_bits_do_not_depend_on_workers(monkeypatch, n_rows):
    rng = np.random.default_rng(n_rows)
    forest = random_forest(rng, 40, 6, 2, 8, grid=GRID)
    x = _rows(rng, n_rows, 6)
    xf = np.where(np.isnan(x), np.float32(0.25), x).astype(np.float32)
    runs = []
    for threads in ("1", "3", None, "5000", "0", "word"):
        if threads is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        got = []
        for family in (0, 1):
            out = np.zeros((n_rows, 2), np.float32)
            flat_call(family, forest, x, out)
            got.append(out.tobytes())
            h = prepare(forest, family)
            grove_predict(h, xf, out, family)
            ti.forest_host_groves_release(h, family)
            got.append(out.tobytes())
        runs.append(got)
    assert all(r == runs[0] for r in runs)
    np.testing.assert_array_equal(np.frombuffer(runs[0][0], np.float32).reshape(n_rows, 2), flat_predict(forest, x, 0))
    np.testing.assert_array_equal(np.frombuffer(runs[0][3], np.float32).reshape(n_rows, 2),
                                  resident_predict(forest, xf, 1))


def runtime_counts():
    """(pool tasks run, one-worker scopes entered) so far in this process."""
    import ctypes
    lib = ctypes.CDLL(os.path.join(os.path.dirname(ti.__file__), "libderuzo_runtime.so"))
    lib.deruzo_runtime_pool_tasks.restype = lib.deruzo_runtime_scopes_entered.restype = ctypes.c_int64
    return lib.deruzo_runtime_pool_tasks(), lib.deruzo_runtime_scopes_entered()


@pytest.mark.parametrize("family", [0, 1])
def test_grove_output_exactly_over_rows_of_its_length_keeps_its_workers(family, monkeypatch):
    """Row r of a grove prediction comes from row r alone: outputs laid exactly over rows of
    the same length are apart, run as several tasks without the one-worker scope, and give
    the bits of the call with its buffers apart; an output one row in meets the rows and
    gives its one-worker bits at every worker count."""
    monkeypatch.setenv("DERUZO_CPU_THREADS", "3")
    rng = np.random.default_rng(3)
    forest = random_forest(rng, n_trees=5, n_cols=2, num_outputs=2, max_depth=4)
    handle = prepare(forest, family)
    x = rng.standard_normal((6000, 2)).astype(np.float32)
    apart = np.zeros((6000, 2), np.float32)
    grove_predict(handle, x, apart, family)
    over = x.copy()
    tasks, scopes = runtime_counts()
    grove_predict(handle, over, over, family)
    tasks_after, scopes_after = runtime_counts()
    assert over.tobytes() == apart.tobytes()
    assert tasks_after - tasks > 1 and scopes_after == scopes

    def shifted():
        back = np.concatenate([x.reshape(-1), np.zeros(2, np.float32)])
        out = back[2:].reshape(6000, 2)
        grove_predict(handle, back[:-2].reshape(6000, 2), out, family)
        return out.tobytes()
    first, *rest = results_per_worker_count(monkeypatch, shifted)
    assert all(r == first for r in rest)
