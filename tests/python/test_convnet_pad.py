"""deruzo_convnet: channel dropout (counter-based plane draws) and 2-D padding."""
import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import THREADS, addr, bits, flush32, refused, set_threads

M32 = 0xFFFFFFFF


def philox(c, k0, k1):
    """Philox4x32-10 written out plainly."""
    c = list(c)
    for r in range(10):
        if r:
            k0, k1 = (k0 + 0x9E3779B9) & M32, (k1 + 0xBB67AE85) & M32
        p0, p1 = 0xD2511F53 * c[0], 0xCD9E8D57 * c[2]
        c = [((p1 >> 32) ^ c[1] ^ k0) & M32, p1 & M32, ((p0 >> 32) ^ c[3] ^ k1) & M32, p0 & M32]
    return c


def dropout(x, N, C, HW, key, th_hi, th_lo, p):
    out = np.full(x.size, -9, np.float32)
    mask = np.full(x.size, -9, np.float32)
    assert m.x_cnn_dropout2d(addr(x), addr(out), addr(mask), [N, C, HW, key[0], key[1], th_hi, th_lo], p) == x.size
    return out, mask


@pytest.mark.parametrize("th_hi,th_lo", [(0x8000, 0), (0x4000, 0x1234), (0, 0), (65536, 0)])
def test_dropout_planes_follow_the_draws(th_hi, th_lo):
    N, C, HW = 3, 4, 5
    rng = np.random.default_rng(1)
    x = rng.standard_normal(N * C * HW).astype(np.float32)
    x[:3] = [1e-40, np.inf, np.nan]
    key = (12345, 678)
    out, mask = dropout(x, N, C, HW, key, th_hi, th_lo, 0.25)
    T = (th_hi << 16) | th_lo
    scale = flush32(np.float32(1) / flush32(np.float32(1) - np.float32(0.25)))
    keep = np.array([philox([q, 0, 0, 0], *key)[0] >= T for q in range(N * C)])
    want_mask = np.repeat(np.where(keep, scale, np.float32(0)), HW).astype(np.float32)
    assert np.array_equal(bits(mask), bits(want_mask))
    with np.errstate(invalid="ignore"):
        want_out = flush32(want_mask * flush32(x))
    assert np.array_equal(np.isnan(out), np.isnan(want_out))
    ok = ~np.isnan(want_out)
    assert np.array_equal(bits(out)[ok], bits(want_out)[ok])
    if T == 0:
        assert keep.all()
    if T == 2**32:
        assert not keep.any()


def test_dropout_same_planes_for_any_plane_size():
    key = (7, 9)
    masks = [dropout(np.ones(2 * 3 * hw, np.float32), 2, 3, hw, key, 0x8000, 0, 0.5)[1][::hw] for hw in (1, 4, 33)]
    assert all(np.array_equal(a, masks[0]) for a in masks)


@pytest.mark.parametrize("iparams,text", [([2, 3, 0, 1, 2, 0, 0], "x_cnn dropout2d: positive N, C and H*W required"),
                                          ([2, 3, 4, -1, 2, 0, 0], "x_cnn dropout2d: negative parameter"),
                                          ([2, 3, 4, 1, 2, 0], "list index out of range"),
                                          ([2, 3, 2**32, 1, 2, 0, 0],
                                           "x_cnn dropout2d: N, C and H*W must be below 2^31")])
def test_dropout_refusals(iparams, text):
    buf = np.full(24, 5.0, np.float32)
    refused(text, m.x_cnn_dropout2d, addr(buf), addr(buf), addr(buf), iparams, 0.5)
    assert np.all(buf == 5.0)
    refused("x_cnn: null float32 buffer address", m.x_cnn_dropout2d, addr(buf), addr(buf), 0, [2, 3, 4, 1, 2, 0, 0], 0.5)
    assert m.x_cnn_dropout2d(addr(buf), addr(buf), addr(buf), [2, 3, 4, 1, 2, 0, 0], 0.0) == 24


MODES = {0: "constant", 1: "reflect", 2: "edge", 3: "wrap"}


