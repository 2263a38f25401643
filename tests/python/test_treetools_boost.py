import math

import numpy as np
import pytest

import deruzo_treetools as tt
from testutil import refusal


def a(x):
    return x.ctypes.data


def blocked_sum(values, width=1):
    """Blocks of 256 rows summed in order, then the pairwise block fold."""
    values = np.asarray(values, np.float64).reshape(-1, width)
    n = len(values)
    nb = max(1, -(-n // 256))
    blocks = []
    for b in range(nb):
        acc = np.zeros(width)
        for row in values[b * 256:(b + 1) * 256]:
            acc = acc + row
        blocks.append(acc)
    h = 1
    while h < nb:
        for g in range(0, nb - h, 2 * h):
            blocks[g] = blocks[g] + blocks[g + h]
        h *= 2
    return blocks[0]


def log(x):
    return tt.x_trees_log64(x)


# ---- SAMME and R2 --------------------------------------------------------------------------------

@pytest.mark.parametrize("n,k,skip", [(10, 3, 0), (700, 4, 0), (700, 4, 1)])
def test_samme_step(n, k, skip):
    rng = np.random.default_rng(n + k)
    w = rng.random(n) / n
    w[3] = -0.01
    pred = rng.integers(0, k, n).astype(np.int32)
    true = np.where(rng.random(n) < 0.7, pred, (pred + 1) % k).astype(np.int32)
    true[3] = (pred[3] + 1) % k
    w0 = w.copy()
    out = np.zeros(4)
    assert tt.x_trees_samme_step(a(w), a(pred), a(true), a(out), [n, k, 0.5, skip]) == n
    wrong = pred != true
    err, tot = blocked_sum(np.stack([np.where(wrong, w0, 0.0), w0], axis=1), 2)
    u = err / tot
    alpha = (log((1 - u) / u) + log(k - 1.0)) * 0.5
    assert out[0] == 0.0 and out[2] == u
    assert out[1] == pytest.approx(alpha, rel=1e-12)
    if skip:
        assert out[3] == tot and (w == w0).all()
    else:
        bump = wrong & (w0 > 0)
        np.testing.assert_allclose(w[bump], w0[bump] * math.exp(alpha), rtol=1e-12)
        assert (w[~bump] == w0[~bump]).all() and w[3] == w0[3]
        assert out[3] == blocked_sum(w)[0]


def test_samme_statuses():
    w = np.full(4, 0.25)
    codes = np.array([0, 1, 0, 1], np.int32)
    out = np.zeros(4)
    tt.x_trees_samme_step(a(w), a(codes), a(codes), a(out), [4, 2, 1.0, 0])
    assert out.tolist() == [1.0, 1.0, 0.0, 1.0]
    other = np.array([1, 1, 1, 1], np.int32)
    tt.x_trees_samme_step(a(w), a(codes), a(other), a(out), [4, 2, 1.0, 0, 7])
    assert out.tolist() == [2.0, 0.0, 0.5, 1.0] and (w == 0.25).all()


def test_r2_step():
    rng = np.random.default_rng(2)
    n = 600
    w = np.full(n, 1.0 / n)
    pred = rng.standard_normal(n).astype(np.float32)
    target = (pred + 0.3 * rng.standard_normal(n)).astype(np.float32)
    for loss in (1, 2, 7):
        ww = w.copy()
        out = np.full(4, -5.0)
        tt.x_trees_r2_step(a(ww), a(pred), a(target), a(out), [n, loss, 0.8, 0])
        d = np.abs(pred.astype(np.float64) - target.astype(np.float64))
        t = d / d.max()
        L = t * t if loss == 1 else (1 - np.exp(-t) if loss == 2 else t)
        o = blocked_sum(w * L)[0]
        assert out[2] == pytest.approx(o, rel=1e-12)
        beta = o / (1 - o)
        assert out[1] == pytest.approx(math.log(1 / beta) * 0.8, rel=1e-12)
        np.testing.assert_allclose(ww, w * np.exp(0.8 * (1 - L) * math.log(beta)), rtol=1e-12)
        assert out[3] == blocked_sum(ww)[0]


def test_r2_statuses():
    w = np.array([0.5, 0.5])
    p = np.array([1.0, 2.0], np.float32)
    out = np.full(4, -5.0)
    tt.x_trees_r2_step(a(w), a(p), a(p), a(out), [2, 0, 1.0, 0])
    assert out.tolist() == [1.0, 1.0, 0.0, -5.0]
    t = np.array([1.0, 2.4], np.float32)
    tt.x_trees_r2_step(a(w), a(p), a(t), a(out), [2, 0, 1.0, 0])
    assert out.tolist() == [2.0, 0.0, 0.5, -5.0] and w.tolist() == [0.5, 0.5]


def test_boost_refusals():
    w = np.ones(2)
    c = np.zeros(2, np.int32)
    out = np.zeros(4)
    name = "x_trees_samme_step"
    assert refusal(tt.x_trees_samme_step, a(w), a(c), a(c), a(out), [2, 2, 1.0]) == \
        name + ": expected 4 values plus optional tree-base metadata"
    assert refusal(tt.x_trees_samme_step, a(w), a(c), a(c), a(out), [0, 2, 1.0, 0]) == name + ": n must be positive"
    assert refusal(tt.x_trees_samme_step, 0, a(c), a(c), a(out), [2, 2, 1.0, 0]) == "deruzo: null float64 buffer address"
    assert refusal(tt.x_trees_r2_step, a(w), 0, a(c), a(out), [2, 2, 1.0, 0]) == "deruzo: null float32 buffer address"
    assert refusal(tt.x_trees_r2_step, a(w), a(c), a(c), a(out), [2, 2, 1.0, 0, None]).startswith("int() argument")


def test_margin2_and_normalised_weights():
    s = np.array([1.0, 3.0, 2.0, 2.0])
    out = np.zeros(4)
    tt.x_trees_margin2(a(s), a(out), [2, 2])
    assert out.tolist() == [-1.0, 1.0, -0.0, 0.0]
    tt.x_trees_margin2(a(s), a(out), [2, 0])
    assert out[:2].tolist() == [2.0, 0.0]
    dec = np.full(2, 9, np.int32)
    tt.x_trees_margin2(a(s), a(dec), [2, 1])
    assert dec.tolist() == [1, 0]
    assert refusal(tt.x_trees_margin2, a(s), a(out), [0, 3]) == "x_trees_margin2: mode must be 0, 1 or 2"
    assert refusal(tt.x_trees_margin2, a(s), a(out), [2, -1]) == "x_trees_margin2: mode must be 0, 1 or 2"
    w = np.array([1.0, 3.0], np.float32)
    o = np.zeros(2)
    assert tt.x_trees_normalized_weights(a(w), a(o), [2]) == 0 and o.tolist() == [0.25, 0.75]
    for bad, status in (([1.0, -1.0], 1), ([0.0, 0.0], 2), ([np.inf, 1.0], 1), ([-0.0, 1.0], 0)):
        o[:] = 9
        bad = np.array(bad, np.float32)
        assert tt.x_trees_normalized_weights(a(bad), a(o), [2]) == status
    assert tt.x_trees_normalized_weights(0, 0, [0]) == 2
    big = np.random.default_rng(0).random(1000).astype(np.float32)
    o = np.zeros(1000)
    tt.x_trees_normalized_weights(a(big), a(o), [1000])
    np.testing.assert_array_equal(o, big.astype(np.float64) / blocked_sum(big.astype(np.float64))[0])


# ---- gradients and Newton values ----------------------------------------------------------------

def test_gradients():
    raw = np.array([0.0, 800.0, -800.0, 1.5])
    y = np.array([1.0, 0.0, 1.0, 0.0], np.float32)
    g, h, ng = np.zeros(4), np.zeros(4), np.zeros(4, np.float32)
    tt.x_trees_gradients(a(raw), a(y), a(g), a(h), a(ng), [4, 1])
    assert g[0] == -0.5 and h[0] == 0.25 and ng[0] == 0.5
    assert g[1] == 1.0 and h[1] == 0.0 and g[2] == -1.0 and h[2] == 0.0
    p = 1 / (1 + math.exp(-1.5))
    assert g[3] == pytest.approx(p, rel=1e-12) and h[3] == pytest.approx(p * (1 - p), rel=1e-12)
    tt.x_trees_gradients(a(raw), a(y), a(g), a(h), a(ng), [4, 0])
    assert (h == 1.0).all() and ng.tolist() == (y - raw.astype(np.float32)).tolist()


def test_multiclass_gradients():
    n, k = 5, 3
    raw = np.zeros(k * n)
    raw[n + 1] = 2.0
    y = np.array([0, 1, 2.9, 7, np.nan], np.float32)
    g, h, ng = np.zeros(k * n), np.zeros(k * n), np.zeros(k * n, np.float32)
    tt.x_trees_gradients(a(raw), a(y), a(g), a(h), a(ng), [n, 2, k])
    G = g.reshape(k, n)
    H = h.reshape(k, n)
    assert G[:, 0].tolist() == pytest.approx([1 / 3 - 1, 1 / 3, 1 / 3], rel=1e-15)
    assert H[0, 0] == pytest.approx((2 / 3) * (1 / 3) * 1.5, rel=1e-15)
    assert G[2, 2] == pytest.approx(1 / 3 - 1, rel=1e-15)
    assert (G[:, 3] > 0).all() and (G[:, 4] > 0).all()
    e = np.exp(np.array([0, 2.0, 0]) - 2.0)
    assert G[1, 1] == pytest.approx(e[1] / e.sum() - 1, rel=1e-12)


def test_gradient_refusals():
    z = np.zeros(2)
    args = (a(z), a(z), a(z), a(z), a(z))
    name = "x_trees_gradients"
    assert refusal(tt.x_trees_gradients, *args, [2]) == name + ": params must hold 2 values (3 for multiclass), got 1"
    assert refusal(tt.x_trees_gradients, *args, [2, 3]) == name + ": kind must be 0 (l2), 1 (binary) or 2 (multiclass)"
    assert refusal(tt.x_trees_gradients, *args, [2, -1]) == name + ": kind must be 0 (l2), 1 (binary) or 2 (multiclass)"
    assert refusal(tt.x_trees_gradients, *args, [2, 2]) == name + ": params must hold 3 values, got 2"
    assert refusal(tt.x_trees_gradients, *args, [2, 0, 3]) == name + ": only multiclass takes k"
    assert tt.x_trees_gradients(0, 0, 0, 0, 0, [0, 1]) == 0


def newton_reference(node, g, h, n_nodes, lam, alpha, max_delta, rows=None):
    items = rows if rows is not None else np.arange(len(node))
    sums = np.zeros((n_nodes, 2))
    blocks = max(1, -(-len(items) // 256))
    parts = [np.zeros((n_nodes, 2)) for _ in range(blocks)]
    for j, r in enumerate(items):
        parts[j // 256][node[r]] += (g[r], h[r])
    step = 1
    while step < blocks:
        for b in range(0, blocks - step, 2 * step):
            parts[b] = parts[b] + parts[b + step]
        step *= 2
    sums = parts[0]
    out = []
    for G, H in sums:
        d = H + lam
        if not d > 0:
            out.append(0.0)
            continue
        T = G
        if alpha > 0:
            s = max(abs(G) - alpha, 0.0)
            T = s if G > 0 else (-s if G < 0 else 0.0)
        v = (-T) / d
        if max_delta > 0 and abs(v) > max_delta:
            v = max_delta if v > 0 else -max_delta
        out.append(v)
    return np.array(out, np.float32)


@pytest.mark.parametrize("lam,alpha,max_delta", [(1.0, 0.0, 0.0), (0.5, 0.3, 0.2), (0.0, 0.0, 0.0)])
def test_leaf_newton(lam, alpha, max_delta):
    rng = np.random.default_rng(4)
    n, n_nodes = 1500, 7
    node = rng.integers(0, n_nodes - 1, n).astype(np.int32)
    g = rng.standard_normal(n)
    h = rng.random(n)
    out = np.zeros(n_nodes, np.float32)
    params = [n, n_nodes, lam] if alpha == 0 and max_delta == 0 else [n, n_nodes, lam, alpha, max_delta]
    assert tt.x_trees_leaf_newton(a(node), a(g), a(h), a(out), params) == n_nodes
    np.testing.assert_array_equal(out.view(np.uint32),
                                  newton_reference(node, g, h, n_nodes, lam, alpha, max_delta).view(np.uint32))
    rows = rng.integers(0, n, 400).astype(np.int32)
    tt.x_trees_leaf_newton_rows(a(node), a(rows), a(g), a(h), a(out), [n, 400, n_nodes, lam, alpha, max_delta])
    np.testing.assert_array_equal(out, newton_reference(node, g, h, n_nodes, lam, alpha, max_delta, rows))


def test_newton_examples_and_refusals():
    node = np.zeros(1, np.int32)
    out = np.zeros(2, np.float32)
    for G, H, lam, alpha, md, want in ((3.0, 1.0, 1.0, 1.0, 0.0, -1.0), (-10.0, 1.0, 0.0, 0.0, 2.0, 2.0)):
        g, h = np.array([G]), np.array([H])
        tt.x_trees_leaf_newton(a(node), a(g), a(h), a(out), [1, 2, lam, alpha, md])
        assert out[0] == want
    assert math.copysign(1, out[1]) == 1
    one = np.array([1.0])
    tt.x_trees_leaf_newton(a(node), a(one), a(one), a(out), [1, 2, 1.0])
    assert math.copysign(1, out[1]) == -1
    bad = np.array([2], np.int32)
    out[:] = 7
    zero = np.zeros(1)
    assert refusal(tt.x_trees_leaf_newton, a(bad), a(zero), a(zero), a(out), [1, 2, 1.0]) == \
        "x_trees leaf_newton: node out of range"
    assert (out == 7).all()
    assert refusal(tt.x_trees_leaf_newton, a(bad), a(out), a(out), a(out), [1, 0, 1.0]) == \
        "x_trees_leaf_newton: need n_nodes >= 1"
    assert refusal(tt.x_trees_leaf_newton, a(bad), a(out), a(out), a(out), [1, 2, 1.0, 2.0]) == \
        "x_trees_leaf_newton: params must hold 3 or 5 values, got 4"
    rows = np.array([0, 5], np.int32)
    assert refusal(tt.x_trees_leaf_newton_rows, a(node), a(rows), a(out), a(out), a(out), [1, 2, 2, 1.0, 0.0, 0.0]) \
        == "x_trees leaf_newton_rows: row out of range"


def test_leaf_sums_with_many_nodes():
    # 2 x n_nodes above 2^22: one block of all items.
    n_nodes = (1 << 21) + 1
    node = np.array([n_nodes - 1, 0], np.int32)
    out = np.zeros(n_nodes, np.float32)
    g, h = np.array([2.0, -4.0]), np.array([1.0, 1.0])
    tt.x_trees_leaf_newton(a(node), a(g), a(h), a(out), [2, n_nodes, 1.0])
    assert out[-1] == -1.0 and out[0] == 2.0


# ---- tree walking ------------------------------------------------------------------------------------

def test_apply_and_shapes():
    offsets = np.array([0, 3, 4], np.int32)
    feature = np.array([1, -1, -1, 0], np.int32)
    threshold = np.array([0.5, 0, 0, 0], np.float32)
    left = np.array([1, -1, -1, -1], np.int32)
    rows = np.array([[0, 0.5], [0, np.nan], [0, -0.0]], np.float32)
    out = np.full((3, 2), -9, np.int32)
    assert tt.x_trees_apply(a(offsets), a(feature), a(threshold), a(left), a(rows), a(out), [3, 2, 0, 2]) == 3
    assert out.tolist() == [[1, 0], [2, 0], [1, 0]]
    cyc_left = np.array([1, 1, -1], np.int32)
    cyc = np.array([0, 3], np.int32)
    f0 = np.zeros(3, np.int32)
    t0 = np.ones(3, np.float32)
    out1 = np.full((1, 1), -9, np.int32)
    assert refusal(tt.x_trees_apply, a(cyc), a(f0), a(t0), a(cyc_left), a(rows[:1]), a(out1), [1, 2, 0, 1]) == \
        "x_trees apply: cycle in tree"
    empty = np.array([0, 3, 3], np.int32)
    assert refusal(tt.x_trees_apply, a(empty), a(feature), a(threshold), a(left), a(rows), a(out), [3, 2, 0, 2]) == \
        "x_trees apply: empty tree"
    assert refusal(tt.x_trees_apply, 0, 0, 0, 0, 0, 0, [1, 2, 1, 1]) == "x_trees_apply: need t1 > t0"
    shape = np.zeros(2, np.int32)
    stump = np.array([1, -1, -1], np.int32)
    tt.x_trees_tree_shape(a(stump), a(shape), [3])
    assert shape.tolist() == [1, 2]
    minus_two = np.array([-2], np.int32)
    assert refusal(tt.x_trees_tree_shape, a(minus_two), a(shape), [1]) == \
        "x_trees tree_shape: child out of range"
    num = np.zeros(3, np.int32)
    assert tt.x_trees_leaf_numbering(a(stump), a(num), [3]) == 2
    assert num.tolist() == [-1, 0, 1]


def test_leaf_utilities():
    leaves = np.array([[1, 0], [2, 0]], np.int32)
    offsets = np.array([0, 3, 4], np.int32)
    cols = np.array([-1, 0, 1, 2], np.int32)
    out = np.zeros((2, 3))
    tt.x_trees_onehot_leaves(a(leaves), a(offsets), a(cols), a(out), [2, 2, 3])
    assert out.tolist() == [[1, 0, 1], [0, 1, 1]]
    bad = np.array([[0, 0]], np.int32)
    assert refusal(tt.x_trees_onehot_leaves, a(bad), a(offsets), a(cols), a(out), [1, 2, 3]) == \
        "x_trees onehot_leaves: a row reached a node that is not a leaf column"
    values = np.arange(4, dtype=np.float32) + 1
    spread = np.full((4, 3), -1, np.float32)
    per_tree = np.arange(5, dtype=np.int32)
    tt.x_trees_spread_leaves(a(values), a(per_tree), a(spread), [4, 4, 3])
    assert spread.tolist() == [[1, 0, 0], [0, 2, 0], [0, 0, 3], [4, 0, 0]]
    node = np.array([1, 0], np.int32)
    vals = np.array([0.5, 3.0], np.float32)
    scores = np.array([1.0, 2.0])
    tt.x_trees_tree_score_add(a(node), a(vals), a(scores), [2, 0.1])
    assert scores.tolist() == [0.1 * 3.0 + 1.0, 0.1 * 0.5 + 2.0]


@pytest.mark.parametrize("pred,w,want", [([1, 2, 3], [0.2, 0.3, 0.5], 2), ([4, 4, 4], [1, 2, 3], 4),
                                         ([3, 1, 2], [0, 0, 0], 1), ([1, 5], [-2, -1], 5)])
def test_weighted_median(pred, w, want):
    p = np.array(pred, np.float32).reshape(-1, 1)
    out = np.zeros(1, np.float32)
    w = np.array(w, np.float64)
    tt.x_trees_weighted_median(a(p), a(w), a(out), [1, len(pred)])
    assert out[0] == want


def test_weighted_median_against_sort():
    rng = np.random.default_rng(1)
    E, n = 9, 40
    p = rng.standard_normal((E, n)).astype(np.float32)
    w = rng.random(E)
    out = np.zeros(n, np.float32)
    tt.x_trees_weighted_median(a(p), a(w), a(out), [n, E])
    for j in range(n):
        order = np.argsort(p[:, j], kind="stable")
        cum = np.cumsum(w[order])
        assert out[j] == p[order[np.searchsorted(cum, w.sum() * 0.5)], j]


def test_spread_leaves_refuses_offsets_outside_the_nodes():
    values = np.ones(3, np.float32)
    out = np.full(6, 7, np.float32)
    offsets = np.array([0, 4], np.int32)
    assert refusal(tt.x_trees_spread_leaves, a(values), a(offsets), a(out), [3, 1, 2]) == \
        "x_trees_spread_leaves: tree offsets outside the nodes"
    assert (out == 7).all()


@pytest.mark.parametrize("params", [
    [2 ** 61 + 1, 2, 0, 1],  # rows * 8 bytes wraps: the walk once read far past the rows
    [2 ** 62, 2, 0, 1],
    [3, 2, 0, 2 ** 62],  # the tree offsets would hold t1 + 1 entries
])
def test_apply_refuses_counts_whose_bytes_overflow(params):
    offsets = np.array([0, 3], np.int32)
    feature = np.array([1, -1, -1], np.int32)
    threshold = np.zeros(3, np.float32)
    left = np.array([1, -1, -1], np.int32)
    rows = np.zeros((3, 2), np.float32)
    out = np.full(3, -9, np.int32)
    assert refusal(tt.x_trees_apply, a(offsets), a(feature), a(threshold), a(left), a(rows), a(out), params) == \
        "x_trees_apply: size product overflows int64"
    assert (out == -9).all()


@pytest.mark.parametrize("at", [0, 4, 8, 16])
def test_onehot_output_over_the_leaf_columns_sets_the_columns_checked(at):
    """The one-hot output laid over the leaf column map: every column is read once, checked
    and set, in row and tree order, so a later row reads what an earlier one stored there
    (the loop's order) or the call refuses; no cell outside the output is written."""
    leaves = np.array([[1, 0], [2, 0], [1, 0]], np.int32)
    offsets = np.array([0, 3], np.int32)
    n_rows, n_trees, n_cols = 3, 2, 3
    back = np.zeros(at + 8 * n_rows * n_cols + 16, np.uint8)
    cols = back[:16].view(np.int32)
    cols[:] = [-1, 0, 1, 2]
    out = back[at:at + 8 * n_rows * n_cols].view(np.float64)
    sim = back.copy()
    s_cols, s_out = sim[:16].view(np.int32), sim[at:at + 8 * n_rows * n_cols].view(np.float64)
    refused = False
    for i in range(n_rows):
        for t in range(n_trees):
            col = int(s_cols[offsets[t] + leaves[i, t]])
            if not 0 <= col < n_cols:
                refused = True
                break
            s_out[i * n_cols + col] = 1.0
        if refused:
            break
    args = (a(leaves), a(offsets), a(cols), a(out), [n_rows, n_trees, n_cols])
    if refused:
        assert refusal(tt.x_trees_onehot_leaves, *args) == \
            "x_trees onehot_leaves: a row reached a node that is not a leaf column"
    else:
        assert tt.x_trees_onehot_leaves(*args) == n_rows
    assert back.tolist() == sim.tolist()


def test_spread_leaves_over_its_offsets_spreads_the_offsets_checked():
    # The output lies over the offsets: the first node's vector overwrites them while the loop
    # still walks the tree. The tree walked is the tree checked, and nothing past the output
    # is touched.
    block = np.array([0, 2, 7, 7], np.int32)
    values = np.array([1.0, 5.0], np.float32)
    tt.x_trees_spread_leaves(a(values), a(block), a(block), [2, 1, 1])
    assert block[:2].view(np.float32).tolist() == [1.0, 5.0]
    assert block[2:].tolist() == [7, 7]


def _split_and_blocks(monkeypatch, threads, run, n, block):
    """run(lo, hi) over all n rows at `threads` workers, and over blocks of `block` rows (each
    below the split threshold) with no worker count set: the two results' bytes."""
    monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    blocks = [run(lo, min(n, lo + block)) for lo in range(0, n, block)]
    if threads is not None:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    return run(0, n), blocks


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("mode", [0, 1, 2])
def test_margin2_split_over_workers_gives_the_bits_of_blocks_run_alone(monkeypatch, threads, mode):
    # 300001 rows split into tasks from 131072; blocks of 65536 stay inline.
    rng = np.random.default_rng(mode)
    s = rng.standard_normal(2 * 300001)
    s[::7] = s[1::7][:len(s[::7])]

    def run(lo, hi):
        out = np.zeros(hi - lo, np.int32) if mode == 1 else np.zeros((hi - lo) * (2 if mode == 2 else 1))
        part = np.ascontiguousarray(s[2 * lo:2 * hi])
        assert tt.x_trees_margin2(a(part), a(out), [hi - lo, mode]) is not None
        return out

    whole, blocks = _split_and_blocks(monkeypatch, threads, run, 300001, 65536)
    assert whole.tobytes() == np.concatenate(blocks).tobytes()


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("kind,k", [(0, 1), (1, 1), (2, 3)])
def test_gradients_split_over_workers_give_the_bits_of_blocks_run_alone(monkeypatch, threads, kind, k):
    # 200003 rows (of k class-major columns) split into tasks from 131072 cells; blocks of
    # 32768 rows stay inline.
    n = 200003
    rng = np.random.default_rng(kind)
    raw = rng.standard_normal(k * n) * 20.0
    y = (rng.integers(0, k, n) if kind == 2 else rng.random(n) < 0.5).astype(np.float32)
    y[::13] = np.nan if kind == 2 else y[::13]

    def run(lo, hi):
        m = hi - lo
        part = np.ascontiguousarray(raw.reshape(k, n)[:, lo:hi]).ravel()
        g, h, ng = np.zeros(k * m), np.zeros(k * m), np.zeros(k * m, np.float32)
        params = [m, kind, k] if kind == 2 else [m, kind]
        tt.x_trees_gradients(a(part), a(np.ascontiguousarray(y[lo:hi])), a(g), a(h), a(ng), params)
        return [x.reshape(k, m) for x in (g, h, ng)]

    whole, blocks = _split_and_blocks(monkeypatch, threads, run, n, 32768)
    for j in range(3):
        assert whole[j].tobytes() == np.concatenate([b[j] for b in blocks], axis=1).tobytes()
