"""deruzo_convnet: batch normalisation in training and evaluation modes."""
import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import THREADS, addr, bits, fd_grad, refused, set_threads


def workspace(C, eps, momentum, gamma, beta):
    ws = np.zeros(2 + 7 * C, np.float32)
    ws[0], ws[1] = eps, momentum
    ws[2 + 5 * C:2 + 6 * C] = gamma
    ws[2 + 6 * C:] = beta
    return ws


def bn64(x, gamma, beta, eps, mean=None, var=None):
    x = x.astype(np.float64)
    if mean is None:
        mean = x.mean(axis=(0, 2))
        var = x.var(axis=(0, 2))
    xh = (x - mean[None, :, None]) / np.sqrt(var[None, :, None] + eps)
    return xh * gamma[None, :, None] + beta[None, :, None], mean, var


def bn_case(N, C, HW, seed):
    rng = np.random.default_rng(seed)
    x = (2 + rng.standard_normal((N, C, HW))).astype(np.float32)
    gamma = (1 + 0.5 * rng.standard_normal(C)).astype(np.float32)
    beta = rng.standard_normal(C).astype(np.float32)
    running = np.concatenate([rng.standard_normal(C), 1 + np.abs(rng.standard_normal(C))]).astype(np.float32)
    return x, gamma, beta, running


SHAPES = [(2, 3, 5), (3, 2, 500), (1, 2, 2), (6, 1, 1)]


@pytest.mark.parametrize("N,C,HW", SHAPES)
@pytest.mark.parametrize("momentum", [0.1, 0.0, 1.0])
def test_training_forward_and_running_update(N, C, HW, momentum):
    x, gamma, beta, running = bn_case(N, C, HW, N * 100 + HW)
    ws = workspace(C, 1e-5, momentum, gamma, beta)
    y = np.empty_like(x)
    r = running.copy()
    assert m.x_cnn_batchnorm_forward(addr(x), addr(y), addr(r), addr(ws), [N, C, HW, 1]) == x.size
    ref, mean, var = bn64(x, gamma, beta, 1e-5)
    assert np.allclose(y, ref, rtol=1e-4, atol=1e-4)
    assert np.allclose(ws[2:2 + C], mean, rtol=1e-5, atol=1e-6)
    assert np.allclose(ws[2 + C:2 + 2 * C], var, rtol=1e-4, atol=1e-6)
    assert np.allclose(ws[2 + 2 * C:2 + 3 * C], 1 / np.sqrt(var + 1e-5), rtol=1e-4)
    M = N * HW
    unbiased = var * M / (M - 1)
    want_mean = momentum * mean + (1 - momentum) * running[:C]
    want_var = (1 - momentum) * running[C:] + momentum * unbiased
    assert np.allclose(r[:C], want_mean, rtol=1e-5, atol=1e-6)
    assert np.allclose(r[C:], want_var, rtol=1e-4, atol=1e-6)
    if momentum == 0.0:
        assert np.array_equal(bits(r), bits(running))


def test_evaluation_forward_uses_running_statistics():
    x, gamma, beta, running = bn_case(3, 2, 7, 5)
    ws = workspace(2, 1e-3, 0.1, gamma, beta)
    y = np.empty_like(x)
    r = running.copy()
    m.x_cnn_batchnorm_forward(addr(x), addr(y), addr(r), addr(ws), [3, 2, 7, 0])
    ref, _, _ = bn64(x, gamma, beta, 1e-3, running[:2].astype(np.float64), running[2:].astype(np.float64))
    assert np.allclose(y, ref, rtol=1e-5, atol=1e-5) and np.array_equal(r, running)


def loss_of(x, G, gamma, beta, eps, training, mean=None, var=None):
    y, _, _ = bn64(x, gamma, beta, eps, None if training else mean, None if training else var)
    return float(np.sum(y * G))


@pytest.mark.parametrize("training", [1, 0])
@pytest.mark.parametrize("N,C,HW", [(2, 3, 4), (1, 2, 3)])
def test_backward_against_finite_differences(training, N, C, HW):
    x, gamma, beta, running = bn_case(N, C, HW, 9 + training)
    G = np.random.default_rng(1).standard_normal(x.shape).astype(np.float32)
    ws = workspace(C, 1e-3, 0.1, gamma, beta)
    y = np.empty_like(x)
    r = running.copy()
    m.x_cnn_batchnorm_forward(addr(x), addr(y), addr(r), addr(ws), [N, C, HW, training])
    dx = np.full_like(x, 9.0)
    assert m.x_cnn_batchnorm_backward(addr(x), addr(G), addr(dx), addr(ws), [N, C, HW, training]) == x.size
    rm, rv = running[:C].astype(np.float64), running[C:].astype(np.float64)
    x64, G64 = x.astype(np.float64), G.astype(np.float64)
    g64, b64 = gamma.astype(np.float64), beta.astype(np.float64)
    fd = fd_grad(lambda v: loss_of(v, G64, g64, b64, 1e-3, training, rm, rv), x64, eps=1e-4)
    assert np.allclose(dx, fd, rtol=1e-3, atol=1e-3)
    mean = ws[2:2 + C].astype(np.float64)
    inv = ws[2 + 2 * C:2 + 3 * C].astype(np.float64)
    xh = (x64 - mean[None, :, None]) * inv[None, :, None]
    assert np.allclose(ws[2 + 3 * C:2 + 4 * C], G64.sum(axis=(0, 2)), rtol=1e-5, atol=1e-5)
    assert np.allclose(ws[2 + 4 * C:2 + 5 * C], (G64 * xh).sum(axis=(0, 2)), rtol=1e-4, atol=1e-4)


