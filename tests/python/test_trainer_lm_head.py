"""deruzo_trainer: the chunked language-model head (loss and its gradients)."""
import re

import numpy as np
import pytest

import deruzo_trainer as dt

SENT = np.float32(-3.5)


def a(x):
    return x.ctypes.data


def fixture(rows, vocab, width, seed=0, scale=1.0):
    g = np.random.default_rng(seed)
    h = (g.standard_normal((rows, width)) * scale).astype(np.float32)
    w = (g.standard_normal((vocab, width)) * scale).astype(np.float32)
    t = g.integers(0, vocab, rows).astype(np.int32)
    return h, w, t


def head(h, w, t, train):
    rows, width = h.shape
    vocab = w.shape[0]
    loss = np.full(1, SENT, np.float32)
    mx = np.full(rows, SENT, np.float32)
    sm = np.full(rows, SENT, np.float32)
    if train:
        dh = np.full(rows * width, SENT, np.float32)
        dw = np.full(vocab * width, SENT, np.float32)
        addrs = [a(loss), a(mx), a(sm), a(dh), a(dw), a(h), a(w), a(t)]
        assert dt.chunked_lm_head_v2_train(addrs, [rows, vocab, width]) == rows
        return loss[0], mx, sm, dh.reshape(rows, width), dw.reshape(vocab, width)
    assert dt.chunked_lm_head_v2_loss([a(loss), a(mx), a(sm), a(h), a(w), a(t)], [rows, vocab, width]) == rows
    return loss[0], mx, sm


def f64_head(h, w, t):
    z = h.astype(np.float64) @ w.astype(np.float64).T
    m = z.max(axis=1)
    s = np.exp(z - m[:, None]).sum(axis=1)
    rows = len(t)
    loss = (np.log(s) + m - z[np.arange(rows), t]).mean()
    p = np.exp(z - m[:, None]) / s[:, None]
    p[np.arange(rows), t] -= 1.0
    G = p / rows
    return loss, m, s, G @ w.astype(np.float64), G.T @ h.astype(np.float64)


@pytest.mark.parametrize("vocab", [2, 255, 256, 300, 1025])
@pytest.mark.parametrize("rows", [1, 257])
def test_head_against_float64(rows, vocab):
    h, w, t = fixture(rows, vocab, 24, seed=rows + vocab, scale=0.4)
    loss, mx, sm, dh, dw = head(h, w, t, True)
    l2, m2, s2 = head(h, w, t, False)
    assert l2.tobytes() == loss.tobytes() and np.array_equal(m2, mx) and np.array_equal(s2, sm)
    L, M, S, DH, DW = f64_head(h, w, t)
    assert abs(loss - L) <= 1e-5 * abs(L)
    assert np.allclose(mx, M, rtol=1e-5, atol=1e-6) and np.allclose(sm, S, rtol=1e-5)
    assert np.abs(dh - DH).max() <= 1e-5 * np.abs(DH).max() + 1e-7
    assert np.abs(dw - DW).max() <= 1e-5 * np.abs(DW).max() + 1e-7


def test_gradients_against_central_differences():
    h, w, t = fixture(3, 5, 4, seed=9)
    _, _, _, dh, dw = head(h, w, t, True)

    def loss64(hh, ww):
        return f64_head(hh, ww, t)[0]

    eps = 1e-6
    h64, w64 = h.astype(np.float64), w.astype(np.float64)
    for arr, grad, other in ((h64, dh, "h"), (w64, dw, "w")):
        num = np.zeros_like(arr)
        for idx in np.ndindex(arr.shape):
            p, q = arr.copy(), arr.copy()
            p[idx] += eps
            q[idx] -= eps
            num[idx] = (loss64(p, w64) - loss64(q, w64)) / (2 * eps) if other == "h" else \
                (loss64(h64, p) - loss64(h64, q)) / (2 * eps)
        assert np.abs(grad - num).max() <= 1e-4 * max(1.0, np.abs(num).max())


