import math
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_treetools as tt
from test_treetools_draws import keys
from testutil import refusal

F32 = np.float32
UNKNOWN = "x_trees dart: unknown or closed session handle"


def a(x):
    return x.ctypes.data


class Session:
    """A DART session and a float32 re-implementation of its squared-error state."""

    def __init__(self, x, y, base, iterations, node_cap):
        self.x, self.y = x, y
        self.base = np.array([base], np.float32)
        self.N, self.F = x.shape
        self.handle = tt.x_trees_dart_open(a(x), a(y), a(self.base), [self.N, self.F, 1, 0, iterations, node_cap])
        self.scores = np.full(self.N, self.base[0], np.float32)
        self.dropped = np.zeros(self.N, np.float32)
        self.trees = {}

    def step(self, n, coefs, thresholds, seed, stream, skip):
        mask = np.full(max(n, 1), -1, np.int32)
        flag = np.full(1, -1, np.int32)
        c = np.asarray(coefs, np.float32) if n else np.zeros(1, np.float32)
        t = np.asarray(thresholds, np.uint64) if n else np.zeros(1, np.uint64)
        assert tt.x_trees_dart_step(self.handle, a(c), a(t), a(mask), a(flag), [], [n, seed, stream, skip]) == n
        k = keys(seed, stream, n + 1)
        want = [int(k[0] >= skip and k[r + 1] < int(thresholds[r])) for r in range(n)]
        if n:
            assert mask[:n].tolist() == want
        D = np.zeros(self.N, np.float32)
        for r in range(n):
            if want[r]:
                leaf, values = self.trees[r]
                D = D + values[leaf] * F32(coefs[r])
        self.dropped = D
        self.scores = self.scores - D
        self.neg = -(self.scores - self.y)
        return flag[0]

    def add(self, slot, left, feature, threshold, shrink, drop, lam):
        T = len(left)
        feat = np.array(feature, np.int32)
        thr = np.array(threshold, np.float32)
        lc = np.array(left, np.int32)
        out = np.zeros(T, np.float32)
        bag = np.zeros(1, np.int32)
        assert tt.x_trees_dart_add(self.handle, a(feat), a(thr), a(lc), a(out), a(bag),
                                   [slot, 0, 0, T, shrink, drop, lam, 0.0, 0.0, 0]) == T
        leaf = np.zeros(self.N, np.int64)
        for i in range(self.N):
            node = 0
            while lc[node] != -1:
                node = lc[node] if thr[node] >= self.x[i, feat[node]] else lc[node] + 1
            leaf[i] = node
        G = np.zeros(T, np.float32)
        H = np.zeros(T, np.float32)
        for i in range(self.N):
            G[leaf[i]] = G[leaf[i]] + (-self.neg[i])
            H[leaf[i]] = H[leaf[i]] + F32(1)
        d = F32(lam) + H
        values = np.where(d > 0, -G / d, F32(0)).astype(np.float32)
        np.testing.assert_array_equal(out.view(np.uint32), values.view(np.uint32))
        self.trees[slot] = (leaf, values)
        self.scores = F32(shrink) * values[leaf] + (F32(drop) * self.dropped + self.scores)
        return out

    def close(self):
        flag = np.full(1, -1, np.int32)
        assert tt.x_trees_dart_close(self.handle, a(flag)) == 0
        return flag[0]


