"""Tree SHAP of deruzo_treetools: preparation, values and the prepared-forest cache."""
import numpy as np
import pytest

import deruzo_treetools as tt
import tree_shap_reference as ref
from testutil import (assert_arity_messages, laid_over, refusal, results_per_worker_count,  # noqa: F401
                      worker_counts)

F32 = np.float32
NAMES = ("tree_shap_cache_enabled", "tree_shap_cache_create", "tree_shap_cache_values", "tree_shap_cache_release",
         "tree_shap_prepare", "tree_shap")
PREP = "x_trees_tree_shap_prepare"
SHAP = "x_trees_tree_shap"
CACHE = "x_trees_tree_shap_cache_values"
NULL_F32 = "deruzo: null float32 buffer address"
NULL_I32 = "deruzo: null int32 buffer address"
MALFORMED = "x_trees tree_shap: malformed tree (reason {})"
OFFSETS = "x_trees tree_shap: tree_offsets must start at 0 and end at n_nodes"


def stump(feature=0, threshold=0.5, values=(1.0, 2.0, 3.0)):
    """One split on `feature` with leaves at local 1 (left) and 2 (right)."""
    return ref.Forest([0, 3], [feature, 0, 0], [threshold, 0, 0], [1, -1, -1], list(values), 1)


class Call:
    """The buffers of a prepare and a values call on one forest; kept alive by the object."""

    def __init__(self, forest, background, rows, ts=None, expected=None):
        self.forest = forest
        self.F = background.shape[1]
        self.ts = np.ones(forest.n_trees, F32) if ts is None else np.asarray(ts, F32)
        self.bg = np.ascontiguousarray(background, F32)
        self.rows = np.ascontiguousarray(rows, F32)
        self.cover = np.full(forest.n_nodes, 77, np.int32)
        self.expected = np.zeros(forest.n_outputs, F32) if expected is None else np.array(expected, F32)
        self.meta = np.full(3, -9, np.int32)
        self.out = np.full((len(self.rows), self.F, forest.n_outputs), np.nan, F32)

    def prep_args(self, params=None):
        fo = self.forest
        params = [len(self.bg), self.F, fo.n_trees, fo.n_outputs, fo.n_nodes] if params is None else params
        return [fo.addrs(), self.ts.ctypes.data, self.bg.ctypes.data, self.cover.ctypes.data,
                self.expected.ctypes.data, self.meta.ctypes.data, params]

    def shap_args(self, sl=None, width=256, params=None):
        fo = self.forest
        sl = max(int(self.meta[0]), 1) if sl is None else sl
        params = [len(self.rows), self.F, fo.n_trees, fo.n_outputs, fo.n_nodes, sl, width] if params is None else params
        return [fo.addrs(), self.ts.ctypes.data, self.cover.ctypes.data, self.rows.ctypes.data, self.out.ctypes.data,
                params]

    def prepare(self):
        return tt.x_trees_tree_shap_prepare(*self.prep_args())

    def shap(self, **kw):
        return tt.x_trees_tree_shap(*self.shap_args(**kw))


def small_call():
    return Call(stump(), np.array([[0.0], [1.0], [0.25]], F32), np.array([[0.0], [1.0]], F32))


def test_registration_and_arity():
    names = [n for n in tt.__dict__ if n.startswith("x_trees_")]
    for n in NAMES:
        assert "x_trees_" + n in names
    for n, arity in zip(NAMES, (0, 4, 4, 1, 7, 6)):
        assert_arity_messages(getattr(tt, "x_trees_" + n), arity)
    assert tt.x_trees_tree_shap_cache_enabled() is False


def _prep(c, i, v):
    a = c.prep_args()
    a[i] = v
    return a


def _shap(c, i, v, **kw):
    a = c.shap_args(**kw)
    a[i] = v
    return a


def _forest_with(c, k, v):
    addrs = c.forest.addrs()
    addrs[k] = v
    return addrs


