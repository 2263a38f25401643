"""deruzo_convnet: layer records, convolution, pooling, adaptive pooling and fused blocks."""
import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import (addr, adaptive_avg64, adaptive_max64, avg_divisor, avgpool64, bits, conv64,
                         conv_params, fd_grad, flush32, maxpool64, placed, QNAN, THREADS, refused, set_threads)


def pool_params(N, C, H, W, KH, KW, SH, SW, PH=0, PW=0, DH=1, DW=1, inc=0, asc=0, ceil=0, div=0):
    return [N, C, H, W, KH, KW, SH, SW, PH, PW, DH, DW, 0, 0, inc, asc, ceil, div]


def rec(p):
    """The validated pooling record as the kernels see it (OH, OW filled in)."""
    q = list(p) + [0] * (18 - len(p))
    q[12], q[13] = m.x_cnn_pool_shape(p)
    return q


# ---- Records -------------------------------------------------------------------------------------

@pytest.mark.parametrize("params,shape", [
    ([1, 1, 5, 5, 1, 3, 3, 1, 1, 0, 0, 1, 1, 0, 0, 0], (3, 3)),
    ([1, 1, 5, 5, 1, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0], (5, 5)),
    ([1, 1, 7, 9, 1, 3, 3, 2, 3, 1, 0, 2, 1, -5, -9, 0, 1, 99], (3, 3)),
])
def test_conv_shape(params, shape):
    assert m.x_cnn_conv_shape(params) == shape


@pytest.mark.parametrize("params,text", [
    ([1] * 15, "x_cnn: conv params need 16 entries"),
    ([0, 1, 5, 5, 1, 3, 3, 1, 1, 0, 0, 1, 1, 0, 0, 0], "x_cnn: conv dimensions, stride and dilation must be positive"),
    ([-1, 1, 5, 5, 1, 3, 3, 1, 1, 0, 0, 1, 1, 0, 0, 0], "x_cnn: negative conv parameter"),
    ([1, 1, 2, 5, 1, 4, 3, 2, 1, 0, 0, 1, 1, 0, 0, 0], "x_cnn: the kernel does not fit the padded input"),
    ([1, 1, 3, 5, 1, 4, 3, 2, 1, 0, 0, 1, 1, 0, 0, 0], "x_cnn: the kernel does not fit the padded input"),
    ([1, 1, 2**31, 5, 1, 3, 3, 1, 1, 0, 0, 1, 1, 0, 0, 0], "x_cnn: conv parameter 2 must be below 2^31, got 2147483648"),
    ([1, 1, 2**31, 5, 1, 3, 3, 1, 1, -1, 0, 1, 1, 0, 0, 0], "x_cnn: negative conv parameter"),
    ([1, 1, 5, 5, 1, 3, 3, 1, 1, 2**31 - 1, 0, 1, 1, 0, 0, 0], "x_cnn: conv parameter 13 must be below 2^31, got 4294967297"),
])
def test_conv_record_refusals(params, text):
    refused(text, m.x_cnn_conv_shape, params)


@pytest.mark.parametrize("params,shape", [
    (pool_params(1, 1, 5, 1, 3, 1, 2, 1, 1, 0), (3, 1)),
    (pool_params(1, 1, 5, 1, 3, 1, 2, 1, 1, 0, ceil=1), (3, 1)),
    (pool_params(1, 1, 6, 1, 3, 1, 2, 1, 1, 0), (3, 1)),
    (pool_params(1, 1, 6, 1, 3, 1, 2, 1, 1, 0, ceil=1), (4, 1)),
    (pool_params(1, 1, 5, 1, 2, 1, 2, 1, 1, 0), (3, 1)),
    (pool_params(1, 1, 5, 1, 2, 1, 2, 1, 1, 0, ceil=1), (3, 1)),
    (pool_params(1, 1, 3, 1, 2, 1, 1, 1, 1, 0, 4, 1), (1, 1)),
    (pool_params(1, 1, 5, 5, 3, 3, 2, 2)[:17], (2, 2)),
])
def test_pool_shape(params, shape):
    assert m.x_cnn_pool_shape(params) == shape


@pytest.mark.parametrize("params,text", [
    ([1] * 14, "x_cnn: pool params need 15 entries"),
    (pool_params(1, -1, 5, 5, 3, 3, 1, 1), "x_cnn: negative pool parameter"),
    (pool_params(1, 1, 5, 5, 3, 3, 0, 1), "x_cnn: pool dimensions, stride and dilation must be positive"),
    (pool_params(1, 1, 5, 5, 3, 3, 1, 1, 2, 0), "x_cnn: pad should be at most half of the kernel size (PyTorch's rule)"),
    (pool_params(1, 1, 2, 5, 4, 3, 1, 1), "x_cnn: the pooling window does not fit the padded input"),
    (pool_params(1, 1, 5, 5, 3, 3, 1, 1, div=-1), "x_cnn: divisor_override must be positive"),
    (pool_params(2**31, 1, 5, 5, 3, 3, 1, 1), "x_cnn: pool parameter 0 must be below 2^31, got 2147483648"),
])
def test_pool_record_refusals(params, text):
    refused(text, m.x_cnn_pool_shape, params)


def test_pool_record_conv_accepts_large_pad():
    assert m.x_cnn_conv_shape([1, 1, 5, 5, 1, 3, 3, 1, 1, 2, 2, 1, 1, 0, 0, 0]) == (7, 7)


# ---- Convolution ---------------------------------------------------------------------------------