def pad(x, prm, forward=True):
    N, C, H, W, t, b, l, r, mode = prm
    count = N * C * (H + t + b) * (W + l + r) if forward else N * C * H * W
    out = np.full(count, -9, np.float32)
    fn = m.x_cnn_pad2d_forward if forward else m.x_cnn_pad2d_backward
    assert fn(addr(x), addr(out), prm) == count
    return out


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
@pytest.mark.parametrize("pads", [(1, 1, 1, 1), (2, 0, 1, 2), (0, 0, 0, 0), (2, 2, 3, 3)])
def test_pad_forward_equals_numpy_pad(mode, pads):
    N, C, H, W = 2, 3, 3, 4
    t, b, l, r = pads
    if mode == 1 and max(t, b) >= H:
        pytest.skip("reflect pads must be smaller than the input")
    rng = np.random.default_rng(mode)
    x = rng.standard_normal((N, C, H, W)).astype(np.float32)
    x[0, 0, 0, 0] = 1e-40
    got = pad(x, [N, C, H, W, t, b, l, r, mode]).reshape(N, C, H + t + b, W + l + r)
    want = flush32(np.pad(x, ((0, 0), (0, 0), (t, b), (l, r)), mode=MODES[mode]))
    assert np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_pad_backward_is_the_scatter_add_of_the_source_map(mode):
    N, C, H, W = 1, 2, 3, 4
    t, b, l, r = 2, 2, 3, 1
    if mode == 1:
        t, b, l, r = 2, 2, 3, 1
    prm = [N, C, H, W, t, b, l, r, mode]
    src_map = pad(np.arange(N * C * H * W, dtype=np.float32), prm)  # the source index of every output (ids < 2^24)
    if mode == 0:
        inside = np.zeros((N, C, H + t + b, W + l + r), bool)
        inside[:, :, t:t + H, l:l + W] = True
        src_map = np.where(inside.ravel(), src_map, -1)
    dout = np.random.default_rng(mode).integers(-50, 50, src_map.size).astype(np.float32)
    din = pad(dout, prm, forward=False)
    want = np.zeros(N * C * H * W, np.float32)
    ok = src_map >= 0
    np.add.at(want, src_map[ok].astype(np.int64), dout[ok])
    assert np.array_equal(din, want)


@pytest.mark.parametrize("mode,rows", [(0, [None, None, 0, 1, 2, None, None]), (1, [2, 1, 0, 1, 2, 1, 0]),
                                       (2, [0, 0, 0, 1, 2, 2, 2]), (3, [1, 2, 0, 1, 2, 0, 1])])
def test_pad_row_examples(mode, rows):
    x = np.array([10.0, 20.0, 30.0], np.float32)
    got = pad(x, [1, 1, 3, 1, 2, 2, 0, 0, mode])
    assert got.tolist() == [0.0 if r is None else x[r] for r in rows]


def test_all_zero_pads_flush_and_turn_negative_zero_gradients_positive():
    x = np.array([1e-40, -0.0, 2.0, -1e-41], np.float32)
    assert np.array_equal(bits(pad(x, [1, 1, 2, 2, 0, 0, 0, 0, 0])), bits(flush32(x)))
    assert bits(pad(x, [1, 1, 2, 2, 0, 0, 0, 0, 0], forward=False)).tolist() == [0, 0, np.float32(2).view(np.uint32), 0]


@pytest.mark.parametrize("prm,text", [
    ([1, 1, 3, 3, 3, 0, 0, 0, 1], "x_cnn pad: reflect padding must be smaller than the input dimension"),
    ([1, 1, 3, 3, 4, 0, 0, 0, 3], "x_cnn pad: circular padding can wrap around at most once"),
    ([1, 1, 3, 3, 0, 0, 0, 0, 4], "x_cnn pad: positive N, C, H, W and a mode in 0..3 required"),
    ([1, 1, 3, 3, 0, 0, 0, 0, -1], "x_cnn pad: negative parameter"),
    ([1, 1, 3, 3, 2**31, 0, 0, 0, 0], "x_cnn pad: padded sizes must be below 2^31"),
    ([1, 1, 3, 3, 2**31 - 3, 0, 0, 0, 0], "x_cnn pad: padded sizes must be below 2^31"),
    ([1, 1, 2**63 - 1, 3, 1, 2, 0, 0, 0], "x_cnn pad: padded sizes must be below 2^31"),
])
def test_pad_refusals(prm, text):
    x = np.ones(9, np.float32)
    out = np.full(64, 5.0, np.float32)
    refused(text, m.x_cnn_pad2d_forward, addr(x), addr(out), prm)
    assert np.all(out == 5.0)
    refused("deruzo: null float32 buffer address", m.x_cnn_pad2d_forward, addr(x), 0, [1, 1, 3, 3, 1, 1, 1, 1, 0])
    assert m.x_cnn_pad2d_forward(addr(x), addr(out), [1, 1, 3, 3, 3, 0, 0, 0, 3]) == 18


def test_pad_counts():
    x = np.ones(50, np.float32)
    out = np.empty(50, np.float32)
    assert m.x_cnn_pad2d_forward(addr(x), addr(out), [1, 2, 3, 3, 1, 1, 1, 1, 0]) == 50
    assert m.x_cnn_pad2d_backward(addr(x), addr(out), [1, 2, 3, 3, 1, 1, 1, 1, 0]) == 18


@pytest.mark.parametrize("t", THREADS)
def test_pad_and_dropout_workers(monkeypatch, t):
    rng = np.random.default_rng(5)
    x = rng.standard_normal(4 * 8 * 40 * 40).astype(np.float32)
    prm = [4, 8, 40, 40, 3, 2, 1, 3, 1]

    def run():
        f = pad(x, prm)
        return [bits(f), bits(pad(f, prm, forward=False))] + [bits(a) for a in dropout(x, 4, 8, 1600, (3, 4), 0x8000, 0,
                                                                                      0.5)]

    set_threads(monkeypatch, "1")
    ref = run()
    set_threads(monkeypatch, t)
    assert all(np.array_equal(a, b) for a, b in zip(run(), ref))
