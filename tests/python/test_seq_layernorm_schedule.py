"""layer_norm and epoch_schedule of deruzo_seqmodel: layer norm against float64 and a
float32 emulation of its lane rule, gradients against central differences, the shuffled
epoch orders against a numpy SplitMix64 Fisher-Yates; refusals and worker counts, also with
the batch table laid over the order buffer."""
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_seqmodel as m

F32 = np.float32


def f32(a):
    return np.ascontiguousarray(a, dtype=F32)


def ln_call(x, w, b, eps, backward=False, dy=None, want_y=True, hw=True, hb=True):
    M, D = x.shape
    y = np.full((M, D), 7.0, F32)
    dx = np.full((M, D), 7.0, F32)
    dw = np.full(D, 7.0, F32)
    db = np.full(D, 7.0, F32)
    addrs = [x.ctypes.data, w.ctypes.data if hw else 0, b.ctypes.data if hb else 0, y.ctypes.data if want_y else 0,
             dy.ctypes.data if backward else 0, dx.ctypes.data, dw.ctypes.data, db.ctypes.data]
    assert m.layer_norm(addrs, [M, D, int(hw), int(hb), int(backward)], [eps]) == M * D
    return y, dx, dw, db


def ln_ref(x, w, b, eps):
    x = x.astype(np.float64)
    mu = x.mean(axis=1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=1, keepdims=True)
    xhat = (x - mu) / np.sqrt(var + eps)
    return xhat * w + b, xhat, 1 / np.sqrt(var + eps)


def ln_grads(x, w, b, eps, dy):
    _, xhat, rstd = ln_ref(x, w, b, eps)
    g = dy * w
    dx = rstd * (g - g.mean(axis=1, keepdims=True) - xhat * (g * xhat).mean(axis=1, keepdims=True))
    return dx, (dy * xhat).sum(axis=0), dy.sum(axis=0)


@pytest.mark.parametrize("M,D", [(64, 33), (65, 128), (4097, 7), (3, 1000)])
@pytest.mark.parametrize("hw,hb", [(True, True), (False, False), (True, False)])
def test_forward_and_backward_follow_float64(M, D, hw, hb):
    rng = np.random.default_rng(M + D)
    x = f32(rng.normal(size=(M, D)) * 3 + 1)
    w = f32(rng.normal(size=D)) if hw else np.ones(D, F32)
    b = f32(rng.normal(size=D)) if hb else np.zeros(D, F32)
    dy = f32(rng.normal(size=(M, D)))
    eps = 1e-5
    y, dx, dw, db = ln_call(x, w, b, eps, True, dy, hw=hw, hb=hb)
    ry = ln_ref(x, w.astype(np.float64), b.astype(np.float64), float(F32(eps)))[0]
    np.testing.assert_allclose(y, ry, rtol=1e-5, atol=1e-5)
    rdx, rdw, rdb = ln_grads(x, w.astype(np.float64), b, float(F32(eps)), dy.astype(np.float64))
    np.testing.assert_allclose(dx, rdx, rtol=1e-5, atol=1e-4)
    if hw:
        np.testing.assert_allclose(dw, rdw, rtol=1e-5, atol=1e-4 * np.sqrt(M))
    else:
        assert (dw == 7).all()
    if hb:
        np.testing.assert_allclose(db, rdb, rtol=1e-5, atol=1e-4 * np.sqrt(M))
    else:
        assert (db == 7).all()
    y2, _, _, _ = ln_call(x, w, b, eps, hw=hw, hb=hb)
    assert y2.tobytes() == y.tobytes()


def test_gradients_match_central_differences_of_the_float64_loss():
    rng = np.random.default_rng(1)
    M, D = 5, 9
    x = rng.normal(size=(M, D))
    w = rng.normal(size=D)
    b = rng.normal(size=D)
    r = rng.normal(size=(M, D))
    eps = 1e-3
    _, dx, dw, db = ln_call(f32(x), f32(w), f32(b), eps, True, f32(r))
    x, w, b = (f32(v).astype(np.float64) for v in (x, w, b))
    r = f32(r).astype(np.float64)
    e = float(F32(eps))

    def loss(xx, ww, bb):
        return np.sum(ln_ref(xx, ww, bb, e)[0] * r)

    h = 1e-6
    for arr, got in ((x, dx), (w, dw), (b, db)):
        num = np.zeros_like(arr)
        for idx in np.ndindex(arr.shape):
            p, q = arr.copy(), arr.copy()
            p[idx] += h
            q[idx] -= h
            args_p = [p if arr is x else x, p if arr is w else w, p if arr is b else b]
            args_q = [q if arr is x else x, q if arr is w else w, q if arr is b else b]
            num[idx] = (loss(*args_p) - loss(*args_q)) / (2 * h)
        np.testing.assert_allclose(got, num, rtol=1e-3, atol=1e-4)