CONV_CASES = [
    conv_params(2, 3, 7, 6, 4, 3, 3),
    conv_params(2, 2, 9, 8, 3, 3, 2, SH=2, SW=3, PH=1, PW=2),
    conv_params(1, 2, 9, 9, 2, 3, 3, PH=2, PW=1, DH=2, DW=3),
    conv_params(2, 5, 4, 4, 3, 1, 1),
    conv_params(1, 2, 6, 6, 3, 3, 3, PH=1, PW=1, bias=0),
    conv_params(1, 2, 7, 7, 2, 2, 2, SH=3, SW=3),  # input cells no window reaches
    conv_params(2, 2, 8, 7, 3, 3, 3, SH=1, PH=1, PW=1, asc=1),
]


def conv_tensors(p, seed):
    rng = np.random.default_rng(seed)
    N, C, H, W, Co, KH, KW = p[:7]
    x = rng.standard_normal((N, C, H, W)).astype(np.float32)
    w = rng.standard_normal((Co, C, KH, KW)).astype(np.float32)
    b = rng.standard_normal(Co).astype(np.float32)
    return x, w, b


@pytest.mark.parametrize("p", CONV_CASES)
def test_conv_forward_against_float64(p):
    x, w, b = conv_tensors(p, 1)
    OH, OW = m.x_cnn_conv_shape(p)
    y = np.full((p[0], p[4], OH, OW), np.nan, np.float32)
    assert m.x_cnn_conv2d_forward(addr(x), addr(w), addr(b), addr(y), p) == y.size
    ref = conv64(x, w, b, p)
    scale = conv64(np.abs(x), np.abs(w), np.abs(b), p)
    assert np.all(np.abs(y - ref) <= 1e-5 * np.sqrt(w[0].size) * scale + 1e-30)


@pytest.mark.parametrize("p", CONV_CASES)
def test_conv_backward_against_finite_differences(p):
    x, w, b = conv_tensors(p, 2)
    OH, OW = m.x_cnn_conv_shape(p)
    G = np.random.default_rng(3).standard_normal((p[0], p[4], OH, OW)).astype(np.float32)
    dx = np.full_like(x, 9.0)
    dw = np.full_like(w, 9.0)
    db = np.full_like(b, 9.0)
    assert m.x_cnn_conv2d_backward(addr(x), addr(w), addr(G), addr(dx), addr(dw), addr(db), p) == x.size
    x64, w64, b64, G64 = (a.astype(np.float64) for a in (x, w, b, G))
    f = lambda X, Wt, B: float(np.sum(conv64(X, Wt, B, p[:15] + [1, 0]) * G64))  # noqa: E731
    assert np.allclose(dx, fd_grad(lambda v: f(v, w64, b64), x64), rtol=1e-4, atol=1e-4)
    assert np.allclose(dw, fd_grad(lambda v: f(x64, v, b64), w64), rtol=1e-4, atol=1e-4)
    assert np.allclose(db, fd_grad(lambda v: f(x64, w64, v), b64), rtol=1e-4, atol=1e-4)


def test_conv_no_bias_reads_no_bias_and_nan_bias_is_quiet():
    p = conv_params(1, 1, 3, 3, 2, 1, 1)
    x, w, b = conv_tensors(p, 4)
    nb = np.array([np.nan, np.nan], np.float32)
    y = np.empty((1, 2, 3, 3), np.float32)
    m.x_cnn_conv2d_forward(addr(x), addr(w), addr(nb), addr(y), p[:15] + [0])
    assert np.allclose(y, conv64(x, w, b, p[:15] + [0, 0]), rtol=1e-6)
    m.x_cnn_conv2d_forward(addr(x), addr(w), addr(nb), addr(y), p)
    assert np.all(bits(y) == QNAN)


def test_conv_subnormal_input_counts_as_zero():
    p = conv_params(1, 1, 1, 2, 1, 1, 2, bias=0)
    x = np.array([1e-40, 1.0], np.float32).reshape(1, 1, 1, 2)
    w = np.array([1e30, 1e-30], np.float32).reshape(1, 1, 1, 2)
    y = np.empty(1, np.float32)
    m.x_cnn_conv2d_forward(addr(x), addr(w), addr(w), addr(y), p)
    assert y[0] == np.float32(1e-30)


def test_conv_refusals_before_any_write():
    p = conv_params(1, 1, 3, 3, 1, 1, 1)
    x = np.ones(9, np.float32)
    y = np.full(9, 5.0, np.float32)
    refused("x_cnn: null float32 buffer address", m.x_cnn_conv2d_forward, addr(x), addr(x), 0, addr(y), p[:15] + [0])
    refused("x_cnn: conv params need 16 entries", m.x_cnn_conv2d_backward, 0, 0, 0, 0, 0, 0, p[:15])
    refused("x_cnn conv: size product overflows int64", m.x_cnn_conv2d_forward, addr(x), addr(x), addr(x), addr(y),
            conv_params(2**30, 2**30, 2**30, 1, 1, 1, 1))
    assert np.all(y == 5.0)


def test_grad_rows_order_only_matters_when_windows_overlap():
    p0 = conv_params(1, 1, 6, 5, 1, 3, 1, SH=4, bias=0)
    x, w, b = conv_tensors(p0, 6)
    OH, OW = m.x_cnn_conv_shape(p0)
    G = np.random.default_rng(7).standard_normal((1, 1, OH, OW)).astype(np.float32)
    outs = []
    for asc in (0, 1):
        p = p0[:16] + [asc]
        dx, dw, db = np.empty_like(x), np.empty_like(w), np.empty_like(b)
        m.x_cnn_conv2d_backward(addr(x), addr(w), addr(G), addr(dx), addr(dw), addr(db), p)
        outs.append(dx)
    assert np.array_equal(bits(outs[0]), bits(outs[1]))