BIG = 1 << 62
# (function, arguments built from a prepared small call, message)
REFUSALS = [
    (PREP, lambda c: _prep(c, 6, [3, 1, 1, 1]), PREP + ": params must hold 5 values"),
    (PREP, lambda c: _prep(c, 6, [3, -1, "x", 1, 3]), PREP + ": negative count"),
    (PREP, lambda c: _prep(c, 6, [0, 1, 1, 1, 3]),
     PREP + ": needs 1 <= background rows < 2^24, features, trees, outputs, nodes"),
    (PREP, lambda c: _prep(c, 6, [16777216, 1, 1, 1, 3]),
     PREP + ": needs 1 <= background rows < 2^24, features, trees, outputs, nodes"),
    (PREP, lambda c: _prep(c, 6, [3, 1, 1, 0, 3]),
     PREP + ": needs 1 <= background rows < 2^24, features, trees, outputs, nodes"),
    # 16777215 rows pass the range check: the short forest is what is refused.
    (PREP, lambda c: [c.forest.addrs()[:4]] + c.prep_args()[1:6] + [[16777215, 1, 1, 1, 3]],
     "x_trees tree_shap: forest must hold 5 addresses"),
    (PREP, lambda c: _prep(c, 6, [3, BIG, 1, 1, 3]), PREP + ": size product overflows int64"),
    (PREP, lambda c: _prep(c, 6, [3, 1, 1, BIG, 3]), PREP + ": size product overflows int64"),
    (PREP, lambda c: _prep(c, 0, _forest_with(c, 0, 0)), NULL_I32),
    (PREP, lambda c: _prep(c, 0, _forest_with(c, 2, 0)), NULL_F32),
    (PREP, lambda c: _prep(c, 0, _forest_with(c, 4, 0)), NULL_F32),
    (PREP, lambda c: _prep(c, 1, 0), NULL_F32),
    (PREP, lambda c: _prep(c, 3, 0), NULL_I32),
    (PREP, lambda c: _prep(c, 5, 0), NULL_I32),
    (PREP, lambda c: _prep(c, 6, [3, 1, 1, 1, 4]), OFFSETS),
    (SHAP, lambda c: _shap(c, 5, [2, 1, 1, 1, 3, 1]), SHAP + ": params must hold 7 values"),
    (SHAP, lambda c: _shap(c, 5, [2, 1, 1, 1, -3, 1, "x"]), SHAP + ": negative count"),
    (SHAP, lambda c: _shap(c, 5, [2, 0, 1, 1, 3, 1, 0]), SHAP + ": path width must be 8, 16, ..., 256"),
    (SHAP, lambda c: _shap(c, 5, [2, 0, 1, 1, 3, 1, 4]), SHAP + ": path width must be 8, 16, ..., 256"),
    (SHAP, lambda c: _shap(c, 5, [2, 0, 1, 1, 3, 1, 12]), SHAP + ": path width must be 8, 16, ..., 256"),
    (SHAP, lambda c: _shap(c, 5, [2, 0, 1, 1, 3, 1, 257]), SHAP + ": path width must be 8, 16, ..., 256"),
    (SHAP, lambda c: _shap(c, 5, [2, 0, 1, 1, 3, 1, 512]), SHAP + ": path width must be 8, 16, ..., 256"),
    (SHAP, lambda c: _shap(c, 5, [2, 1, 1, 1, 0, 1, 8]), SHAP + ": needs features, trees, outputs, nodes"),
    (SHAP, lambda c: _shap(c, 0, c.forest.addrs()[1:]), "x_trees tree_shap: forest must hold 5 addresses"),
    (SHAP, lambda c: _shap(c, 5, [1, BIG, 1, 1, 3, 1, 8]), SHAP + ": size product overflows int64"),
    (SHAP, lambda c: _shap(c, 5, [2, 1 << 30, 1 << 31, 1, 3, 1, 8]), SHAP + ": size product overflows int64"),
    (SHAP, lambda c: _shap(c, 5, [1, 1 << 20, 1 << 21, 1 << 19, 3, 1 << 20, 8]), SHAP + ": size product overflows int64"),
    (SHAP, lambda c: _shap(c, 0, _forest_with(c, 1, 0)), NULL_I32),
    (SHAP, lambda c: _shap(c, 0, _forest_with(c, 3, 0)), NULL_I32),
    (SHAP, lambda c: _shap(c, 2, 0), NULL_I32),
    (SHAP, lambda c: _shap(c, 3, 0), NULL_F32),
    (SHAP, lambda c: _shap(c, 4, 0), NULL_F32),
    (SHAP, lambda c: _shap(c, 5, [2, 1, 1, 1, 2, 1, 8]), OFFSETS),
    (CACHE, lambda c: [1, 1, 1, [1, 1]], CACHE + ": params must hold 3 values, got 2"),
    (CACHE, lambda c: [1, 1, 1, [-1, "x", 8]], CACHE + ": negative count"),
    (CACHE, lambda c: [1, 1, 1, [1, -1, 8]], CACHE + ": negative count"),
    (CACHE, lambda c: [1, 1, 1, [1, 1, 12]], "TreeSHAP cache path width must be 8, 16, ..., 256"),
    (CACHE, lambda c: [1, 0, 1, [1, 1, 8]], NULL_F32),
    (CACHE, lambda c: [1, c.rows.ctypes.data, c.out.ctypes.data, [1, 1, 8]], "unknown or released TreeSHAP cache handle"),
    (CACHE, lambda c: [1 << 62, c.rows.ctypes.data, c.out.ctypes.data, [2, 0, 256]],
     "unknown or released TreeSHAP cache handle"),
    ("x_trees_tree_shap_cache_release", lambda c: [1], "unknown or released TreeSHAP cache handle"),
    ("x_trees_tree_shap_cache_release", lambda c: [0], "unknown or released TreeSHAP cache handle"),
    ("x_trees_tree_shap_cache_release", lambda c: [-5], "unknown or released TreeSHAP cache handle"),
    ("x_trees_tree_shap_cache_create", lambda c: [c.forest.addrs(), 0, 0, [1]],
     "TreeSHAP cache requires the opt-in T44 binding"),
    ("x_trees_tree_shap_cache_create", lambda c: [None, None, None, None],
     "TreeSHAP cache requires the opt-in T44 binding"),
]


