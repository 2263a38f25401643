import numpy as np
import pytest

import deruzo_treeinfer as ti
from gbdt_reference import Model, random_model, random_rows
from testutil import refusal

NAME = "forest_host_gbdt_predict"
SENTINEL = np.float32(-777.25)


def addr(a):
    return a.ctypes.data


def predict(model, x_rowmajor, bias=0.0, row_major=None, out=None):
    """Calls the entry with x column-major (row_major None or 0) or row-major."""
    x = np.ascontiguousarray(x_rowmajor if row_major else x_rowmajor.T, np.float32)
    out = np.full((len(x_rowmajor), model.dim), SENTINEL, np.float32) if out is None else out
    assert ti.forest_host_gbdt_predict(model.addrs(x, out), model.params(len(x_rowmajor), row_major), bias) == \
        len(x_rowmajor)
    return out


def stump_model(borders=(1.0, 2.0), kind=0, split_bin=0, one_hot=0, nan_mode=1, dim=1, folds=None):
    return Model([list(borders)], [nan_mode], [one_hot], [([(0, split_bin, kind)], np.array([[1.0], [2.0]] * dim)
                                                           .reshape(2, dim).astype(np.float32))], dim, False,
                 folds=folds)


# ---- predictions against the reference ------------------------------------------------------

@pytest.mark.parametrize("non_symmetric", [False, True])
@pytest.mark.parametrize("row_major", [None, 0, 1])
@pytest.mark.parametrize("dim", [1, 3])
def test_random_models_bit_for_bit(non_symmetric, row_major, dim):
    rng = np.random.default_rng(dim * 7 + non_symmetric)
    model = random_model(rng, 9, 25, dim, 5, non_symmetric)
    x = random_rows(rng, 150, 9)
    bias = 0.1 + dim
    out = predict(model, x, bias, row_major)
    np.testing.assert_array_equal(out.view(np.uint32), model.predict(x, bias).view(np.uint32))
    # A float64 sum of the same leaves agrees to float32 rounding.
    ref64 = model.predict(x.astype(np.float32), bias).astype(np.float64)
    np.testing.assert_allclose(out, ref64, rtol=1e-5, atol=1e-4)


def test_many_blocks_and_tasks(monkeypatch):
    rng = np.random.default_rng(3)
    model = random_model(rng, 40, 30, 2, 6, False)
    x = random_rows(rng, 5000, 40)
    runs = []
    for threads in ("1", "3", None):
        if threads is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        runs.append(predict(model, x, -0.5).tobytes())
        runs.append(predict(random_model(np.random.default_rng(4), 5, 9, 1, 4, True), x[:65, :5], 1.0).tobytes())
    assert runs[0] == runs[2] == runs[4] and runs[1] == runs[3] == runs[5]
    np.testing.assert_array_equal(np.frombuffer(runs[0], np.float32).reshape(-1, 2), model.predict(x, -0.5))


@pytest.mark.parametrize("value,bin_", [(1.0, 0), (1.5, 1), (2.0, 1), (3.0, 2), (0.0, 0)])
def test_value_on_a_border_takes_the_lower_bin(value, bin_):
    # Leaf i of a depth-2 oblivious tree: level 0 "bin > 0", level 1 "bin > 1".
    m = Model([[1.0, 2.0]], [1], [0], [([(0, 0, 0), (0, 1, 0)], np.arange(4, dtype=np.float32)[:, None])], 1, False)
    out = predict(m, np.array([[value]], np.float32))
    assert out[0, 0] == {0: 0, 1: 1, 2: 3}[bin_]


def test_unsorted_borders_are_counted():
    m = Model([[2.0, 1.0]], [1], [0], [([(0, 0, 0), (0, 1, 0)], np.arange(4, dtype=np.float32)[:, None])], 1, False)
    assert predict(m, np.array([[1.5], [3.0], [0.0]], np.float32))[:, 0].tolist() == [1, 3, 0]


@pytest.mark.parametrize("nan_mode,want", [(1, 0.0), (2, 3.0), (7, 0.0)])
def test_nan_modes(nan_mode, want):
    m = Model([[1.0, 2.0]], [nan_mode], [0], [([(0, 0, 0), (0, 1, 0)], np.arange(4, dtype=np.float32)[:, None])], 1,
              False)
    assert predict(m, np.array([[np.nan]], np.float32))[0, 0] == want