def test_evaluation_dx_does_not_read_x():
    x, gamma, beta, running = bn_case(2, 2, 3, 3)
    ws = workspace(2, 1e-3, 0.1, gamma, beta)
    y = np.empty_like(x)
    m.x_cnn_batchnorm_forward(addr(x), addr(y), addr(running), addr(ws), [2, 2, 3, 0])
    G = np.ones_like(x)
    dx1, dx2 = np.empty_like(x), np.empty_like(x)
    m.x_cnn_batchnorm_backward(addr(x), addr(G), addr(dx1), addr(ws.copy()), [2, 2, 3, 0])
    m.x_cnn_batchnorm_backward(addr(x * 5), addr(G), addr(dx2), addr(ws.copy()), [2, 2, 3, 0])
    assert np.array_equal(bits(dx1), bits(dx2))


def test_block_sums_of_a_long_channel_are_exact_in_their_order():
    # M = 1500: blocks of 1024 and 476 positions; groups of 4 left to right, a halving tree.
    N, C, HW = 3, 1, 500
    x = (np.arange(N * HW, dtype=np.float32) * np.float32(0.37) + 1).reshape(N, C, HW).astype(np.float32)
    ws = workspace(C, 1e-5, 0.0, np.ones(1, np.float32), np.zeros(1, np.float32))
    y = np.empty_like(x)
    r = np.array([0, 1], np.float32)
    m.x_cnn_batchnorm_forward(addr(x), addr(y), addr(r), addr(ws), [N, C, HW, 1])
    flat = x.reshape(-1)

    def block_sum(vals):
        groups = np.zeros(256, np.float32)
        for g in range(256):
            acc = np.float32(0)
            for v in vals[4 * g:4 * g + 4]:
                acc = np.float32(acc + v)
            groups[g] = acc
        s = 128
        while s >= 1:
            groups[:s] = (groups[:s] + groups[s:2 * s]).astype(np.float32)
            s //= 2
        return groups[0]

    total = np.float32(np.float32(np.float32(0) + block_sum(flat[:1024])) + block_sum(flat[1024:]))
    assert ws[2] == np.float32(total / np.float32(1500))


def test_constant_channel_with_zero_eps_gives_nan():
    x = np.full((2, 1, 3), 4.0, np.float32)
    ws = workspace(1, 0.0, 0.1, np.ones(1, np.float32), np.zeros(1, np.float32))
    y = np.empty_like(x)
    r = np.array([0, 1], np.float32)
    m.x_cnn_batchnorm_forward(addr(x), addr(y), addr(r), addr(ws), [2, 1, 3, 1])
    assert np.all(np.isnan(y)) and ws[2 + 2] == np.inf


@pytest.mark.parametrize("dims,text", [
    ([0, 2, 3], "x_cnn batchnorm: positive N, C and H*W required"),
    ([2, 2, 3], "tuple index out of range"),
    ([1, 2, 1, 1], "x_cnn batchnorm: expected more than 1 value per channel when training"),
    ([2**31, 1, 1, 0], "x_cnn batchnorm: N, C and H*W must be below 2^31"),
    ([2**30, 2**30, 2**30, 0], "x_cnn batchnorm: size product overflows int64"),
])
def test_batchnorm_refusals(dims, text):
    buf = np.full(64, 5.0, np.float32)
    d = tuple(dims) if len(dims) == 3 else dims
    refused(text, m.x_cnn_batchnorm_forward, addr(buf), addr(buf), addr(buf), addr(buf), d)
    assert np.all(buf == 5.0)
    refused("x_cnn: null float32 buffer address", m.x_cnn_batchnorm_backward, addr(buf), addr(buf), 0, 0,
            [1, 2, 1, 1])
    # Evaluation forward and the training backward accept N·HW = 1.
    ws = workspace(2, 1e-5, 0.1, np.ones(2, np.float32), np.zeros(2, np.float32))
    x = np.ones(2, np.float32)
    out = np.empty(2, np.float32)
    r = np.array([0, 0, 1, 1], np.float32)
    assert m.x_cnn_batchnorm_forward(addr(x), addr(out), addr(r), addr(ws), [1, 2, 1, 0]) == 2
    assert m.x_cnn_batchnorm_backward(addr(x), addr(x), addr(out), addr(ws), [1, 2, 1, -1]) == 2


@pytest.mark.parametrize("t", THREADS)
def test_batchnorm_workers(monkeypatch, t):
    x, gamma, beta, running = bn_case(8, 4, 5000, 21)
    G = np.random.default_rng(2).standard_normal(x.shape).astype(np.float32)

    def run():
        ws = workspace(4, 1e-5, 0.1, gamma, beta)
        r = running.copy()
        y, dx = np.empty_like(x), np.empty_like(x)
        m.x_cnn_batchnorm_forward(addr(x), addr(y), addr(r), addr(ws), [8, 4, 5000, 1])
        m.x_cnn_batchnorm_backward(addr(x), addr(G), addr(dx), addr(ws), [8, 4, 5000, 1])
        return [bits(a) for a in (y, dx, r, ws)]

    set_threads(monkeypatch, "1")
    ref = run()
    set_threads(monkeypatch, t)
    assert all(np.array_equal(a, b) for a, b in zip(run(), ref))