@pytest.mark.parametrize("t", THREADS)
def test_conv_bits_do_not_depend_on_workers(monkeypatch, t):
    p = conv_params(4, 8, 20, 20, 16, 3, 3, PH=1, PW=1)  # columns and GEMM past the split thresholds
    x, w, b = conv_tensors(p, 8)
    OH, OW = m.x_cnn_conv_shape(p)
    G = np.random.default_rng(9).standard_normal((4, 16, OH, OW)).astype(np.float32)

    def run():
        y = np.empty((4, 16, OH, OW), np.float32)
        dx, dw, db = np.empty_like(x), np.empty_like(w), np.empty_like(b)
        m.x_cnn_conv2d_forward(addr(x), addr(w), addr(b), addr(y), p)
        m.x_cnn_conv2d_backward(addr(x), addr(w), addr(G), addr(dx), addr(dw), addr(db), p)
        return [bits(a) for a in (y, dx, dw, db)]

    set_threads(monkeypatch, "1")
    ref = run()
    set_threads(monkeypatch, t)
    assert all(np.array_equal(a, r) for a, r in zip(run(), ref))


# ---- Max and average pooling ---------------------------------------------------------------------

def run_maxpool(x, p):
    r = rec(p)
    y = np.full((r[0], r[1], r[12], r[13]), 9.0, np.float32)
    idx = np.full(y.shape, -7, np.int32)
    assert m.x_cnn_maxpool2d_forward(addr(x), addr(y), addr(idx), p) == y.size
    return y, idx


@pytest.mark.parametrize("window,want,want_idx", [
    ([1.0, 3.0, 3.0, 2.0], 3.0, 1),
    ([-0.0, 0.0, -1.0, -2.0], -0.0, 0),
    ([1.0, np.nan, 5.0, np.nan], np.nan, 3),
    ([-1e-40, -1.0, -2.0, -3.0], -0.0, 0),
])
def test_maxpool_window_rules(window, want, want_idx):
    x = np.array(window, np.float32).reshape(1, 1, 2, 2)
    y, idx = run_maxpool(x, pool_params(1, 1, 2, 2, 2, 2, 2, 2))
    assert idx[0, 0, 0, 0] == want_idx
    assert bits(y)[0, 0, 0, 0] == bits(np.float32(want)) or (np.isnan(want) and np.isnan(y[0, 0, 0, 0]))


def test_maxpool_empty_window():
    x = np.array([1.0, 2.0, 3.0], np.float32).reshape(1, 1, 3, 1)
    p = pool_params(1, 1, 3, 1, 2, 1, 1, 1, 1, 0, 4, 1)
    y, idx = run_maxpool(x, p)
    assert y.tolist() == [[[[0.0]]]] and idx.tolist() == [[[[-1]]]]
    dx = np.full(3, 9.0, np.float32)
    dy = np.ones(1, np.float32)
    assert m.x_cnn_maxpool2d_backward(addr(dy), addr(idx), addr(dx), p) == 3
    assert dx.tolist() == [0.0, 0.0, 0.0]


MAXPOOL_CASES = [
    pool_params(2, 3, 6, 7, 2, 2, 2, 2),
    pool_params(1, 2, 7, 7, 3, 3, 2, 2, 1, 1),
    pool_params(1, 2, 9, 8, 3, 2, 1, 1, 1, 1, 2, 1),
    pool_params(1, 1, 7, 7, 3, 3, 2, 2, 1, 1, asc=1, ceil=1),
]


@pytest.mark.parametrize("p", MAXPOOL_CASES)
def test_maxpool_against_reference_and_finite_differences(p):
    r = rec(p)
    rng = np.random.default_rng(10)
    x = rng.permutation(np.arange(r[0] * r[1] * r[2] * r[3])).astype(np.float32).reshape(r[0], r[1], r[2], r[3])
    x = (x * np.float32(0.25) - 3).astype(np.float32)
    y, idx = run_maxpool(x, p)
    ry, ridx = maxpool64(x.astype(np.float64), r)
    assert np.array_equal(y, ry.astype(np.float32)) and np.array_equal(idx, ridx)
    G = rng.standard_normal(y.shape).astype(np.float32)
    dx = np.full_like(x, 9.0)
    assert m.x_cnn_maxpool2d_backward(addr(G), addr(idx), addr(dx), p) == x.size
    fd = fd_grad(lambda v: float(np.sum(maxpool64(v, r)[0] * G)), x.astype(np.float64), eps=1e-3)
    assert np.allclose(dx, fd, rtol=1e-4, atol=1e-4)


def test_maxpool_overlap_adds_later_row_first():
    # Overlapping windows choosing the same cell: with grad_rows_ascending 0 the later output
    # row comes first, so 1e8 + (-1e8) + 1 (asc) and 1 + 1e8 - 1e8 (desc) differ.
    x = np.array([0.0, 5.0, 0.0], np.float32).reshape(1, 1, 3, 1)
    for asc, want in ((0, 0.0), (1, 1.0)):
        p = pool_params(1, 1, 3, 1, 2, 1, 1, 1, asc=asc)
        y, idx = run_maxpool(x, p)
        assert idx.ravel().tolist() == [1, 1]
        dy = np.array([1.0, 1e8], np.float32) if asc == 0 else np.array([1e8, 1.0], np.float32)
        dx = np.empty(3, np.float32)
        m.x_cnn_maxpool2d_backward(addr(dy), addr(idx), addr(dx), p)
        assert dx[1] == np.float32(1e8) + np.float32(1.0)