def test_zero_fold_and_truncated_fields():
    # Feature 0 has borders but 0 folds: every split on it sees bin 0. Feature 1 has 3
    # borders but 1 fold: its bin is truncated to one bit.
    m = Model([[0.0], [0.0, 1.0, 2.0]], [1, 1], [0, 0],
              [([(0, 0, 0)], np.array([[1.0], [2.0]], np.float32)),
               ([(1, 0, 0)], np.array([[10.0], [20.0]], np.float32))], 1, False, folds=[0, 1])
    x = np.array([[5.0, 0.5], [5.0, 1.5], [5.0, 2.5]], np.float32)
    # bins of feature 1: 1, 2 -> 0 (masked), 3 -> 1.
    assert predict(m, x)[:, 0].tolist() == [21.0, 11.0, 21.0]


def test_all_zero_fold_model_runs_clean():
    m = Model([[0.0], [1.0]], [1, 1], [0, 0], [([(0, 0, 0), (1, 0, 0)], np.arange(4, dtype=np.float32)[:, None])], 1,
              False, folds=[0, 0])
    assert predict(m, np.array([[5.0, 5.0]] * 3, np.float32))[:, 0].tolist() == [0.0] * 3


def test_non_symmetric_examples():
    m = Model([[0.0]], [1], [0], [([(0, 0, 0, 1, 1)], np.array([[1.0], [2.0]], np.float32)),
                                  ([], np.array([[10.0]], np.float32))], 1, True)
    assert predict(m, np.array([[-1.0], [1.0]], np.float32))[:, 0].tolist() == [11.0, 12.0]


def test_take_bin_and_take_greater():
    m = Model([[0, 1, 2, 3, 4, 5]], [1], [0], [([(0, 3, 0)], np.array([[0.0], [1.0]], np.float32))], 1, False)
    # Values 3.5 and 4.5 have bins 4 and 5: "bin > 3" holds; 2.5 has bin 3: it does not.
    assert predict(m, np.array([[2.5], [3.5], [4.5]], np.float32))[:, 0].tolist() == [0, 1, 1]
    m = Model([[0, 1, 2]], [1], [1], [([(0, 2, 5)], np.array([[0.0], [1.0]], np.float32))], 1, False)
    assert predict(m, np.array([[0.5], [1.5], [2.5]], np.float32))[:, 0].tolist() == [0, 1, 0]


def test_no_trees_gives_the_bias():
    m = Model([[0.0]], [1], [0], [], 2, False)
    out = predict(m, np.zeros((3, 1), np.float32), bias=0.1)
    assert (out == np.float32(0.1)).all()


def test_dim_two_adds_in_tree_order():
    a, b = np.float32(1.0), np.float32(2.0 ** -24)
    m = Model([[0.0]], [1], [0], [([], np.array([[0, a]], np.float32)), ([], np.array([[0, b]], np.float32))], 2,
              False)
    out = predict(m, np.zeros((1, 1), np.float32), bias=float(b))
    assert out[0, 1] == (np.float32(b) + a) + b


def test_output_may_be_the_input_buffer():
    m = stump_model()
    x = np.array([[0.5], [1.5]], np.float32)
    buf = np.ascontiguousarray(x.T)
    out = buf.reshape(2, 1)
    ti.forest_host_gbdt_predict(m.addrs(buf, out), m.params(2), 0.0)
    assert out[:, 0].tolist() == [1.0, 2.0]


# ---- refusals ----------------------------------------------------------------------------------

def _call(model, n_rows=2, params=None, addrs=None, bias=0.0, x=None, out=None):
    x = np.zeros((model.n_cols, n_rows), np.float32) if x is None else x
    out = np.full((n_rows, model.dim), SENTINEL, np.float32) if out is None else out
    a = model.addrs(x, out) if addrs is None else addrs
    p = model.params(n_rows) if params is None else params
    return ti.forest_host_gbdt_predict(a, p, bias), out


