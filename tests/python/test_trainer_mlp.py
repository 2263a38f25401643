"""deruzo_trainer: small MLP steps and batched MLP sessions."""
import re

import numpy as np
import pytest

import deruzo_trainer as dt

SENT = np.float32(-3.5)


def a(x):
    return x.ctypes.data


def ftz(x):
    x = np.ascontiguousarray(x, np.float32).copy()
    b = x.view(np.uint32)
    b[(b & 0x7F800000) == 0] &= 0x80000000
    return x


def small(name, rows, cols, *arrays, extra=()):
    n = cols if name == "mlp_sum_rows" else rows * cols
    out = np.full(n, SENT, np.float32)
    args = [a(x) for x in arrays] + [a(out), [rows, cols, *extra]]
    assert getattr(dt, name)(*args) == n
    return out


def test_small_operations_values():
    g = np.random.default_rng(0)
    x = g.standard_normal((256, 64)).astype(np.float32)
    x[0, 0], x[1, 0] = 1e-39, -1e-39
    b = g.standard_normal(64).astype(np.float32)
    y = small("mlp_bias_activation", 256, 64, x, b, extra=(0,))
    assert np.array_equal(y, ftz(ftz(x) + ftz(b)).ravel())
    yr = small("mlp_bias_activation", 256, 64, x, b, extra=(1,))
    want = ftz(ftz(x) + ftz(b))
    want[want <= 0] = 0
    assert np.array_equal(yr.view(np.uint32), want.ravel().view(np.uint32))
    s = small("mlp_sum_rows", 256, 64, x)
    acc = np.zeros(64, np.float32)
    for r in range(256):
        acc = ftz(acc + ftz(x[r]))
    assert np.array_equal(s, acc)
    assert np.allclose(s, x.astype(np.float64).sum(axis=0), rtol=1e-5, atol=1e-4)
    act = np.array([0.0, -0.0, 1e-45, 2.0, -1.0, 3.0], np.float32)
    up = np.array([5.0, 5.0, 7.0, 1e-40, 4.0, -2.0], np.float32)
    d = small("mlp_relu_backward", 1, 6, act, up)
    assert np.array_equal(d.view(np.uint32), np.array([0, 0, 7.0, 0, 0, -2.0], np.float32).view(np.uint32))
    # -0 sums become +0 under the ReLU.
    z = small("mlp_bias_activation", 1, 1, np.array([-0.0], np.float32), np.array([-0.0], np.float32), extra=(1,))
    assert z.view(np.uint32)[0] == 0


def test_sum_rows_flushes_operands():
    assert small("mlp_sum_rows", 2, 1, np.array([2e-38, 2e-38], np.float32))[0] == np.float32(4e-38)
    assert small("mlp_sum_rows", 2, 1, np.array([1e-39, 1e-39], np.float32))[0] == 0


SMALL_REFUSALS = [
    ("mlp_sum_rows", [257, 1], "small MLP operations require rows 1..256 and cols 1..64"),
    ("mlp_sum_rows", [1, 65], "small MLP operations require rows 1..256 and cols 1..64"),
    ("mlp_sum_rows", [0, 1], "small MLP operations require rows 1..256 and cols 1..64"),
    ("mlp_sum_rows", [1, 2, 3], "mlp_sum_rows params must be [rows,cols]"),
    ("mlp_relu_backward", [1], "mlp_relu_backward params must be [rows,cols]"),
    ("mlp_bias_activation", [1, 2], "mlp_bias_activation params must be [rows,cols,relu_flag]"),
    ("mlp_bias_activation", [1, 2, 2], "mlp_bias_activation relu_flag must be 0 or 1"),
    ("mlp_bias_activation", [1, 2, -1], "mlp_bias_activation relu_flag must be 0 or 1"),
    ("mlp_bias_activation", [True, 2, 0], "training host: integers expected, not booleans"),
    ("mlp_relu_backward", [2, np.bool_(True)], "training host: integers expected, not booleans"),
]


@pytest.mark.parametrize("name,params,msg", SMALL_REFUSALS)
def test_small_operation_refusals(name, params, msg):
    x = np.full(8, np.nan, np.float32)
    out = np.full(8, SENT, np.float32)
    n_in = 1 if name == "mlp_sum_rows" else 2
    with pytest.raises(Exception, match="^" + re.escape(msg) + "$"):
        getattr(dt, name)(*([a(x)] * n_in), a(out), params)
    assert (out == SENT).all()


@pytest.mark.parametrize("name,inputs,params", [
    ("mlp_bias_activation", ([3.4e38], [3.4e38]), [1, 1, 0]),
    ("mlp_bias_activation", ([1.0], [np.inf]), [1, 1, 0]),
    ("mlp_relu_backward", ([1.0], [np.nan]), [1, 1]),
    ("mlp_sum_rows", ([3e38, 3e38],), [2, 1]),
])
def test_small_operation_nonfinite(name, inputs, params):
    arrays = [np.array(v, np.float32) for v in inputs]
    out = np.full(2, SENT, np.float32)
    with pytest.raises(Exception, match="^small MLP operation has nonfinite input or output$"):
        getattr(dt, name)(*[a(x) for x in arrays], a(out), params)
    assert (out == SENT).all()