def test_squared_error_session_end_to_end():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((300, 3)).astype(np.float32)
    y = (2 * x[:, 0] - x[:, 1] + 0.1 * rng.standard_normal(300)).astype(np.float32)
    s = Session(x, y, 0.25, 4, 7)
    stump = ([1, -1, -1], [0, 0, 0], [0.0, 0, 0])
    deep = ([1, 3, 5, -1, -1, -1, -1], [0, 1, 1, 0, 0, 0, 0], [0.1, -0.5, 0.4, 0, 0, 0, 0])
    assert s.step(0, [], [], 1, 2, 0) == 0
    s.add(0, *stump, 0.5, 0.0, 1.0)
    assert s.step(1, [0.5], [2**53], 1, 2, 0) == 0
    s.add(1, *deep, 0.5, 0.5, 1.0)
    assert s.step(2, [0.5, 0.5], [2**52, 2**52], 7, 3, 0) == 0
    s.add(2, *deep, 0.4, 0.6, 0.5)
    assert s.step(3, [0.5, 0.5, 0.4], [0, 2**53, 2**53], 9, 9, 2**53) == 0
    s.add(3, *stump, 0.3, 0.7, 2.0)
    assert s.close() == 0
    assert refusal(tt.x_trees_dart_close, s.handle, a(np.zeros(1, np.int32))) == UNKNOWN