AVG_CASES = [
    pool_params(1, 2, 4, 4, 3, 3, 1, 1, 1, 1),
    pool_params(1, 2, 4, 4, 3, 3, 1, 1, 1, 1, inc=1),
    pool_params(1, 2, 4, 4, 3, 3, 1, 1, 1, 1, div=5),
    pool_params(2, 2, 7, 6, 3, 2, 2, 2, 1, 1, ceil=1),
    pool_params(2, 2, 7, 6, 3, 2, 2, 2, 1, 1, inc=1, ceil=1),
    pool_params(1, 2, 9, 9, 2, 2, 1, 1, 0, 0, 2, 2),
    pool_params(2, 3, 6, 8, 2, 2, 2, 2),
    pool_params(1, 1, 6, 6, 3, 3, 2, 2, 1, 1, asc=1),
]


@pytest.mark.parametrize("p", AVG_CASES)
def test_avgpool_against_float64(p):
    r = rec(p)
    rng = np.random.default_rng(11)
    x = rng.standard_normal((r[0], r[1], r[2], r[3])).astype(np.float32)
    y = np.full((r[0], r[1], r[12], r[13]), 9.0, np.float32)
    assert m.x_cnn_avgpool2d_forward(addr(x), addr(y), p) == y.size
    ref = avgpool64(x.astype(np.float64), r)
    assert np.allclose(y, ref, rtol=1e-5, atol=1e-6)
    G = rng.standard_normal(y.shape).astype(np.float32)
    dx = np.full_like(x, 9.0)
    assert m.x_cnn_avgpool2d_backward(addr(G), addr(dx), p) == x.size
    fd = fd_grad(lambda v: float(np.sum(avgpool64(v, r) * G)), x.astype(np.float64))
    assert np.allclose(dx, fd, rtol=1e-4, atol=1e-5)


def test_avgpool_corner_divisors():
    x = np.ones((1, 1, 4, 4), np.float32)
    for p, corner in ((pool_params(1, 1, 4, 4, 3, 3, 1, 1, 1, 1), 1.0),
                      (pool_params(1, 1, 4, 4, 3, 3, 1, 1, 1, 1, inc=1), np.float32(4) / np.float32(9)),
                      (pool_params(1, 1, 4, 4, 3, 3, 1, 1, 1, 1, div=5), np.float32(4) / np.float32(5))):
        y = np.empty((1, 1, 4, 4), np.float32)
        m.x_cnn_avgpool2d_forward(addr(x), addr(y), p)
        assert y[0, 0, 0, 0] == np.float32(corner)
        assert avg_divisor(rec(p), 0, 0) in (4, 9, 5)


def test_avgpool_tiling_backward_bits():
    # Windows that tile the input (K = S, P = 0): each cell takes flush(+0.0 + dy / area).
    rng = np.random.default_rng(12)
    p = pool_params(2, 3, 6, 8, 2, 2, 2, 2)
    G = rng.standard_normal((2, 3, 3, 4)).astype(np.float32)
    G[0, 0, 0, 0] = 1e-39
    dx = np.empty((2, 3, 6, 8), np.float32)
    m.x_cnn_avgpool2d_backward(addr(G), addr(dx), p)
    want = flush32(np.float32(0.0) + flush32(flush32(G) / np.float32(4.0)))
    assert np.array_equal(bits(dx), bits(np.repeat(np.repeat(want, 2, axis=2), 2, axis=3)))


@pytest.mark.parametrize("p", [pool_params(1, 1, 5, 5, 3, 3, 1, 1)[:14], pool_params(1, 1, 5, 5, 3, 3, 1, 1)])
def test_pool_entry_refusals_order(p):
    x = np.ones(25, np.float32)
    y = np.full(9, 5.0, np.float32)
    if len(p) < 15:
        refused("x_cnn: pool params need 15 entries", m.x_cnn_maxpool2d_forward, 0, 0, 0, p)
    else:
        refused("x_cnn: null int32 buffer address", m.x_cnn_maxpool2d_forward, addr(x), addr(y), 0, p)
        refused("x_cnn: null float32 buffer address", m.x_cnn_avgpool2d_backward, addr(y), 0, p)
    assert np.all(y == 5.0)


@pytest.mark.parametrize("t", THREADS)
def test_pooling_bits_do_not_depend_on_workers(monkeypatch, t):
    rng = np.random.default_rng(13)
    p = pool_params(8, 16, 32, 32, 3, 3, 2, 2, 1, 1)
    r = rec(p)
    x = rng.standard_normal((8, 16, 32, 32)).astype(np.float32)
    G = rng.standard_normal((8, 16, r[12], r[13])).astype(np.float32)

    def run():
        y = np.empty((8, 16, r[12], r[13]), np.float32)
        idx = np.empty(y.shape, np.int32)
        ya = np.empty_like(y)
        dx, dxa = np.empty_like(x), np.empty_like(x)
        m.x_cnn_maxpool2d_forward(addr(x), addr(y), addr(idx), p)
        m.x_cnn_maxpool2d_backward(addr(G), addr(idx), addr(dx), p)
        m.x_cnn_avgpool2d_forward(addr(x), addr(ya), p)
        m.x_cnn_avgpool2d_backward(addr(G), addr(dxa), p)
        return [bits(a) for a in (y, ya, dx, dxa)] + [idx.copy()]

    set_threads(monkeypatch, "1")
    ref = run()
    set_threads(monkeypatch, t)
    assert all(np.array_equal(a, b) for a, b in zip(run(), ref))