def _binding_cases():
    m = stump_model()
    p = m.params(2)

    def with_param(i, v):
        q = list(p)
        q[i] = v
        return q
    return [
        (dict(params=p[:7]), NAME + ": expected 15 addresses and 8 or 9 params"),
        (dict(params=p + [0, 0]), NAME + ": expected 15 addresses and 8 or 9 params"),
        (dict(params=with_param(0, 0)), NAME + ": n_rows must be in [1, 2^30]"),
        (dict(params=with_param(0, 2**30 + 1)), NAME + ": n_rows must be in [1, 2^30]"),
        (dict(params=with_param(1, 0)), NAME + ": n_cols must be in [1, 2^30]"),
        (dict(params=with_param(2, -1)), NAME + ": n_trees must be in [0, 2^31 - 2]"),
        (dict(params=with_param(2, 2**31 - 1)), NAME + ": n_trees must be in [0, 2^31 - 2]"),
        (dict(params=with_param(3, 0)), NAME + ": dim must be in [1, 65536]"),
        (dict(params=with_param(3, 65537)), NAME + ": dim must be in [1, 65536]"),
        (dict(params=with_param(7, -1)), NAME + ": counts must be non-negative"),
        (dict(params=with_param(5, 2**31)), NAME + ": counts must fit int32"),
        (dict(params=with_param(4, True)), "forest host: integers expected, not booleans"),
        (dict(bias="x"), "must be real number, not str"),
        (dict(params=with_param(7, 3)), NAME + ": border_offsets must start at 0 and end at n_borders"),
        (dict(params=with_param(5, 2)), "gbdt host: tree_offsets must start at 0 and end at n_splits"),
        (dict(params=with_param(6, 3)), "gbdt host: leaf_offsets must start at 0 and end at n_leaf_values"),
    ]


@pytest.mark.parametrize("case", _binding_cases(), ids=lambda c: c[1][:60])
def test_binding_refusals(case):
    kwargs, message = case
    m = stump_model()
    out = np.full((2, 1), SENTINEL, np.float32)
    assert refusal(lambda: _call(m, out=out, **kwargs)) == message
    assert (out == SENTINEL).all()


@pytest.mark.parametrize("slot", range(15))
def test_null_addresses(slot):
    m = stump_model()
    x = np.zeros((1, 2), np.float32)
    out = np.full((2, 1), SENTINEL, np.float32)
    a = m.addrs(x, out)
    a[slot] = 0
    want = "deruzo: null float32 buffer address" if slot in (1, 12, 13, 14) else "deruzo: null int32 buffer address"
    assert refusal(ti.forest_host_gbdt_predict, a, m.params(2), 0.0) == want
    assert (out == SENTINEL).all()


def _model_cases():
    ob = lambda splits, leaves, **kw: Model([[0.0, 1.0], [0.0]], [1, 1], [0, 1],  # noqa: E731
                                            [(splits, np.zeros((leaves, 1), np.float32))], 1, False, **kw)
    ns = lambda splits, leaves: Model([[0.0, 1.0], [0.0]], [1, 1], [0, 1],  # noqa: E731
                                      [(splits, np.zeros((leaves, 1), np.float32))], 1, True)
    many = Model([list(np.arange(256, dtype=np.float32))], [1], [0], [([], np.zeros((1, 1), np.float32))], 1, False)
    ok255 = Model([list(np.arange(255, dtype=np.float32))], [1], [0], [([], np.zeros((1, 1), np.float32))], 1, False)
    deep = Model([[0.0]], [1], [0], [([(0, 0, 0)] * 32, np.zeros((1, 1), np.float32))], 1, False)
    deep.leaf_offsets[:] = [0, 1]
    return [
        ("negative folds", ob([], 1, folds=[1, -2]), "feature 1 has a negative fold count"),
        ("256 borders", many, "gbdt host: feature 0 carries 256 borders, more than the quantizer's 255"),
        ("255 borders", ok255, None),
        ("feature out of range", ob([(2, 0, 0)], 2), "gbdt host: tree 0 level 0 splits on feature 2 of 2"),
        ("negative feature", ob([(0, 0, 0), (-1, 0, 0)], 4), "gbdt host: tree 0 level 1 splits on feature -1 of 2"),
        ("TakeGreater on one-hot", ob([(1, 0, 0)], 2),
         "gbdt host: tree 0 level 0 is a TakeGreater split on feature 1, which the layout says is one-hot"),
        ("TakeBin on ordered", ob([(0, 0, -1)], 2),
         "gbdt host: tree 0 level 0 is a TakeBin split on feature 0, which the layout says is ordered"),
        ("negative bin", ob([(0, -1, 0)], 2), "gbdt host: tree 0 level 0 has a negative bin"),
        ("depth 32", deep, "gbdt host: tree 0 depth 32 is not sane"),
        ("leaf count", ob([(0, 0, 0)], 3), "gbdt host: tree 0 has depth 1, dim 1 and 3 leaf values, not 2"),
        ("ns leaf count", ns([(0, 0, 0, 1, 1)], 3), "gbdt host: non-symmetric tree 0 has 2 bins, dim 1 and 3 leaf values"),
        ("ns subtree 0", ns([(0, 0, 0, 0, 1)], 2),
         "gbdt host: non-symmetric tree 0 node 0 has bin 0, left subtree 0, right subtree 1"),
        ("ns one-hot kind", ns([(1, 0, 0, 1, 1)], 2),
         "gbdt host: non-symmetric node 0 of tree 0 is a TakeGreater split on feature 1, which the layout says is "
         "one-hot"),
    ]