def fma32(a, b, c):
    return (a.astype(np.float64) * b + c).astype(F32)


def lanes_fold(L):
    L = L.copy()
    for h in (16, 8, 4, 2, 1):
        L[:, :h] = L[:, :h] + L[:, h:2 * h]
    return L[:, 0]


def lane_sum(v, combine):
    M, D = v.shape
    L = np.zeros((M, 32), F32)
    for c in range(D):
        L[:, c % 32] = combine(v, c, L[:, c % 32])
    return lanes_fold(L)


def test_forward_and_input_gradient_bits_follow_the_lane_rule():
    rng = np.random.default_rng(4)
    M, D = 6, 77
    x = f32(rng.normal(size=(M, D)) * np.logspace(-3, 3, D))
    w = f32(rng.normal(size=D))
    b = f32(rng.normal(size=D))
    dy = f32(rng.normal(size=(M, D)))
    eps = F32(1e-5)
    y, dx, _, _ = ln_call(x, w, b, float(eps), True, dy)
    fd = F32(D)
    mean = lane_sum(x, lambda v, c, l: v[:, c] + l) / fd
    d = x - mean[:, None]
    var = lane_sum(d, lambda v, c, l: fma32(v[:, c], v[:, c], l)) / fd
    rstd = F32(1) / np.sqrt(eps + var)
    want_y = (d * rstd[:, None]) * w + b
    assert y.tobytes() == want_y.tobytes()
    g = dy * w
    xhat = d * rstd[:, None]
    a = lane_sum(g, lambda v, c, l: v[:, c] + l) / fd
    bb = lane_sum(g, lambda v, c, l: fma32(v[:, c], xhat[:, c], l)) / fd
    want_dx = ((g - a[:, None]) - xhat * bb[:, None]) * rstd[:, None]
    assert dx.tobytes() == want_dx.tobytes()


def test_weight_gradients_follow_the_slab_plan():
    rng = np.random.default_rng(6)
    D = 3
    for M in (64, 65, 200):
        x = f32(rng.normal(size=(M, D)))
        dy = f32(rng.normal(size=(M, D)) * np.logspace(-4, 4, M)[:, None])
        ones, zeros = np.ones(D, F32), np.zeros(D, F32)
        _, _, dw, db = ln_call(x, ones, zeros, 1e-5, True, dy)
        R = 64
        while R * R < M:
            R *= 2
        parts = [dy[s:s + R] for s in range(0, M, R)]
        want = F32(0)
        want = np.zeros(D, F32)
        slabs = []
        for p in parts:
            acc = np.zeros(D, F32)
            for row in p:
                acc = acc + row
            slabs.append(acc)
        if len(slabs) == 1:
            want = slabs[0]
        else:
            for s in slabs:
                want = want + s
        assert db.tobytes() == want.tobytes(), M


def test_edge_cases():
    # one element, eps 1: y = +0
    x = f32([[3.5]])
    y, _, _, _ = ln_call(x, np.ones(1, F32), np.zeros(1, F32), 1.0, hw=False, hb=False)
    assert y[0, 0] == 0 and not np.signbit(y[0, 0])
    # a constant row with eps 0: rstd = inf and NaN everywhere
    y, dx, _, _ = ln_call(np.ones((1, 4), F32), np.ones(4, F32), np.zeros(4, F32), 0.0, True, np.ones((1, 4), F32))
    assert np.isnan(y).all() and np.isnan(dx).all()
    # a negative eps beyond the variance: the default NaN
    y, _, _, _ = ln_call(f32([[0, 1]]), np.ones(2, F32), np.zeros(2, F32), -10.0, hw=False, hb=False)
    assert y.view(np.uint32).tolist() == [[0x7FC00000, 0x7FC00000]]
    # backward with addrs[3] = 0: y untouched, gradients written
    rng = np.random.default_rng(0)
    x = f32(rng.normal(size=(3, 5)))
    y, dx, dw, db = ln_call(x, np.ones(5, F32), np.zeros(5, F32), 1e-5, True, f32(rng.normal(size=(3, 5))),
                            want_y=False)
    assert (y == 7).all() and not (dx == 7).any() and not (dw == 7).any() and not (db == 7).any()