# ---- Adaptive pooling ----------------------------------------------------------------------------

def adaptive(src, dims, kind, idx=None):
    N, C, H, W, OH, OW = dims
    out_n = N * C * H * W if kind in (1, 3) else N * C * OH * OW
    dst = np.full(out_n, 9.0, np.float32)
    ix = idx if idx is not None else np.full(N * C * OH * OW, -5, np.int32)
    assert m.x_cnn_adaptive_pool(addr(src), addr(dst), addr(ix), list(dims) + [kind]) == out_n
    return dst, ix


@pytest.mark.parametrize("dims", [(1, 2, 5, 7, 3, 3), (2, 1, 2, 4, 3, 2), (1, 2, 9, 9, 1, 1), (1, 1, 100, 100, 1, 1),
                                  (1, 1, 8, 8, 1, 1), (1, 1, 130, 70, 1, 2)])
def test_adaptive_average_and_max(dims):
    N, C, H, W, OH, OW = dims
    rng = np.random.default_rng(H * W)
    x = rng.permutation(np.arange(N * C * H * W)).astype(np.float32).reshape(N, C, H, W) / np.float32(64)
    y, ix = adaptive(x, dims, 0)
    assert np.allclose(y.reshape(N, C, OH, OW), adaptive_avg64(x.astype(np.float64), OH, OW), rtol=1e-5)
    assert np.all(ix == -5)  # kinds other than 2 leave the indices
    ym, im = adaptive(x, dims, 2)
    ry, ri = adaptive_max64(x.astype(np.float64), OH, OW)
    assert np.array_equal(ym.reshape(ry.shape), ry.astype(np.float32)) and np.array_equal(im.reshape(ri.shape), ri)
    G = rng.standard_normal(N * C * OH * OW).astype(np.float32)
    if H * W <= 100:
        dxa, _ = adaptive(G, dims, 1)
        fd = fd_grad(lambda v: float(np.sum(adaptive_avg64(v, OH, OW).ravel() * G)), x.astype(np.float64))
        assert np.allclose(dxa.reshape(x.shape), fd, rtol=1e-4, atol=1e-5)
        dxm, _ = adaptive(G, dims, 3, im.copy())
        fd = fd_grad(lambda v: float(np.sum(adaptive_max64(v, OH, OW)[0].ravel() * G)), x.astype(np.float64),
                     eps=1e-4)
        assert np.allclose(dxm.reshape(x.shape), fd, rtol=1e-4, atol=1e-5)


def test_adaptive_global_average_blocks():
    # 9×9 global: two blocks of 64 and 17 cells, added in that order, then divided by 81.
    x = (np.arange(81, dtype=np.float32) * np.float32(0.1)).astype(np.float32)
    y, _ = adaptive(x, (1, 1, 9, 9, 1, 1), 0)
    a = np.float32(0.0)
    for v in x[:64]:
        a = np.float32(a + v)
    b = np.float32(0.0)
    for v in x[64:]:
        b = np.float32(b + v)
    s = np.float32(np.float32(np.float32(0.0) + a) + b)
    assert y[0] == np.float32(s / np.float32(81))


def test_adaptive_overlapping_rows_collect_from_both():
    # H = 5, OH = 3: rows 1 and 3 belong to two windows.
    dy = np.array([1.0, 10.0, 100.0], np.float32)
    dx, _ = adaptive(dy, (1, 1, 5, 1, 3, 1), 1)
    want = [1 / 2, 1 / 2 + 10 / 3, 10 / 3, 10 / 3 + 100 / 2, 100 / 2]
    assert np.allclose(dx, want, rtol=1e-6)


@pytest.mark.parametrize("params,text", [
    ((2, 3, 8, 8, 0, 1, 0), "x_cnn adaptive pool: positive N, C, H, W, OH, OW required"),
    ((2, 3, 8, 8, 1, 1, 4), "x_cnn adaptive pool: kind in 0..3"),
    ((2, 3, 8, 8, 1, 1, -1), "x_cnn adaptive pool: kind in 0..3"),
    ((2, 3, 2**31, 8, 1, 1, 0), "x_cnn adaptive pool: sizes must be below 2^31, got 2147483648"),
])
def test_adaptive_refusals(params, text):
    refused(text, m.x_cnn_adaptive_pool, 0, 0, 0, params)


def test_adaptive_null_addresses():
    x = np.ones(4, np.float32)
    ix = np.zeros(1, np.int32)
    refused("deruzo: null float32 buffer address", m.x_cnn_adaptive_pool, 0, addr(x), addr(ix), (1, 1, 2, 2, 1, 1, 0))
    refused("deruzo: null int32 buffer address", m.x_cnn_adaptive_pool, addr(x), addr(x), 0, (1, 1, 2, 2, 1, 1, 0))
    refused("deruzo: null float32 buffer address", m.x_cnn_adaptive_pool, addr(x), 0, addr(ix), (1, 1, 2, 2, 1, 1, 0))