@pytest.mark.parametrize("name,make,message", REFUSALS, ids=[f"{i}-{r[0][8:]}" for i, r in enumerate(REFUSALS)])
def test_refusals(name, make, message):
    c = small_call()
    c.prepare()
    cover, expected, out = c.cover.copy(), c.expected.copy(), c.out.copy()
    assert refusal(getattr(tt, name), *make(c)) == message
    # Every refusal comes before any write.
    assert np.array_equal(c.cover, cover) and np.array_equal(c.expected, expected)
    assert np.array_equal(c.out, out, equal_nan=True)


@pytest.mark.parametrize("offsets,nodes", [([0, 3, 3, 5], 5), ([0, 4, 2, 5], 5), ([0, -1, 5], 5)])
def test_offsets_not_a_prefix_scan(offsets, nodes):
    """A decreasing or empty span is refused before anything is written (it would send the
    walks outside the node arrays)."""
    n = nodes
    fo = ref.Forest(offsets, [0] * n, [0.0] * n, [-1] * n, [1.0] * n, 1)
    T = len(offsets) - 1
    bg = np.zeros((2, 1), F32)
    cover = np.full(n, 5, np.int32)
    expected = np.full(1, 2.0, F32)
    meta = np.zeros(3, np.int32)
    ts = np.ones(T, F32)
    msg = refusal(tt.x_trees_tree_shap_prepare, fo.addrs(), ts.ctypes.data, bg.ctypes.data, cover.ctypes.data,
                  expected.ctypes.data, meta.ctypes.data, [2, 1, T, 1, n])
    assert msg.startswith("forest host: tree_offsets are not a prefix scan inside the node arrays (tree ")
    out = np.full(2, 9.0, F32)
    assert refusal(tt.x_trees_tree_shap, fo.addrs(), ts.ctypes.data, cover.ctypes.data, bg.ctypes.data,
                   out.ctypes.data, [2, 1, T, 1, n, 1, 8]) == msg
    assert cover.tolist() == [5] * n and expected[0] == 2.0 and out.tolist() == [9.0, 9.0]


@pytest.mark.parametrize("width", [8, 16, 32, 64, 128, 256])
def test_zero_rows_read_nothing(width):
    assert tt.x_trees_tree_shap("not a forest", 0, 0, 0, 0, [0, 1, 1, 1, 1, 0, width]) == 0
    assert tt.x_trees_tree_shap_cache_values("no handle", 0, 0, [0, 0, width]) == 0