def test_layer_norm_refusals_leave_every_buffer_untouched():
    x = f32([[1, 2], [3, 4]])
    out = [np.full(4, 7.0, F32) for _ in range(5)]
    w = np.ones(2, F32)
    good = [x.ctypes.data, w.ctypes.data, w.ctypes.data, out[0].ctypes.data, x.ctypes.data, out[1].ctypes.data,
            out[2].ctypes.data, out[3].ctypes.data]
    L = "layer_norm: requires 8 addresses, 5 integer and 1 float parameters"

    def with_(i, v):
        a = list(good)
        a[i] = v
        return a

    cases = [
        (good[:7], [2, 2, 1, 1, 1], [1e-5], L), (good, [2, 2, 1, 1], [1e-5], L), (good, [2, 2, 1, 1, 1], [1e-5, 0], L),
        (good, [0, 2, 1, 1, 1], [1e-5], "layer_norm: M and D must be >= 1"),
        (good, [2, 0, 1, 1, 1], [1e-5], "layer_norm: M and D must be >= 1"),
        (good, [2**40, 2**40, 1, 1, 1], [1e-5], "layer_norm: size product overflows int64"),
        (with_(0, 0), [2, 2, 1, 1, 1], [1e-5], "sequence: null float32 buffer for x"),
        (with_(1, 0), [2, 2, 1, 1, 1], [1e-5], "sequence: null float32 buffer for weight"),
        (with_(2, 0), [2, 2, 1, 1, 1], [1e-5], "sequence: null float32 buffer for bias"),
        (with_(3, 0), [2, 2, 1, 1, 0], [1e-5], "sequence: null float32 buffer for y"),
        (with_(4, 0), [2, 2, 1, 1, 1], [1e-5], "sequence: null float32 buffer for dy"),
        (with_(5, 0), [2, 2, 1, 1, 1], [1e-5], "sequence: null float32 buffer for dx"),
        (with_(6, 0), [2, 2, 1, 1, 1], [1e-5], "sequence: null float32 buffer for dweight"),
        (with_(7, 0), [2, 2, 1, 1, 1], [1e-5], "sequence: null float32 buffer for dbias"),
        (with_(3, "y"), [2, 2, 1, 1, 1], [1e-5], None),
        (good, [2, 2, 1, 1, "b"], [1e-5], None),
    ]
    for addrs, ints, floats, msg in cases:
        with pytest.raises(Exception) as e:
            m.layer_norm(addrs, ints, floats)
        assert type(e.value) is Exception
        if msg is not None:
            assert str(e.value) == msg
        for o in out:
            assert (o == 7).all()
    # flags 2 and -1 act as set; unflagged addresses are never read
    assert m.layer_norm([x.ctypes.data, 0, 0, out[4].ctypes.data, 0, 0, 0, 0], [2, 2, 0, 0, 0], [1e-5]) == 4
    assert m.layer_norm(good, [2, 2, 2, -1, 1], [1e-5]) == 4


def test_layer_norm_bits_do_not_depend_on_the_worker_count(monkeypatch):
    rng = np.random.default_rng(9)
    x = f32(rng.normal(size=(1030, 70)))
    w, b = f32(rng.normal(size=70)), f32(rng.normal(size=70))
    dy = f32(rng.normal(size=(1030, 70)))
    outs = []
    for threads in ("1", "3", ""):
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        outs.append(b"".join(a.tobytes() for a in ln_call(x, w, b, 1e-5, True, dy)))
    assert outs[0] == outs[1] == outs[2]


# ---- epoch_schedule ----

GAMMA = np.uint64(0x9E3779B97F4A7C15)