@pytest.mark.parametrize("t", THREADS)
def test_adaptive_workers(monkeypatch, t):
    rng = np.random.default_rng(14)
    dims = (4, 8, 100, 100, 1, 1)  # 79 blocks per output
    x = rng.standard_normal(4 * 8 * 100 * 100).astype(np.float32)
    set_threads(monkeypatch, "1")
    ref = [adaptive(x, dims, k)[0] for k in (0, 2)]
    set_threads(monkeypatch, t)
    got = [adaptive(x, dims, k)[0] for k in (0, 2)]
    assert all(np.array_equal(bits(a), bits(b)) for a, b in zip(got, ref))


# ---- Fused block ---------------------------------------------------------------------------------

BLOCKS = [
    (conv_params(2, 3, 8, 8, 4, 3, 3, PH=1, PW=1), pool_params(2, 4, 8, 8, 2, 2, 2, 2)),
    (conv_params(1, 2, 7, 6, 3, 3, 3), []),
    (conv_params(2, 2, 9, 9, 3, 3, 3, SH=2, SW=2, PH=1, PW=1), pool_params(2, 3, 5, 5, 3, 3, 2, 2, 1, 1)),
]


def block_tensors(conv, pool, seed):
    x, w, b = conv_tensors(conv, seed)
    OH, OW = m.x_cnn_conv_shape(conv)
    if pool:
        POH, POW = m.x_cnn_pool_shape(pool)
    else:
        POH, POW = OH, OW
    out_shape = (conv[0], conv[4], POH, POW)
    G = np.random.default_rng(seed + 1).standard_normal(out_shape).astype(np.float32)
    return x, w, b, G, out_shape, (conv[0], conv[4], OH, OW)


def block64(x, w, b, conv, pool):
    z = np.maximum(conv64(x, w, b, conv), 0.0)
    if pool:
        return maxpool64(z, rec(pool))[0]
    return z


@pytest.mark.parametrize("conv,pool", BLOCKS)
def test_block_forward_backward(conv, pool):
    x, w, b, G, out_shape, z_shape = block_tensors(conv, pool, 20)
    out = np.empty(out_shape, np.float32)
    idx = np.zeros(out_shape, np.int32)
    assert m.x_cnn_conv_block_forward(addr(x), addr(w), addr(b), addr(out), addr(idx), conv, pool) == 0
    ref = block64(x.astype(np.float64), w.astype(np.float64), b.astype(np.float64), conv, pool)
    assert np.allclose(out, ref, rtol=1e-5, atol=1e-5)
    # Kept buffers: the same output, then the same backward bits with and without them.
    cols = np.full((z_shape[0] * z_shape[2] * z_shape[3], w[0].size), 9.0, np.float32)
    zout = np.full(z_shape, 9.0, np.float32)
    out2 = np.empty_like(out)
    idx2 = np.zeros_like(idx)
    m.x_cnn_conv_block_forward_r(addr(x), addr(w), addr(b), addr(out2), addr(idx2), conv, pool,
                                 [addr(cols), addr(zout)])
    assert np.array_equal(bits(out2), bits(out)) and np.array_equal(idx2, idx)
    assert np.allclose(zout, conv64(x, w, b, conv), rtol=1e-5, atol=1e-5)
    grads = []
    for outs_extra in ([], [addr(cols), addr(zout)]):
        dx, dw, db = np.full_like(x, 9.0), np.full_like(w, 9.0), np.full_like(b, 9.0)
        assert m.x_cnn_conv_block_backward(addr(x), addr(w), addr(b), addr(G), addr(idx),
                                           [addr(dx), addr(dw), addr(db)] + outs_extra, conv, pool) == 0
        grads.append([bits(a) for a in (dx, dw, db)])
    assert all(np.array_equal(a, c) for a, c in zip(*grads))
    x64, w64, b64, G64 = (a.astype(np.float64) for a in (x, w, b, G))
    f = lambda X, Wt, B: float(np.sum(block64(X, Wt, B, conv, pool) * G64))  # noqa: E731
    dx, dw, db = (a.view(np.float32) for a in grads[0])
    assert np.allclose(dw, fd_grad(lambda v: f(x64, v, b64), w64, eps=1e-4), rtol=1e-3, atol=1e-3)
    assert np.allclose(db, fd_grad(lambda v: f(x64, w64, v), b64, eps=1e-4), rtol=1e-3, atol=1e-3)
    assert np.allclose(dx, fd_grad(lambda v: f(v, w64, b64), x64, eps=1e-4), rtol=1e-3, atol=1e-3)


# Shapes whose column blocks cross output rows, span one to three kernel rows, meet the
# image's edges, stride past cells, or fall back to the transposing packers (KW 1, DW 2).
# Output channels outnumber a column block's lines, so the columns are the product's rows.
PACKING_CONVS = [
    conv_params(2, 3, 13, 17, 20, 3, 3, PH=1, PW=1),
    conv_params(1, 4, 9, 23, 40, 5, 5, SH=2, PH=2, PW=2),
    conv_params(2, 2, 8, 11, 24, 2, 4, SW=2, PW=1),
    conv_params(2, 6, 14, 14, 24, 3, 3, PH=1, PW=1, asc=1),
    conv_params(1, 7, 6, 6, 24, 1, 1),
    conv_params(1, 3, 10, 10, 24, 3, 3, PH=2, PW=2, DH=2, DW=2),
]