def test_small_operation_null_addresses():
    x = np.ones(4, np.float32)
    with pytest.raises(Exception, match="^deruzo: null float32 buffer address$"):
        dt.mlp_sum_rows(a(x), 0, [2, 2])
    out = np.full(4, SENT, np.float32)
    with pytest.raises(Exception, match="^deruzo: null float32 buffer address$"):
        dt.mlp_relu_backward(a(x), 0 * a(x), a(out), [2, 2])
    with pytest.raises(Exception, match="^training host: integers expected, not booleans$"):
        dt.mlp_sum_rows(True, a(out), [2, 2])
    assert (out == SENT).all()


def test_sessions_rows():
    assert dt.mlp_sessions_rows([(2, 8), (0, 8), (5, 8)], 8) == 7
    for shapes in ([(2, 8), (3, 4)], [], [(2, 8, 1)], [(-1, 8)]):
        with pytest.raises(Exception, match=r"^MLP sessions require at least one \(rows, width\) input$"):
            dt.mlp_sessions_rows(shapes, 8)


def net(d_in, hid, d_out, seed=0):
    g = np.random.default_rng(seed)
    return [g.standard_normal(s).astype(np.float32) * 0.5 for s in ((hid, d_in), hid, (d_out, hid), d_out)]


def sessions(ws, xs, d_in, hid, d_out, out_rows=None):
    R = sum(len(x) for x in xs) if out_rows is None else out_rows
    out = np.full(max(R, 1) * d_out, SENT, np.float32)
    k = dt.mlp_sessions([a(out)] + [a(w) for w in ws], [a(x) if len(x) else 0 for x in xs],
                        [(len(x), d_in) for x in xs], [d_in, hid, d_out])
    return k, out


@pytest.mark.parametrize("shape", [(3, 5, 2), (17, 40, 9), (64, 130, 10)])
def test_sessions_against_float64(shape):
    d_in, hid, d_out = shape
    ws = net(d_in, hid, d_out)
    g = np.random.default_rng(1)
    xs = [g.standard_normal((r, d_in)).astype(np.float32) for r in (3, 0, 7, 1)]
    k, out = sessions(ws, xs, d_in, hid, d_out)
    assert k == 11 * d_out
    X = np.concatenate(xs).astype(np.float64)
    W1, b1, W2, b2 = (w.astype(np.float64) for w in ws)
    want = np.maximum(X @ W1.T + b1, 0) @ W2.T + b2
    assert np.abs(out.reshape(11, d_out) - want).max() <= 1e-5 * max(1.0, np.abs(want).max())


def test_sessions_refusals():
    ws = net(3, 4, 2)
    x = np.ones((2, 3), np.float32)
    out = np.full(8, SENT, np.float32)
    base = [a(out)] + [a(w) for w in ws]
    cases = [
        ([a(x)], [(2, 3), (1, 3)], [3, 4, 2], "neural MLP sessions: metadata length mismatch"),
        ([], [], [3, 4, 2], "neural MLP sessions: invalid metadata"),
        ([a(x)], [(2, 3)], [3, 0, 2], "neural MLP sessions: invalid metadata"),
        ([a(x)], [(2, 3)], [65536, 32768, 2], "neural MLP sessions: weights exceed index range"),
        ([0], [(2, 3)], [3, 4, 2], "neural MLP sessions: invalid session rows/address"),
        ([a(x)], [(-1, 3)], [3, 4, 2], "neural MLP sessions: invalid session rows/address"),
        ([a(x), a(x)], [(2**31 - 2, 3), (2, 3)], [3, 4, 2], "neural MLP sessions: invalid session rows/address"),
        ([a(x)], [(2**29, 3)], [3, 4, 2], "neural MLP sessions: activation exceeds index range"),
    ]
    for inputs, shapes, params, msg in cases:
        with pytest.raises(Exception, match="^" + re.escape(msg) + "$"):
            dt.mlp_sessions(base, inputs, shapes, params)
    bad = [w.copy() for w in ws]
    bad[3][1] = np.nan
    with pytest.raises(Exception, match="^neural MLP sessions: nonfinite weights$"):
        dt.mlp_sessions([a(out)] + [a(w) for w in bad], [0], [(0, 3)], [3, 4, 2])
    xb = x.copy()
    xb[1, 2] = np.inf
    with pytest.raises(Exception, match="^neural MLP sessions: nonfinite input$"):
        dt.mlp_sessions(base, [a(xb)], [(2, 3)], [3, 4, 2])
    huge = [w.copy() for w in ws]
    huge[3][:] = 3.4e38
    huge[2][:] = 1e38
    with pytest.raises(Exception, match="^neural MLP sessions: nonfinite logits$"):
        dt.mlp_sessions([a(out)] + [a(w) for w in huge], [a(x)], [(2, 3)], [3, 4, 2])
    assert (out == SENT).all()
    # All sessions empty: the weights are checked, nothing is written.
    assert dt.mlp_sessions(base, [0, 0], [(0, 3), (0, 99)], [3, 4, 2]) == 0
    assert (out == SENT).all()