def test_outputs_may_alias_inputs():
    h, w, t = fixture(6, 300, 8, seed=2)
    ref = head(h, w, t, True)
    rows, vocab, width = 6, 300, 8
    hh, ww = h.copy().ravel(), w.copy().ravel()
    loss, mx, sm = np.zeros(1, np.float32), np.zeros(rows, np.float32), np.zeros(rows, np.float32)
    dt.chunked_lm_head_v2_train([a(loss), a(mx), a(sm), a(hh), a(ww), a(hh), a(ww), a(t)], [rows, vocab, width])
    assert loss[0] == ref[0] and np.array_equal(hh, ref[3].ravel()) and np.array_equal(ww, ref[4].ravel())


def ce_nan(name, i):
    return re.escape(f"ce: NaN in {name} at flat index {i}")


@pytest.mark.parametrize("train", [False, True])
@pytest.mark.parametrize("change,msg", [
    (lambda p, h, w, t: p.__setitem__(1, 1), re.escape("chunked lm head v2: rows/width must be positive and vocab >= 2")),
    (lambda p, h, w, t: p.__setitem__(0, 0), re.escape("chunked lm head v2: rows/width must be positive and vocab >= 2")),
    (lambda p, h, w, t: p.__setitem__(2, 0), re.escape("chunked lm head v2: rows/width must be positive and vocab >= 2")),
    (lambda p, h, w, t: p.__setitem__(1, True), re.escape("chunked lm head v2: rows/width must be positive and vocab >= 2")),
    (lambda p, h, w, t: h.__setitem__((1, 2), np.nan), ce_nan("chunked lm head hidden", 6)),
    (lambda p, h, w, t: w.__setitem__((2, 1), np.nan), ce_nan("chunked lm head weight", 9)),
    (lambda p, h, w, t: t.__setitem__(2, 7), re.escape("chunked lm head v2: target outside [0, vocab) at row 2")),
    (lambda p, h, w, t: t.__setitem__(1, -1), re.escape("chunked lm head v2: target outside [0, vocab) at row 1")),
    (lambda p, h, w, t: (h.fill(3e19), w.fill(3e19)), "ce: .*chunked lm head row loss at flat index 0"),
    (lambda p, h, w, t: p.__setitem__(0, 2**62), "chunked_lm_head_v2_.*: size product overflows int64"),
])
def test_head_refusals_write_nothing(train, change, msg):
    h, w, t = fixture(3, 7, 4, seed=1)
    p = [3, 7, 4]
    change(p, h, w, t)
    outs = [np.full(n, SENT, np.float32) for n in (1, 3, 3, 12, 28)]
    addrs = [a(o) for o in outs[:5 if train else 3]] + [a(h), a(w), a(t)]
    f = dt.chunked_lm_head_v2_train if train else dt.chunked_lm_head_v2_loss
    with pytest.raises(Exception, match="^" + msg):
        f(addrs, p)
    assert all((o == SENT).all() for o in outs)


def test_head_address_counts():
    with pytest.raises(Exception, match="^chunked_lm_head_v2_loss: addresses must contain 6 entries, got 8$"):
        dt.chunked_lm_head_v2_loss([1] * 8, [1, 2, 1])
    with pytest.raises(Exception, match="^chunked_lm_head_v2_train: null buffer address at slot 3$"):
        dt.chunked_lm_head_v2_train([1, 1, 1, 0, 1, 1, 1, 1], [1, 2, 1])
    with pytest.raises(Exception, match="^chunked_lm_head_v2_train: params must contain 3 values, got 2$"):
        dt.chunked_lm_head_v2_train([1] * 8, [1, 2])


def outputs():
    h, w, t = fixture(70, 600, 40, seed=5, scale=0.3)
    return [x.tobytes() for x in head(h, w, t, True)]


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_head_bits_do_not_depend_on_workers(monkeypatch, threads):
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    base = outputs()
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    assert outputs() == base