@pytest.mark.parametrize("conv", PACKING_CONVS)
def test_columns_packed_from_the_image_match_the_kept_columns(conv):
    x, w, b, G, out_shape, z_shape = block_tensors(conv, [], 40)
    x.flat[::53] = np.float32(1e-39)  # subnormal cells count as zero on both paths
    out, idx = np.empty(out_shape, np.float32), np.zeros(out_shape, np.int32)
    m.x_cnn_conv_block_forward(addr(x), addr(w), addr(b), addr(out), addr(idx), conv, [])
    cols = np.full((z_shape[0] * z_shape[2] * z_shape[3], w[0].size), 9.0, np.float32)
    zout = np.full(z_shape, 9.0, np.float32)
    out2, idx2 = np.empty_like(out), np.zeros_like(idx)
    m.x_cnn_conv_block_forward_r(addr(x), addr(w), addr(b), addr(out2), addr(idx2), conv, [],
                                 [addr(cols), addr(zout)])
    assert np.array_equal(bits(out2), bits(out))
    grads = []
    for outs_extra in ([], [addr(cols), addr(zout)]):
        dx, dw, db = np.full_like(x, 9.0), np.full_like(w, 9.0), np.full_like(b, 9.0)
        m.x_cnn_conv_block_backward(addr(x), addr(w), addr(b), addr(G), addr(idx),
                                    [addr(dx), addr(dw), addr(db)] + outs_extra, conv, [])
        grads.append([bits(a) for a in (dx, dw, db)])
    assert all(np.array_equal(a, c) for a, c in zip(*grads))


def test_block_without_dx_and_without_kept_buffers():
    conv, pool = BLOCKS[0]
    x, w, b, G, out_shape, z_shape = block_tensors(conv, pool, 30)
    out = np.empty(out_shape, np.float32)
    idx = np.zeros(out_shape, np.int32)
    cols = np.full(5, 9.0, np.float32)
    m.x_cnn_conv_block_forward_r(addr(x), addr(w), addr(b), addr(out), addr(idx), conv, pool, [0, addr(cols)])
    assert np.all(cols == 9.0)
    dx, dw, db = np.full_like(x, 9.0), np.full_like(w, 9.0), np.full_like(b, 9.0)
    m.x_cnn_conv_block_backward_r(addr(x), addr(w), addr(b), addr(G), addr(idx),
                                  [0, addr(dw), addr(db), 0, addr(cols)], conv, pool)
    assert np.all(dx == 9.0) and not np.any(dw == 9.0) and np.all(cols == 9.0)


def test_block_without_pool_takes_any_idx():
    conv = BLOCKS[1][0]
    x, w, b, G, out_shape, _ = block_tensors(conv, [], 31)
    out = np.empty(out_shape, np.float32)
    m.x_cnn_conv_block_forward(addr(x), addr(w), addr(b), addr(out), 0, conv, [])
    assert np.array_equal(bits(out), bits(np.maximum(flush32(out), 0)))


@pytest.mark.parametrize("call,text", [
    (lambda a: m.x_cnn_conv_block_forward_r(a, a, a, a, a, BLOCKS[0][0], BLOCKS[0][1], [1]),
     "x_cnn conv block: saved is [] or [cols, conv output]"),
    (lambda a: m.x_cnn_conv_block_forward_r(0, 0, 0, 0, 0, BLOCKS[0][0], BLOCKS[0][1], [1, 2, 3]),
     "x_cnn conv block: saved is [] or [cols, conv output]"),
    (lambda a: m.x_cnn_conv_block_forward(a, a, a, a, a, BLOCKS[0][0], pool_params(2, 5, 8, 8, 2, 2, 2, 2)),
     "x_cnn conv block: the pool's input is not the conv's output"),
    (lambda a: m.x_cnn_conv_block_forward(a, a, a, a, a, BLOCKS[0][0], pool_params(2, 5, 8, 8, 2, 2, 0, 2)),
     "x_cnn: pool dimensions, stride and dilation must be positive"),
    (lambda a: m.x_cnn_conv_block_forward(a, a, a, a, 0, BLOCKS[0][0], BLOCKS[0][1]),
     "x_cnn: null int32 buffer address"),
    (lambda a: m.x_cnn_conv_block_backward(a, a, a, a, a, [a, a, a, a], BLOCKS[0][0], BLOCKS[0][1]),
     "x_cnn conv block backward: outs is [dx, dW, db] or [dx, dW, db, cols, conv output]"),
    (lambda a: m.x_cnn_conv_block_backward(a, a, a, a, a, [a, a, 0], BLOCKS[0][0], BLOCKS[0][1]),
     "x_cnn: null float32 buffer address"),
    (lambda a: m.x_cnn_conv_block_backward(a, a, 0, a, a, [a, a, a], BLOCKS[0][0], BLOCKS[0][1]),
     "x_cnn: null float32 buffer address"),
])
def test_block_refusals_write_nothing(call, text):
    buf = np.full(4096, 5.0, np.float32)
    refused(text, call, addr(buf))
    assert np.all(buf == 5.0)