@pytest.mark.parametrize("case", _model_cases(), ids=lambda c: c[0])
def test_model_refusals(case):
    _, model, message = case
    out = np.full((2, 1), SENTINEL, np.float32)
    if message is None:
        _call(model, out=out)
        assert (out == 0).all()
    else:
        assert refusal(lambda: _call(model, out=out)) == message
        assert (out == SENTINEL).all()


def test_offsets_inside_are_checked_per_tree():
    m = Model([[0.0]], [1], [0], [([(0, 0, 0), (0, 0, 0)], np.zeros((4, 1), np.float32)),
                                  ([], np.zeros((1, 1), np.float32)), ([], np.zeros((1, 1), np.float32))], 1, False)
    m.tree_offsets[:] = [0, 2, 1, 2]
    assert refusal(lambda: _call(m)) == "gbdt host: tree offsets are not a prefix scan inside the split arrays"
    m.non_symmetric = True
    m.leaf_offsets[:] = [0, 3, 4, 6]
    assert refusal(lambda: _call(m)) == "gbdt host: tree offsets are not a prefix scan inside the node arrays"

@pytest.mark.parametrize("offsets", [[0, 1, 0, 2], [0, 3, 1, 2]])
def test_border_offsets_inside_are_checked(offsets):
    # The ends are right; an inner offset decreases, or lies past the end of the borders.
    m = Model([[0.0], [], [1.0]], [1, 1, 1], [0, 0, 0], [([], np.zeros((1, 1), np.float32))], 1, False)
    m.border_offsets[:] = offsets
    out = np.full((2, 1), SENTINEL, np.float32)
    assert refusal(lambda: _call(m, out=out)) == "gbdt host: border offsets are not a prefix scan"
    assert (out == SENTINEL).all()


def test_row_failures_and_their_choice(monkeypatch):
    monkeypatch.setenv("DERUZO_CPU_THREADS", "2")
    borders = [[0.0]] * 9
    nan_modes = [1] * 9
    nan_modes[7] = nan_modes[2] = 0
    # A tree whose leaf counts lie: the root sends rows right into a node that does not exist.
    bad = ([(0, 0, 0, 1, 3)], np.zeros((2, 1), np.float32))
    m = Model(borders, nan_modes, [0] * 9, [([], np.zeros((1, 1), np.float32))] * 3 + [bad], 1, True)
    x = np.zeros((130, 9), np.float32)
    x[:, 0] = 1.0  # every row takes the lying branch of tree 3
    assert refusal(lambda: _call(m, 130, x=np.ascontiguousarray(x.T))) == \
        "gbdt host: non-symmetric tree 3 walks to node 1 of 1"
    x[100, 7] = np.nan  # task 1: a NaN beats task 0's walk failure
    assert refusal(lambda: _call(m, 130, x=np.ascontiguousarray(x.T))) == \
        "There are NaNs in feature number 7 but there were no NaNs in the learn dataset"
    x[3, 7] = np.nan
    x[70, 2] = np.nan  # both tasks fail with NaNs: the smaller feature is named
    assert refusal(lambda: _call(m, 130, x=np.ascontiguousarray(x.T))) == \
        "There are NaNs in feature number 2 but there were no NaNs in the learn dataset"
    # A walk that ends on a leaf past the last: left 1, right 5 from a 1-node tree.
    bad_leaf = ([(0, 0, 0, 2, 1)], np.zeros((2, 1), np.float32))
    m = Model([[0.0]], [1], [0], [bad_leaf], 1, True)
    assert refusal(lambda: _call(m, 1, x=np.ones((1, 1), np.float32))) == \
        "gbdt host: non-symmetric tree 0 sends a row to bin 2 of 2"