def test_prepare_stump_and_routing_rules():
    # threshold >= x goes left; NaN right; a subnormal meets a zero threshold as equal.
    sub = np.array([1], np.uint32).view(F32)[0]
    for threshold, xs, left in [(0.5, [0.5, 0.4], 2), (0.5, [np.nan, 0.6], 0), (0.0, [sub, -sub], 2),
                                (-0.0, [sub, 0.0], 2), (0.0, [np.nan, np.inf], 0)]:
        c = Call(stump(threshold=threshold), np.array(xs, F32)[:, None], np.zeros((1, 1), F32), ts=[0.5],
                 expected=[1.0])
        assert c.prepare() == 1
        assert c.cover.tolist() == [2, left, 2 - left]
        assert c.meta.tolist() == [1, 1, 0]
        cover, expected = ref.prepare(c.forest, c.ts, c.bg, np.array([1.0], F32))
        assert np.array_equal(c.cover, cover) and c.expected.view(np.uint32)[0] == expected.view(np.uint32)[0]


def test_prepare_single_leaf_and_second_call_adds():
    fo = ref.Forest([0, 1, 4], [0, 1, 0, 0], [0, 0.0, 0, 0], [-1, 1, -1, -1], [[3.0, 1.0], [0, 0], [4, 5], [6, 7]], 2)
    c = Call(fo, np.array([[0, -1.0], [0, 1.0], [0, 2.0]], F32), np.zeros((1, 2), F32), ts=[0.5, 2.0])
    assert c.prepare() == 2
    assert c.cover.tolist() == [3, 3, 1, 2] and c.meta.tolist() == [1, 1, 0]
    first = c.expected.copy()
    assert np.allclose(first, [1.5 + 2 * (4 / 3 + 12 / 3), 0.5 + 2 * (5 / 3 + 14 / 3)], rtol=1e-6)
    _, once = ref.prepare(fo, c.ts, c.bg)
    assert np.array_equal(first.view(np.uint32), once.view(np.uint32))
    c.prepare()
    _, twice = ref.prepare(fo, c.ts, c.bg, first)
    assert np.array_equal(c.expected.view(np.uint32), twice.view(np.uint32))


def test_prepare_random_forests_bits(worker_counts):
    rng = np.random.default_rng(5)
    for trial in range(6):
        F, O = int(rng.integers(1, 7)), int(rng.integers(1, 4))
        fo = ref.random_forest(rng, int(rng.integers(1, 12)), F, O, int(rng.integers(0, 7)))
        bg = rng.normal(size=(int(rng.integers(1, 300)), F)).astype(F32)
        bg[rng.random(bg.shape) < 0.05] = np.nan
        ts = rng.uniform(0.1, 2, fo.n_trees).astype(F32)
        c = Call(fo, bg, bg[:1], ts=ts, expected=rng.normal(size=O))
        prior = c.expected.copy()
        assert c.prepare() == fo.n_trees
        cover, expected = ref.prepare(fo, ts, bg, prior)
        assert np.array_equal(c.cover, cover)
        assert np.array_equal(c.expected.view(np.uint32), expected.view(np.uint32))
        assert c.meta[0] == (ref._slots(fo, F) >= 0).sum(1).max() and c.meta[2] == 0


@pytest.mark.parametrize("left,colid,reason,expected", [
    ([1, -1, -1, 3, -1, -1], [0] * 6, 2, 1.25),  # node 3 names itself: a parent cycle off the routes
    ([0, -1, -1], [0] * 3, 3, 0.25),             # root's left child 0: reason 1, then 3 on every route
    ([1, -1, -1], [5, 0, 0], 3, 0.25),           # a column past n_features
    ([1, -1, -1, 3], [0] * 4, 1, 1.25),          # a split whose right child is past the tree, off the routes
])
def test_prepare_malformed(left, colid, reason, expected):
    n = len(left)
    fo = ref.Forest([0, n], colid, [0.0] * n, left, [1.0] * n, 1)
    c = Call(fo, np.array([[1.0], [-1.0]], F32), np.zeros((1, 1), F32), expected=[0.25])
    assert refusal(tt.x_trees_tree_shap_prepare, *c.prep_args()) == MALFORMED.format(reason)
    assert c.meta.tolist() == [-9, -9, -9]  # left untouched
    # Covers and expected values were written all the same.
    assert c.cover[0] == 2 and c.expected[0] == expected