@pytest.mark.parametrize("t", THREADS)
def test_block_bits_do_not_depend_on_workers(monkeypatch, t):
    conv = conv_params(4, 8, 24, 24, 16, 3, 3, PH=1, PW=1)
    pool = pool_params(4, 16, 24, 24, 2, 2, 2, 2)
    x, w, b, G, out_shape, z_shape = block_tensors(conv, pool, 40)

    def run():
        out = np.empty(out_shape, np.float32)
        idx = np.empty(out_shape, np.int32)
        dx, dw, db = np.empty_like(x), np.empty_like(w), np.empty_like(b)
        m.x_cnn_conv_block_forward(addr(x), addr(w), addr(b), addr(out), addr(idx), conv, pool)
        m.x_cnn_conv_block_backward(addr(x), addr(w), addr(b), addr(G), addr(idx), [addr(dx), addr(dw), addr(db)],
                                    conv, pool)
        return [bits(a) for a in (out, dx, dw, db)] + [idx]

    set_threads(monkeypatch, "1")
    ref = run()
    set_threads(monkeypatch, t)
    assert all(np.array_equal(a, c) for a, c in zip(run(), ref))


# ---- Buffers that share memory: the block and the convolution read what the column path reads ----

def block_run(conv, pool, x, w, b, G, out_shape, z_shape, place=None):
    """Forward with kept buffers, then the backward from them without dx; with `place` one of
    "zout>x", "out>zout", "dw>gout" the first buffer lies over the second. Returns the results."""
    K = w[0].size
    bufs = dict(x=x.copy(), gout=G.copy(), out=np.zeros(out_shape, np.float32),
                zout=np.zeros(z_shape, np.float32), dw=np.zeros_like(w))
    if place:
        mine, other = place.split(">")
        bufs[other], bufs[mine] = placed(bufs[other], bufs[mine].shape)
    idx = np.zeros(out_shape, np.int32)
    cols = np.zeros((z_shape[0] * z_shape[2] * z_shape[3], K), np.float32)
    m.x_cnn_conv_block_forward_r(addr(bufs["x"]), addr(w), addr(b), addr(bufs["out"]), addr(idx), conv, pool,
                                 [addr(cols), addr(bufs["zout"])])
    fwd = [bits(bufs["out"]).copy(), idx.copy(), bits(cols).copy()]
    if place != "out>zout":
        fwd.append(bits(bufs["zout"]).copy())
    db = np.zeros_like(b)
    m.x_cnn_conv_block_backward_r(addr(bufs["x"]), addr(w), addr(b), addr(bufs["gout"]), addr(idx),
                                  [0, addr(bufs["dw"]), addr(db), addr(cols), addr(bufs["zout"])], conv, pool)
    return fwd, ([bits(bufs["dw"]), bits(db)] if place != "out>zout" else [])


@pytest.mark.parametrize("conv,pool", [BLOCKS[0], BLOCKS[2]])
@pytest.mark.parametrize("place", ["zout>x", "out>zout", "dw>gout"])
def test_block_over_memory_it_leaves_dead_gives_the_unshared_bits(conv, pool, place):
    # The convolution output over the input (read only while the columns are taken), the pooled
    # output over the pre-activation (pooled from a scratch), the weight gradient over the output
    # gradient (read into the stored gradient first).
    x, w, b, G, out_shape, z_shape = block_tensors(conv, pool, 40)
    want = block_run(conv, pool, x, w, b, G, out_shape, z_shape)
    got = block_run(conv, pool, x, w, b, G, out_shape, z_shape, place)
    for a, c in zip(got[0] + got[1], want[0] + want[1]):
        assert np.array_equal(a, c)


@pytest.mark.parametrize("conv,pool", [BLOCKS[1], (BLOCKS[0][0], [])])
def test_output_over_its_input_without_kept_buffers(conv, pool):
    # The block without kept buffers and the plain convolution write y over x: the columns are
    # taken from x before any y is stored.
    x, w, b, _, out_shape, _ = block_tensors(conv, pool, 41)
    want = np.zeros(out_shape, np.float32)
    m.x_cnn_conv_block_forward(addr(x), addr(w), addr(b), addr(want), 0, conv, pool)
    xs, out = placed(x.copy(), out_shape)
    m.x_cnn_conv_block_forward(addr(xs), addr(w), addr(b), addr(out), 0, conv, pool)
    assert np.array_equal(bits(out), bits(want))
    want_y = np.zeros(out_shape, np.float32)
    m.x_cnn_conv2d_forward(addr(x), addr(w), addr(b), addr(want_y), conv)
    xs, y = placed(x.copy(), out_shape)
    m.x_cnn_conv2d_forward(addr(xs), addr(w), addr(b), addr(y), conv)
    assert np.array_equal(bits(y), bits(want_y))


@pytest.mark.parametrize("place", ["dw>dout", "db>dout", "dx>dout", "dw>x"])
def test_conv_backward_gradients_over_their_inputs(place):
    # The gradients over memory the column path has read by the time it stores them: the
    # gradient rows and the columns are taken first.
    p = CONV_CASES[1]
    x, w, b = conv_tensors(p, 42)
    OH, OW = m.x_cnn_conv_shape(p)
    G = np.random.default_rng(43).standard_normal((p[0], p[4], OH, OW)).astype(np.float32)

    def run(shared):
        bufs = dict(x=x.copy(), dout=G.copy(), dx=np.zeros_like(x), dw=np.zeros_like(w), db=np.zeros_like(b))
        if shared:
            mine, other = place.split(">")
            bufs[other], bufs[mine] = placed(bufs[other], bufs[mine].shape)
        m.x_cnn_conv2d_backward(addr(bufs["x"]), addr(w), addr(bufs["dout"]), addr(bufs["dx"]), addr(bufs["dw"]),
                                addr(bufs["db"]), p)
        return [bits(bufs[k]).copy() for k in ("dx", "dw", "db")]

    for k, a, c in zip(("dx", "dw", "db"), run(True), run(False)):
        assert np.array_equal(a, c), k