def test_handles_and_walk_failures():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = r"""
import numpy as np, deruzo_treetools as tt
x = np.zeros((4, 2), np.float32); y = np.zeros(4, np.float32); b = np.zeros(1, np.float32)
open_ = lambda: tt.x_trees_dart_open(x.ctypes.data, y.ctypes.data, b.ctypes.data, [4, 2, 1, 7, 2, 3])
f = np.zeros(1, np.int32)
h = [open_(), open_(), open_()]
tt.x_trees_dart_close(h[1], f.ctypes.data)
print(h, open_())
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["[1,", "2,", "3]", "4"]
    x = np.zeros((4, 2), np.float32)
    y = np.zeros(4, np.float32)
    b = np.zeros(1, np.float32)
    h = tt.x_trees_dart_open(a(x), a(y), a(b), [4, 2, 1, 0, 2, 3])
    bad_left = np.array([0, -1, -1], np.int32)
    feat = np.zeros(3, np.int32)
    thr = np.zeros(3, np.float32)
    out = np.zeros(3, np.float32)
    tt.x_trees_dart_add(h, a(feat), a(thr), a(bad_left), a(out), 0, [0, 0, 0, 3, 1.0, 0.0, 1.0, 0.0, 0.0, 0])
    flag = np.zeros(1, np.int32)
    assert tt.x_trees_dart_close(h, a(flag)) == 0 and flag[0] == 1


@pytest.mark.parametrize("params,message", [
    ([4, 2, 1, 0, 2, 65536], "x_trees dart_open: needs rows, features, classes, iterations and 1 <= node_cap <= 65535"),
    ([4, 2, 0, 0, 2, 3], "x_trees dart_open: needs rows, features, classes, iterations and 1 <= node_cap <= 65535"),
    ([4, 2, 1, 0, 2], "x_trees_dart_open: params must hold 6 values"),
    ([2**40, 2, 2**20, 0, 2**10, 3], "x_trees dart_open: size product overflows int64"),
])
def test_open_refusals(params, message):
    z = np.zeros(4, np.float32)
    assert refusal(tt.x_trees_dart_open, a(z), a(z), a(z), params) == message


def test_step_and_add_refusals():
    x = np.zeros((4, 2), np.float32)
    y = np.zeros(4, np.float32)
    h = tt.x_trees_dart_open(a(x), a(y), a(y), [4, 2, 1, 0, 2, 3])
    z = np.zeros(4, np.float32)
    i = np.zeros(4, np.int32)
    msg = "x_trees dart_step: iteration count or targets out of range"
    assert refusal(tt.x_trees_dart_step, h, a(z), a(z), a(i), a(i), [], [3, 0, 0, 0]) == msg
    assert refusal(tt.x_trees_dart_step, h, a(z), a(z), a(i), a(i), [1], [0, 0, 0, 0]) == msg
    assert refusal(tt.x_trees_dart_step, 999, a(z), a(z), a(i), a(i), [], [0, 0, 0, 0]) == UNKNOWN
    args = (h, a(i), a(z), a(i), a(z), a(i))
    assert refusal(tt.x_trees_dart_add, *args, [0, 1, 0, 3, 1.0, 0, 1, 0, 0, 0]) == \
        "x_trees dart_add: tree or class index out of range"
    assert refusal(tt.x_trees_dart_add, *args, [0, 0, 0, 4, 1.0, 0, 1, 0, 0, 0]) == \
        "x_trees dart_add: a tree with more nodes than 2 * num_leaves - 1"
    assert refusal(tt.x_trees_dart_add, *args, [0, 0, 0, 1, 1.0, 0, 1, 0, 0, 5]) == \
        "x_trees dart_add: bag row count out of range"
    assert refusal(tt.x_trees_dart_add, *args, [0] * 9) == "x_trees_dart_add: params must hold 10 values"
    tt.x_trees_dart_close(h, a(i))


def test_thresholds_and_rescale():
    w = np.ones(10)
    coef = np.ones(10)
    c32 = np.zeros(10, np.float32)
    th = np.zeros(10, np.uint64)
    S = np.array([10.0])
    assert tt.x_trees_dart_thresholds(a(w), a(coef), a(c32), a(th), a(S), [10, 1, 1, 0], 0.1) == 10
    assert (th == math.ceil(0.1 * 2**53)).all() and (c32 == 1).all()
    tt.x_trees_dart_thresholds(a(w), a(coef), a(c32), a(th), a(S), [4, 1, 1, 1], 0.5)
    assert th[:4].tolist() == [2**51] * 4
    tt.x_trees_dart_thresholds(a(w), a(coef), a(c32), a(th), a(S), [3, 1, 1, 0], 1.5)
    assert th[:3].tolist() == [2**53] * 3
    assert tt.x_trees_dart_thresholds(0, 0, 0, 0, 0, [0, 1, 1, 0], "x") == 0
    zero = np.array([0.0])
    tt.x_trees_dart_thresholds(a(w), a(coef), a(c32), a(th), a(zero), [3, 1, 0, 0], 0.5)
    assert th[:3].tolist() == [0, 0, 0]
    w = np.array([1.0, 1.0, 0.0])
    coef = np.array([2.0, 4.0, 0.0])
    mask = np.array([1, 1], np.int32)
    S = np.array([2.0])
    k, nw, phi = tt.x_trees_dart_rescale(a(w), a(coef), a(mask), a(S), [2, 1, 0, 0], 0.3)
    assert (k, nw, phi) == (2, 0.3 / 3, 2.0 / 3)
    assert coef.tolist() == [phi * 2.0, phi * 4.0, nw] and w.tolist() == [phi, phi, nw]
    s_want = math.fma(-(1 / 3), 1.0, math.fma(-(1 / 3), 1.0, 2.0)) if hasattr(math, "fma") else None
    if s_want is not None:
        assert S[0] == nw + s_want
    assert refusal(tt.x_trees_dart_rescale, a(w), a(coef), a(mask), a(S), [2, 0, 0, 0], 0.3) == \
        "x_trees_dart_rescale: needs k >= 1"


def test_predict_against_float64():
    rng = np.random.default_rng(3)
    rows, F, K, T = 50, 3, 2, 5
    x = rng.standard_normal((rows, F)).astype(np.float32)
    trees = []
    for t in range(T):
        left = np.array([1, -1, -1], np.int32)
        feat = np.array([t % F, 0, 0], np.int32)
        thr = np.array([rng.standard_normal(), 0, 0], np.float32)
        vals = rng.standard_normal(3).astype(np.float32)
        trees.append((feat, thr, left, vals))
    coef = rng.random(T).tolist()
    base = [0.5, -0.25]
    out = np.zeros(K * rows)
    forest = [[a(tr[j]) for tr in trees] for j in range(4)]
    assert tt.x_trees_dart_predict(a(x), forest, [3] * T, coef, base, a(out), [rows, F, K]) == rows
    want = np.zeros((K, rows))
    for c in range(K):
        for i in range(rows):
            acc = base[c]
            for t in range(c, T, K):
                feat, thr, left, vals = trees[t]
                node = 1 if thr[0] >= x[i, feat[0]] else 2
                acc = acc + coef[t] * float(vals[node])
            want[c, i] = acc
    np.testing.assert_array_equal(out.reshape(K, rows), want)
    assert refusal(tt.x_trees_dart_predict, a(x), forest, [3] * T, coef, base + [0.0], a(out), [rows, F, K]) == \
        "x_trees dart_predict: needs features, classes, trees and one address per tree and class"
    assert refusal(tt.x_trees_dart_predict, a(x), forest[:3], [3] * T, coef, base, a(out), [rows, F, K]) == \
        "x_trees_dart_predict: forest must hold 4 address lists"
    assert tt.x_trees_dart_predict(0, [[], [], [], []], [], [], [], 0, [0, 0, 0]) == 0


@pytest.mark.parametrize("objective,K", [(1, 1), (7, 1), (2, 3)])
def test_logistic_and_softmax_leaf_values(objective, K):
    rng = np.random.default_rng(objective)
    N = 500
    x = rng.standard_normal((N, 2)).astype(np.float32)
    y = (rng.integers(0, K, N) if K > 1 else rng.integers(0, 2, N)).astype(np.float32)
    base = rng.standard_normal(K).astype(np.float32)
    h = tt.x_trees_dart_open(a(x), a(y), a(base), [N, 2, K, objective, 2, 3])
    flag = np.zeros(1, np.int32)
    z = np.zeros(1, np.float32)
    tt.x_trees_dart_step(h, a(z), a(z), a(flag), a(flag), [], [0, 0, 0, 0])
    s = base.astype(np.float64)
    if K == 1:
        p = np.full(N, 1 / (1 + math.exp(-s[0])))
        grads = [p - y]
        hess = [p * (1 - p)]
    else:
        e = np.exp(s - s.max())
        p = e / e.sum()
        grads = [p[c] - (y == c) for c in range(K)]
        hess = [np.full(N, (1 - p[c]) * p[c] * K / (K - 1)) for c in range(K)]
    leaf = np.array([-1], np.int32)
    feat = np.zeros(1, np.int32)
    thr = np.zeros(1, np.float32)
    for c in range(K):
        out = np.zeros(1, np.float32)
        tt.x_trees_dart_add(h, a(feat), a(thr), a(leaf), a(out), 0, [c, c, 0, 1, 1.0, 0.0, 1.0, 0.0, 0.0, 0])
        want = -np.sum(grads[c]) / (1.0 + np.sum(hess[c]))
        assert out[0] == pytest.approx(want, rel=1e-4, abs=1e-6)
    assert tt.x_trees_dart_close(h, a(flag)) == 0 and flag[0] == 0


def test_node_counts_and_offsets_that_would_wrap_are_refused():
    x = np.zeros((1, 1), np.float32)
    one = np.zeros(1, np.int32)
    out = np.zeros(1)
    forest = [[a(one)] * 2] * 4
    assert refusal(tt.x_trees_dart_predict, a(x), forest, [1, 2**63 - 1], [1.0, 1.0], [0.0], a(out), [1, 1, 1]) == \
        "x_trees dart_predict: more than 2^31 forest nodes"
    y = np.zeros(1, np.float32)
    h = tt.x_trees_dart_open(a(x), a(y), a(y), [1, 1, 1, 0, 1, 3])
    f = np.zeros(3, np.float32)
    assert refusal(tt.x_trees_dart_add, h, a(one), a(f), a(one), a(f), 0, [0, 0, 2**63 - 2, 3, 1.0, 0, 1, 0, 0, 0]) \
        == "x_trees dart_add: a tree with more nodes than 2 * num_leaves - 1"
    tt.x_trees_dart_close(h, a(one))