def splitmix_orders(n, epochs, shuffle, state):
    state = np.uint64(state)
    out = []
    with np.errstate(over="ignore"):
        for _ in range(epochs):
            order = list(range(n))
            if shuffle and n >= 2:
                for k in range(n, 1, -1):
                    state = state + GAMMA
                    z = state
                    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
                    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
                    z = z ^ (z >> np.uint64(31))
                    j = int(z % np.uint64(k))
                    order[k - 1], order[j] = order[j], order[k - 1]
            out.extend(order)
    return out


def sched_call(n, epochs, bs, shuffle, lo, hi):
    nb = -(-n // bs)
    order = np.full(max(epochs * n, 1), -5, np.int32)
    batches = np.full(max(2 * epochs * nb, 1), -5, np.int32)
    got = m.epoch_schedule([order.ctypes.data, batches.ctypes.data], [n, epochs, bs, shuffle, lo, hi])
    return got, order, batches


@pytest.mark.parametrize("n,epochs,bs,shuffle,lo,hi", [
    (10, 3, 4, 1, 0, 0), (10, 2, 3, 7, 42, 0), (5, 4, 5, 1, 123, 456), (1, 3, 1, 1, 9, 9), (2, 6, 1, 1, 3, 0),
    (17, 2, 100, 1, -1, 5), (9, 3, 2, 0, 77, 1), (300, 2, 64, 1, 2**31 - 1, -3),
])
def test_schedule_equals_splitmix_fisher_yates(n, epochs, bs, shuffle, lo, hi):
    got, order, batches = sched_call(n, epochs, bs, shuffle, lo, hi)
    nb = -(-n // bs)
    assert got == epochs * nb
    state = (lo | (hi << 32)) & (2**64 - 1)
    assert order[:epochs * n].tolist() == splitmix_orders(n, epochs, shuffle != 0, state)
    want = []
    for e in range(epochs):
        for b in range(nb):
            want += [e * n + b * bs, min(bs, n - b * bs)]
    assert batches[:2 * epochs * nb].tolist() == want


def test_schedule_edge_cases():
    # ints[4] = -1 sets all 64 bits whatever ints[5]
    a = sched_call(6, 2, 2, 1, -1, 0)[1]
    b = sched_call(6, 2, 2, 1, -1, 12345)[1]
    assert a.tolist() == b.tolist() == splitmix_orders(6, 2, True, 2**64 - 1)
    # epochs = 0 writes nothing
    got, order, batches = sched_call(4, 0, 2, 1, 0, 0)
    assert got == 0 and (order == -5).all() and (batches == -5).all()
    # n = 2: one draw, the pair swaps when the output is even
    _, order, _ = sched_call(2, 1, 1, 1, 0, 0)
    assert order.tolist() == splitmix_orders(2, 1, True, 0)


def test_schedule_refusals():
    order = np.full(4, -5, np.int32)
    batches = np.full(4, -5, np.int32)
    good = [order.ctypes.data, batches.ctypes.data]
    L = "epoch_schedule: requires 2 addresses and 6 integer parameters"
    V = "epoch_schedule: needs n >= 1, epochs >= 0, bs >= 1, epochs * n < 2^31 - 1"
    cases = [
        (good[:1], [2, 1, 1, 1, 0, 0], L), (good, [2, 1, 1, 1, 0], L),
        (good, [0, 1, 1, 1, 0, 0], V), (good, [2, -1, 1, 1, 0, 0], V), (good, [2, 1, 0, 1, 0, 0], V),
        (good, [2**31 - 1, 1, 1, 1, 0, 0], V), (good, [2**30, 2, 1, 1, 0, 0], V),
        (good, [2**32, 2**32, 1, 1, 0, 0], V), (good, [3, 2**62 + 1, 1, 1, 0, 0], V),
        ([0, good[1]], [2, 1, 1, 1, 0, 0], "sequence: null float32 buffer for order"),
        ([good[0], 0], [2, 1, 1, 1, 0, 0], "sequence: null float32 buffer for batches"),
    ]
    for addrs, ints, msg in cases:
        with pytest.raises(Exception) as e:
            m.epoch_schedule(addrs, ints)
        assert type(e.value) is Exception and str(e.value) == msg
        assert (order == -5).all() and (batches == -5).all()
    # a huge batch size is one batch of n
    got, _, batches = sched_call(3, 1, 2**63 - 1, 0, 0, 0)
    assert got == 1 and batches[:2].tolist() == [0, 3]


def test_schedule_bits_do_not_depend_on_the_worker_count(monkeypatch):
    outs = []
    for threads in ("1", "3", ""):
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        _, order, batches = sched_call(1000, 70, 32, 1, 5, 6)
        outs.append(order.tobytes() + batches.tobytes())
    assert outs[0] == outs[1] == outs[2]
    assert np.frombuffer(outs[0][:4000 * 70], np.int32)[:2000].tolist() == splitmix_orders(1000, 2, True, 5 | 6 << 32)


# The batch table over the order buffer: the epochs then run one after another, each epoch's
# order (fill, then shuffle reading back what is there) before its batches, at any worker
# count. Sizes where the apart call splits its epochs over three workers.
PLACED_N, PLACED_EPOCHS, PLACED_BS, PLACED_SEED = 5000, 20, 32, (11, 3)
PLACED_PAIRS = PLACED_EPOCHS * -(-PLACED_N // PLACED_BS)
M64 = 2**64 - 1


def serial_over_one_buffer(n, epochs, bs, state, words, order_at, batches_at, fill):
    """The call's stores in its one order, on one int32 buffer of `words` entries."""
    buf = [fill] * words
    nb = -(-n // bs)
    for e in range(epochs):
        base = order_at + e * n
        buf[base:base + n] = range(n)
        for k in range(n, 1, -1):
            state = (state + 0x9E3779B97F4A7C15) & M64
            z = state
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
            j = (z ^ (z >> 31)) % k
            buf[base + k - 1], buf[base + j] = buf[base + j], buf[base + k - 1]
        for b in range(nb):
            at = batches_at + 2 * (e * nb + b)
            buf[at], buf[at + 1] = e * n + b * bs, min(bs, n - b * bs)
    return np.array(buf, np.int32)


def placed_layout(shift):
    """(words, order start, batch table start) with the batch table `shift` entries past the
    order buffer's start (before it when negative)."""
    lo = min(0, shift)
    words = max(PLACED_EPOCHS * PLACED_N, shift + 2 * PLACED_PAIRS) - lo
    return words, -lo, shift - lo


_PLACED_CHILD = r"""
import sys
import numpy as np
import deruzo_seqmodel as m
n, epochs, bs, lo, hi = {n}, {epochs}, {bs}, {lo}, {hi}
for words, order_at, batches_at in {layouts!r}:
    buf = np.full(words, -7, np.int32)
    base = buf.ctypes.data
    m.epoch_schedule([base + 4 * order_at, base + 4 * batches_at], [n, epochs, bs, 1, lo, hi])
    sys.stdout.buffer.write(buf.tobytes())
"""

# At the order's start, an odd number of entries in, over the last epochs, and the order
# starting inside the batch table.
PLACED_SHIFTS = (0, 1021, PLACED_EPOCHS * PLACED_N - 2 * PLACED_PAIRS - 3, -1021)


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_schedule_with_the_batch_table_over_the_order_is_the_serial_one(threads):
    layouts = [placed_layout(s) for s in PLACED_SHIFTS]
    lo, hi = PLACED_SEED
    code = _PLACED_CHILD.format(n=PLACED_N, epochs=PLACED_EPOCHS, bs=PLACED_BS, lo=lo, hi=hi, layouts=layouts)
    env = {k: v for k, v in os.environ.items() if k != "DERUZO_CPU_THREADS"}
    if threads is not None:
        env["DERUZO_CPU_THREADS"] = threads
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True).stdout
    got = np.frombuffer(out, np.int32)
    at = 0
    for shift, (words, order_at, batches_at) in zip(PLACED_SHIFTS, layouts):
        want = serial_over_one_buffer(PLACED_N, PLACED_EPOCHS, PLACED_BS, lo | hi << 32, words, order_at, batches_at,
                                      -7)
        bad = np.flatnonzero(got[at:at + words] != want)
        assert bad.size == 0, f"batch table {shift} entries in: {bad.size} entries differ, first at {bad[:1]}"
        at += words