def _values_case(rng, n_trees, F, O, depth, n_bg, n_rows, nan=0.05, features=None):
    fo = ref.random_forest(rng, n_trees, F, O, depth, features=features)
    bg = rng.normal(size=(n_bg, F)).astype(F32)
    rows = rng.normal(size=(n_rows, F)).astype(F32)
    rows[rng.random(rows.shape) < nan] = np.nan
    ts = rng.uniform(0.2, 1.5, n_trees).astype(F32)
    c = Call(fo, bg, rows, ts=ts)
    c.prepare()
    return c


@pytest.mark.parametrize("seed,n_trees,F,O,depth,n_bg,features", [
    (1, 4, 3, 1, 4, 200, [0, 1, 2]),
    (2, 6, 5, 2, 6, 50, [0, 0, 1, 3]),   # repeated features on paths, feature 2 and 4 unused
    (3, 3, 8, 3, 8, 7, None),            # few background rows: many zero covers
    (4, 10, 2, 1, 3, 100, None),
])
def test_values_bits_against_reference(seed, n_trees, F, O, depth, n_bg, features):
    rng = np.random.default_rng(seed)
    c = _values_case(rng, n_trees, F, O, depth, n_bg, 40, features=features)
    assert c.shap() == 40
    phi, reason = ref.values(c.forest, c.ts, c.cover, c.rows, sl=int(c.meta[0]))
    assert reason == 0
    assert np.array_equal(c.out.view(np.uint32), phi.view(np.uint32))
    unused = [f for f in range(F) if features is not None and f not in features]
    assert all((c.out[:, f] == 0).all() and not np.signbit(c.out[:, f]).any() for f in unused)


@pytest.mark.parametrize("seed,F,O", [(11, 3, 1), (12, 5, 2), (13, 8, 1)])
def test_values_match_brute_force_shapley(seed, F, O):
    rng = np.random.default_rng(seed)
    c = _values_case(rng, 3, F, O, 5, 300, 6, nan=0.1)
    c.shap()
    for r in range(len(c.rows)):
        want = ref.brute_shapley(c.forest, c.ts, c.cover, c.rows[r])
        scale = max(1.0, np.abs(want).max())
        assert np.abs(c.out[r].astype(np.float64) - want).max() <= 1e-5 * scale


def test_values_add_up_to_the_prediction():
    rng = np.random.default_rng(21)
    c = _values_case(rng, 8, 4, 2, 6, 500, 30)
    c.shap()
    pred = ref.predict(c.forest, c.ts, c.rows)
    total = c.out.astype(np.float64).sum(1) + c.expected.astype(np.float64)
    assert np.allclose(total, pred, rtol=1e-5, atol=1e-5 * np.abs(pred).max())


def test_stump_formula():
    c = Call(stump(threshold=0.5, values=(0, 3.0, -2.0)), np.array([[0.0], [0.1], [0.9]], F32),
             np.array([[0.2], [0.7], [np.nan]], F32), ts=[0.75])
    c.prepare()
    c.shap()
    zl, zr, w = F32(2) / F32(3), F32(1) / F32(3), F32(0.75)
    goes_left = (F32(1) - zl) * w * F32(3.0) + (F32(0) - zr) * w * F32(-2.0)
    goes_right = (F32(0) - zl) * w * F32(3.0) + (F32(1) - zr) * w * F32(-2.0)
    assert c.out[:, 0, 0].tolist() == [goes_left, goes_right, goes_right]


def test_single_leaf_trees_give_positive_zero():
    fo = ref.Forest([0, 1, 2], [0, 0], [0, 0], [-1, -1], [5.0, 6.0], 1)
    c = Call(fo, np.ones((2, 3), F32), np.ones((4, 3), F32))
    c.prepare()
    assert c.meta.tolist() == [0, 0, 0]
    c.shap(sl=0)
    assert (c.out == 0).all() and not np.signbit(c.out).any()