def test_nan_in_a_feature_without_borders_is_ignored():
    m = Model([[], [0.0]], [0, 1], [0, 0], [([(1, 0, 0)], np.array([[1.0], [2.0]], np.float32))], 1, False)
    assert predict(m, np.array([[np.nan, 1.0]], np.float32))[0, 0] == 2.0


# ---- sigmoids ----------------------------------------------------------------------------------

def test_sigmoid_values():
    rng = np.random.default_rng(9)
    x = np.concatenate([rng.standard_normal(500) * 20, [0.0, 800.0, -800.0, np.nan, 709.9, -709.9, 1e-300]])
    out = np.full(len(x), -1.0)
    assert ti.forest_host_gbdt_sigmoid(addr(x), addr(out), len(x)) == len(x)
    with np.errstate(over="ignore"):
        ref = 1.0 / (1.0 + np.exp(-x))
    finite = ~np.isnan(x)
    ulps = np.abs(out[finite].view(np.int64) - ref[finite].view(np.int64))
    assert ulps.max() <= 4
    assert out[-7] == 0.5 and out[-6] == 1.0 and out[-5] == 0.0 and np.isnan(out[-4])
    pair = np.full(2 * len(x), -1.0)
    assert ti.forest_host_gbdt_sigmoid_pair(addr(x), addr(pair), len(x)) == len(x)
    np.testing.assert_array_equal(pair[1::2], out)
    np.testing.assert_array_equal(pair[0::2], 1.0 - out)
    same = x.copy()
    ti.forest_host_gbdt_sigmoid(addr(same), addr(same), len(same))
    np.testing.assert_array_equal(same, out)


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("name,width", [("forest_host_gbdt_sigmoid", 1), ("forest_host_gbdt_sigmoid_pair", 2)])
def test_sigmoid_split_over_workers_gives_the_bits_of_blocks_run_alone(monkeypatch, threads, name, width):
    # 300001 values split into tasks from 131072; blocks of 65536 stay inline.
    fn = getattr(ti, name)
    x = np.random.default_rng(13).standard_normal(300001) * 30.0
    monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    want = np.zeros(width * len(x))
    for lo in range(0, len(x), 65536):
        part = np.ascontiguousarray(x[lo:lo + 65536])
        got = np.zeros(width * len(part))
        fn(addr(part), addr(got), len(part))
        want[width * lo:width * (lo + len(part))] = got
    if threads is not None:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    out = np.full(width * len(x), -1.0)
    assert fn(addr(x), addr(out), len(x)) == len(x)
    assert out.tobytes() == want.tobytes()


@pytest.mark.parametrize("name", ["forest_host_gbdt_sigmoid", "forest_host_gbdt_sigmoid_pair"])
def test_sigmoid_refusals(name):
    x = np.zeros(2)
    out = np.full(4, 5.0)
    fn = getattr(ti, name)
    assert refusal(fn, 0, addr(out), 2) == "deruzo: null float64 buffer address"
    assert refusal(fn, addr(x), 0, -1) == "deruzo: null float64 buffer address"
    assert refusal(fn, addr(x), addr(out), -1) == name + ": n must be non-negative"
    assert refusal(fn, addr(x), addr(out), True) == "forest host: integers expected, not booleans"
    assert fn(addr(x), addr(out), 0) == 0
    assert (out == 5.0).all()


@pytest.mark.parametrize("n", [2 ** 62, 2 ** 61 + 1, 2 ** 63 - 1])
@pytest.mark.parametrize("name", ["forest_host_gbdt_sigmoid", "forest_host_gbdt_sigmoid_pair"])
def test_sigmoid_refuses_counts_whose_bytes_overflow(name, n):
    # n * 8 (n * 16 for the pair) wraps: no caller buffer has that many doubles.
    x = np.zeros(9)
    out = np.full(18, 5.0)
    assert refusal(getattr(ti, name), addr(x), addr(out), n) == name + ": size product overflows int64"
    assert (out == 5.0).all()
