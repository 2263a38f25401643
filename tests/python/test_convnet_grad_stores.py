"""deruzo_convnet: a convolution backward whose weight and bias gradients share memory stores all of
dw, then db, so that db's values are the ones left where the two meet."""
import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import addr, bits, set_threads

# One 1 × 2 × 2 image through 1 × 1 kernels, 1 -> 2 channels; the biases keep both channels
# above zero, so the block's ReLU passes every gradient.
X = np.array([1, 2, 3, 4], np.float32)
W = np.array([0.5, -1], np.float32)
B = np.array([0, 10], np.float32)
DOUT = np.array([1, 1, 1, 1, 2, 2, 2, 2], np.float32)
CONV = [1, 1, 2, 2, 2, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1]
POOL = [1, 2, 2, 2, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]  # 2 × 2 to 1 × 1: the gradient goes to one cell


def conv_backward(dw, db, dx):
    m.x_cnn_conv2d_backward(addr(X), addr(W), addr(DOUT), addr(dx), addr(dw), addr(db), CONV)


def block_backward(pooled, kept, with_dx):
    def run(dw, db, dx):
        pool = POOL if pooled else []
        gout = np.array([1, 2], np.float32) if pooled else DOUT
        idx = np.zeros(2 if pooled else 1, np.int32)
        outs = [addr(dx) if with_dx else 0, addr(dw), addr(db)]
        if kept:
            cols, zout = np.zeros(4, np.float32), np.zeros(8, np.float32)
            out = np.zeros(gout.size, np.float32)
            m.x_cnn_conv_block_forward_r(addr(X), addr(W), addr(B), addr(out), addr(idx), CONV, pool,
                                         [addr(cols), addr(zout)])
            outs += [addr(cols), addr(zout)]
        elif pooled:
            m.x_cnn_conv_block_forward(addr(X), addr(W), addr(B), addr(np.zeros(2, np.float32)), addr(idx), CONV,
                                       pool)
        m.x_cnn_conv_block_backward(addr(X), addr(W), addr(B), addr(gout), addr(idx), outs, CONV, pool)
    return run


def epoch(dw, db, dx):
    """One step of one sample through the block and a 8 -> 3 head, the block's gw and gb as given."""
    rng = np.random.default_rng(5)
    keep = [X.copy(), np.array([1], np.int32), np.zeros(1, np.int32)]  # the data row, its label, the order
    f32 = lambda *s: np.zeros(s, np.float32)  # noqa: E731
    w, b = W.copy(), B.copy()
    head = [(0.3 * rng.standard_normal((3, 8))).astype(np.float32), f32(3), f32(3, 8), f32(3)]
    a = [f32(4), np.zeros(1, np.int32), f32(3), f32(3), f32(3)]
    block = [w, b, dw, db, f32(8), np.zeros(8, np.int32), f32(8), f32(4), f32(8)]
    params, grads = [w, b, head[0], head[1]], [dw, db, head[2], head[3]]
    states = [f32(t.size) for t in params]
    spec = {"blocks": [[addr(t) for t in block]], "head": [addr(t) for t in head], "a": [addr(t) for t in a],
            "data": [addr(keep[0]), addr(keep[1]), 4], "dims": [8, 3],
            "opt": [[addr(t) for t in params], [addr(t) for t in grads], [addr(t) for t in states],
                    [t.size for t in params]],
            "plan_full": [[CONV, []]], "plan_last": [[CONV, []]]}
    table = np.array([[0.1, 0.0, 0.0, 0.0, 0.0, 1.0]])
    losses = np.zeros(1)
    assert m.x_cnn_fit_epoch_r(spec, addr(keep[2]), addr(table), addr(losses), [1, 1, 0]) == 1


PLACES = [
    ("conv2d backward", conv_backward),
    ("block backward", block_backward(False, False, True)),
    ("block backward, kept buffers", block_backward(False, True, True)),
    ("block backward, no dx", block_backward(False, False, False)),
    ("pooled block backward", block_backward(True, False, False)),
    ("pooled block backward, kept buffers", block_backward(True, True, False)),
    ("epoch, gw over gb", epoch),
]


@pytest.mark.parametrize("t", ["1", "3"])
@pytest.mark.parametrize("name,run", PLACES, ids=[p[0] for p in PLACES])
def test_db_is_stored_after_all_of_dw(monkeypatch, t, name, run):
    set_threads(monkeypatch, t)
    dw, db = np.zeros(2, np.float32), np.zeros(2, np.float32)
    run(dw, db, np.zeros(4, np.float32))
    arena = np.zeros(3, np.float32)  # dw at [0:2], db at [1:3]
    run(arena[0:2], arena[1:3], np.zeros(4, np.float32))
    assert bits(arena).tolist() == bits([dw[0], db[0], db[1]]).tolist()
    if name == "conv2d backward":
        assert arena.tolist() == [10, 4, 8]