def test_path_width_and_slot_reasons():
    # A chain of 8 splits on features 0..7 (node 2d splits, 2d + 1 a leaf, 2d + 2 the next
    # split): width 8 holds 7 distinct features, so the deepest leaves record reason 5.
    n_split = 8
    n = 2 * n_split + 1
    left = [-1] * n
    left[0:2 * n_split:2] = range(1, 2 * n_split, 2)
    colid = [0] * n
    colid[0:2 * n_split:2] = range(n_split)
    fo = ref.Forest([0, n], colid, [0.0] * n, left, np.arange(n, dtype=F32), 1)
    rng = np.random.default_rng(3)
    c = Call(fo, rng.normal(size=(300, n_split)).astype(F32), rng.normal(size=(5, n_split)).astype(F32))
    c.prepare()
    assert c.meta.tolist() == [8, 8, 0]
    assert refusal(tt.x_trees_tree_shap, *c.shap_args(width=8)) == MALFORMED.format(5)
    phi5, reason = ref.values(fo, c.ts, c.cover, c.rows, width=8)
    assert reason == 5 and np.array_equal(c.out.view(np.uint32), phi5.view(np.uint32))
    c.shap(width=16)
    full = c.out.copy()
    # sl above F acts as F; below the slot count it records reason 6 after writing every row.
    for sl in (9, 1000, 1 << 62):
        c.out[:] = np.nan
        c.shap(width=16, sl=sl)
        assert np.array_equal(c.out.view(np.uint32), full.view(np.uint32))
    for sl in (0, 3, 7):
        c.out[:] = np.nan
        assert refusal(tt.x_trees_tree_shap, *c.shap_args(width=16, sl=sl)) == MALFORMED.format(6)
        phi6, reason = ref.values(fo, c.ts, c.cover, c.rows, sl=sl, width=16)
        assert reason == 6 and np.array_equal(c.out.view(np.uint32), phi6.view(np.uint32))


def test_values_parent_cycle_ends():
    # Node 3 names itself as left child: construction accepts it, the upward walk would loop.
    # Root's children are 2 (a leaf) and 3, the self-naming split.
    fo = ref.Forest([0, 6], [0, 0, 0, 1, 0, 0], [0.0] * 6, [2, -1, -1, 3, -1, -1], [1.0] * 6, 1)
    cover = np.array([4, 0, 2, 2, 1, 1], np.int32)
    rows = np.zeros((2, 2), F32)
    out = np.zeros((2, 2), F32)
    ts = np.ones(1, F32)
    assert refusal(tt.x_trees_tree_shap, fo.addrs(), ts.ctypes.data, cover.ctypes.data, rows.ctypes.data,
                   out.ctypes.data, [2, 2, 1, 1, 6, 2, 8]) == MALFORMED.format(2)


def test_chunks_and_worker_counts_give_the_same_bits(monkeypatch):
    # 2048 stumps, 64 outputs: with sl = 64 (acting as F = 64) a chunk holds 4 rows; with
    # sl = 1 all 10 rows fit one chunk. Same bits either way and for every worker count.
    rng = np.random.default_rng(8)
    T, F, O = 2048, 64, 64
    offsets = np.arange(T + 1) * 3
    colid = np.zeros(3 * T, np.int32)
    colid[0::3] = rng.integers(0, F, T)
    left = np.tile(np.array([1, -1, -1], np.int32), T)
    fo = ref.Forest(offsets, colid, rng.normal(size=3 * T), left, rng.normal(size=(3 * T, O)), O)
    c = Call(fo, rng.normal(size=(50, F)).astype(F32), rng.normal(size=(10, F)).astype(F32),
             ts=np.full(T, 1 / T, F32))
    c.prepare()
    runs = []
    for sl in (1, 64):
        runs += results_per_worker_count(monkeypatch, lambda: (c.shap(sl=sl, width=8), c.out.copy())[1])
    assert np.isfinite(runs[0]).all() and (runs[0] != 0).any()
    for r in runs[1:]:
        assert np.array_equal(r.view(np.uint32), runs[0].view(np.uint32))


def test_worker_counts_prepare_and_values(monkeypatch):
    rng = np.random.default_rng(9)
    c = _values_case(rng, 40, 6, 2, 7, 3000, 300)
    c.rows[::7, 2] = np.nan

    def run():
        c.expected[:] = 0.5
        c.prepare()
        c.shap(width=16)
        return c.cover.copy(), c.expected.copy(), c.meta.copy(), c.out.copy()

    runs = results_per_worker_count(monkeypatch, run)
    for r in runs[1:]:
        for a, b in zip(r, runs[0]):
            assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("order,reason", [((0, 1), 3), ((1, 0), 4)])
