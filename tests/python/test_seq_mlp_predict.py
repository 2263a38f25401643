"""mlp_predict of deruzo_seqmodel against a float64 numpy perceptron: every activation,
zero to two hidden layers, two-column probabilities, chunking, refusals and worker counts."""
import numpy as np
import pytest

import deruzo_seqmodel as m

F32 = np.float32


def f32(a):
    return np.ascontiguousarray(a, dtype=F32)


def act64(x, code):
    if code == 1:
        return 1 / (1 + np.exp(-x))
    if code == 2:
        return np.tanh(x)
    if code == 3:
        return np.maximum(x, 0)
    if code == 4:
        e = np.exp(x - x.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)
    return x


def forward64(p, X, sizes, hidden, output):
    a = X.astype(np.float64)
    off = 0
    for l in range(len(sizes) - 1):
        fi, fo = sizes[l], sizes[l + 1]
        W = p[off:off + fi * fo].reshape(fi, fo).astype(np.float64)
        b = p[off + fi * fo:off + fi * fo + fo].astype(np.float64)
        off += (fi + 1) * fo
        a = act64(a @ W + b, output if l == len(sizes) - 2 else hidden)
    return a


def n_params(sizes):
    return sum((sizes[k] + 1) * sizes[k + 1] for k in range(len(sizes) - 1))


def predict(p, X, hidden_sizes, O, hidden, output, chunk=None, flag=None):
    N, D = X.shape
    width = 2 if (flag == 1 and O == 1) else O
    out = np.full((N, width), 7.0, F32)
    ints = [N, D, O, hidden, output, chunk or N, len(hidden_sizes), *hidden_sizes]
    if flag is not None:
        ints.append(flag)
    got = m.mlp_predict([X.ctypes.data, p.ctypes.data, out.ctypes.data], ints)
    assert got == N * width
    return out


@pytest.mark.parametrize("hidden_sizes", [[], [5], [6, 4]])
@pytest.mark.parametrize("hidden", [0, 1, 2, 3])
@pytest.mark.parametrize("output", [0, 1, 2, 3, 4])
def test_predict_follows_the_float64_network(hidden_sizes, hidden, output):
    rng = np.random.default_rng(len(hidden_sizes) * 20 + hidden * 5 + output)
    N, D, O = 9, 3, 3
    sizes = [D, *hidden_sizes, O]
    p = f32(rng.normal(size=n_params(sizes)))
    X = f32(rng.normal(size=(N, D)))
    out = predict(p, X, hidden_sizes, O, hidden, output)
    np.testing.assert_allclose(out, forward64(p, X, sizes, hidden, output), rtol=1e-5, atol=1e-6)
    for chunk in (1, 4, 50):
        assert predict(p, X, hidden_sizes, O, hidden, output, chunk).tobytes() == out.tobytes()


def test_two_column_probabilities_only_for_one_output_and_flag_one():
    rng = np.random.default_rng(1)
    X = f32(rng.normal(size=(6, 2)))
    p1 = f32(rng.normal(size=n_params([2, 4, 1])))
    pairs = predict(p1, X, [4], 1, 2, 1, 4, flag=1)
    q = forward64(p1, X, [2, 4, 1], 2, 1)[:, 0]
    np.testing.assert_allclose(pairs[:, 1], q, rtol=1e-5)
    assert (pairs[:, 0] == F32(1) - pairs[:, 1]).all()
    single = predict(p1, X, [4], 1, 2, 1, flag=2)
    assert single[:, 0].tobytes() == pairs[:, 1].tobytes()
    p2 = f32(rng.normal(size=n_params([2, 4, 2])))
    assert predict(p2, X, [4], 2, 2, 1, flag=1).shape == (6, 2)
    # H + 9 items: neither of the last two is read
    out = np.zeros(6, F32)
    assert m.mlp_predict([X.ctypes.data, p1.ctypes.data, out.ctypes.data], [6, 2, 1, 2, 1, 6, 1, 4, 1, "x"]) == 6


def test_activation_edges():
    # one unit, identity weight 1: the logistic of ±90 and 0, the rectifier of NaN and −0
    p = f32([1.0, 0.0])
    X = f32([[0.0], [90.0], [-90.0], [np.nan], [-0.0]])
    lo = predict(p, X, [], 1, 0, 1)[:, 0]
    assert lo[0] == 0.5 and lo[1] == 1.0 and lo[2] == 0 and not np.signbit(lo[2]) and np.isnan(lo[3])
    re = predict(p, X, [], 1, 0, 3)[:, 0]
    assert re[3] == 0 and not np.signbit(re[3]) and not np.signbit(re[4])


def test_refusals_in_order():
    X = np.ones(4, F32)
    p = np.ones(50, F32)
    out = np.full(8, 7.0, F32)
    good = [X.ctypes.data, p.ctypes.data, out.ctypes.data]
    L = "mlp_predict: requires 3 addresses and >= 7 integer parameters"
    V = "mlp_predict: N, D, O, chunk >= 1"
    cases = [
        (good[:2], [2, 2, 1, 0, 0, 1, 0], L), (good, [2, 2, 1, 0, 0, 1], L),
        (good, [0, 2, 1, 0, 0, 1, 0], V), (good, [2, 0, 1, 0, 0, 1, 0], V), (good, [2, 2, 0, 0, 0, 1, 0], V),
        (good, [2, 2, 1, 0, 0, 0, 0], V),
        (good, [2, 2, 1, 9, 0, 1, 1, 0], "mlp: every hidden layer needs at least one unit"),
        (good, [2, 2, 1, 4, 0, 1, 0], "mlp: unknown activation code"),
        (good, [2, 2, 1, 0, 5, 1, 0], "mlp: unknown activation code"),
        (good, [2, 2, 1, -1, 0, 1, 0], "mlp: unknown activation code"),
        (good, [2, 2, 1, 0, 0, 1, 2, 2**40, 2**40], "mlp_predict: size product overflows int64"),
        (good, [2**40, 2**40, 1, 0, 0, 1, 0], "mlp_predict: size product overflows int64"),
        (good, [2, 2**63 - 1, 1, 0, 0, 1, 0], "mlp_predict: size product overflows int64"),
        ([0] + good[1:], [2, 2, 1, 0, 0, 1, 0], "sequence: null float32 buffer for X"),
        ([good[0], 0, good[2]], [2, 2, 1, 0, 0, 1, 0], "sequence: null float32 buffer for params"),
        (good[:2] + [0], [2, 2, 1, 0, 0, 1, 0], "sequence: null float32 buffer for out"),
        (good, [2, 2, 1, 0, 0, 1, 2, 3], None),
    ]
    for addrs, ints, msg in cases:
        with pytest.raises(Exception) as e:
            m.mlp_predict(addrs, ints)
        assert type(e.value) is Exception
        if msg is not None:
            assert str(e.value) == msg
        assert (out == 7).all()
    # a negative hidden count reads as none
    assert m.mlp_predict(good, [2, 2, 1, 0, 0, 1, -3]) == 2


def test_bits_do_not_depend_on_the_worker_count(monkeypatch):
    rng = np.random.default_rng(5)
    sizes = [20, 64, 32, 5]
    p = f32(rng.normal(size=n_params(sizes)) * 0.3)
    X = f32(rng.normal(size=(700, 20)))
    outs = []
    for threads in ("1", "3", ""):
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        outs.append(predict(p, X, [64, 32], 5, 2, 4, 256).tobytes())
    assert outs[0] == outs[1] == outs[2]