def test_prepare_reports_the_last_route_fault_in_item_order(monkeypatch, order, reason):
    # Tree A: node 1 names itself as left child, so a row going left there never reaches a
    # leaf (reason 4). Tree B: the root's left child is 0 (reason 3 on every route). Items
    # run trees outer, so the later tree's reason is the one reported, at any worker count.
    a = ([0, 0, 0], [0.0, 0.0, 0.0], [1, 1, -1])
    b = ([0, 0, 0], [0.0, 0.0, 0.0], [0, -1, -1])
    trees = [(a, b)[i] for i in order]
    fo = ref.Forest([0, 3, 6], trees[0][0] + trees[1][0], trees[0][1] + trees[1][1], trees[0][2] + trees[1][2],
                    [1.0] * 6, 1)
    bg = np.random.default_rng(4).normal(size=(100_000, 1)).astype(F32)
    c = Call(fo, bg, bg[:1])

    def run():
        return refusal(tt.x_trees_tree_shap_prepare, *c.prep_args()), c.cover.copy()

    runs = results_per_worker_count(monkeypatch, run)
    assert all(m == MALFORMED.format(reason) for m, _ in runs)
    assert all(np.array_equal(cv, runs[0][1]) for _, cv in runs)


# ---- Buffers that share memory: the call gives the bits of one worker, and never reads an ----
# ---- index an output changed after its check ----

def _same_bits(runs):
    for r in runs[1:]:
        for a, b in zip(r, runs[0]):
            assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("at", [0, 4 * 1021, 4 * 9000])
def test_covers_over_the_background(monkeypatch, at):
    """The cover pass counts into rows that other (tree, row) tasks are routing."""
    rng = np.random.default_rng(10)
    fo = ref.random_forest(rng, 40, 6, 2, 7)
    bg0 = rng.normal(size=(3000, 6)).astype(F32)
    ts = np.ones(fo.n_trees, F32)

    def run():
        bg, cover = laid_over(bg0, (fo.n_nodes,), np.int32, at)
        expected, meta = np.zeros(2, F32), np.zeros(3, np.int32)
        assert tt.x_trees_tree_shap_prepare(fo.addrs(), ts.ctypes.data, bg.ctypes.data, cover.ctypes.data,
                                            expected.ctypes.data, meta.ctypes.data,
                                            [len(bg0), 6, fo.n_trees, 2, fo.n_nodes]) == fo.n_trees
        return cover.copy(), expected, meta

    _same_bits(results_per_worker_count(monkeypatch, run))


@pytest.mark.parametrize("under,at", [("rows", 0), ("rows", 4 * 1021), ("colid", 0), ("colid", 4 * 1021)])
def test_values_over_the_rows_or_the_split_columns(monkeypatch, under, at):
    """Chunks of four rows (2048 stumps, 64 outputs): each chunk's values land in rows or split
    columns that the next chunk reads; a column changed after its check would index past a row."""
    rng = np.random.default_rng(8)
    T, F, O = 2048, 64, 64
    colid = np.zeros(3 * T, np.int32)
    colid[0::3] = rng.integers(0, F, T)
    left = np.tile(np.array([1, -1, -1], np.int32), T)
    fo = ref.Forest(np.arange(T + 1) * 3, colid, rng.normal(size=3 * T), left, rng.normal(size=(3 * T, O)), O)
    c = Call(fo, rng.normal(size=(50, F)).astype(F32), rng.normal(size=(10, F)).astype(F32),
             ts=np.full(T, 1 / T, F32))
    c.prepare()

    def run():
        if under == "rows":
            rows, out = laid_over(c.rows, c.out.shape, F32, at)
            forest = fo
        else:
            cols, out = laid_over(fo.colid, c.out.shape, F32, at)
            forest = ref.Forest(fo.offsets, cols, fo.quesval, fo.left, fo.leaves, O)
            rows = c.rows
        assert tt.x_trees_tree_shap(forest.addrs(), c.ts.ctypes.data, c.cover.ctypes.data, rows.ctypes.data,
                                    out.ctypes.data, [len(c.rows), F, T, O, fo.n_nodes, 64, 8]) == len(c.rows)
        return (out.copy(),)

    _same_bits(results_per_worker_count(monkeypatch, run))
