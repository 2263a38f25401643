"""Recurrent networks of deruzo_seqmodel (rnn_n_params, rnn_predict, rnn_fit) against a
float64 numpy network: outputs, gradients against central differences, the training loss,
chunking and worker counts, refusals."""
import numpy as np
import pytest

import deruzo_seqmodel as m

F32 = np.float32
GATES = {0: 1, 1: 1, 2: 4, 3: 3}


def f32(a):
    return np.ascontiguousarray(a, dtype=F32)


def n_params(cell, I, H, L, O):
    G = GATES[cell]
    return sum(G * H * ((I if l == 0 else H) + H + 2) for l in range(L)) + O * H + O


def sig(v):
    return 1 / (1 + np.exp(-v))


def forward64(p, X, cell, I, H, L, O, task=0):
    """Outputs (N × O) and the top layer's states (N × T × H) in float64."""
    p = np.asarray(p, np.float64)
    G = GATES[cell]
    N, T, _ = X.shape
    inp = np.asarray(X, np.float64)
    off = 0
    for l in range(L):
        n_in = I if l == 0 else H
        Wih = p[off:off + G * H * n_in].reshape(G * H, n_in)
        off += G * H * n_in
        Whh = p[off:off + G * H * H].reshape(G * H, H)
        off += G * H * H
        bih = p[off:off + G * H]
        bhh = p[off + G * H:off + 2 * G * H]
        off += 2 * G * H
        h = np.zeros((N, H))
        c = np.zeros((N, H))
        outs = []
        for t in range(T):
            zx = inp[:, t] @ Wih.T + bih
            zh = h @ Whh.T + bhh
            if cell == 0:
                h = np.tanh(zx + zh)
            elif cell == 1:
                h = np.maximum(zx + zh, 0)
            elif cell == 2:
                a = zx + zh
                i, f, g, o = sig(a[:, :H]), sig(a[:, H:2 * H]), np.tanh(a[:, 2 * H:3 * H]), sig(a[:, 3 * H:])
                c = f * c + i * g
                h = o * np.tanh(c)
            else:
                r = sig(zx[:, :H] + zh[:, :H])
                z = sig(zx[:, H:2 * H] + zh[:, H:2 * H])
                n = np.tanh(zx[:, 2 * H:] + r * zh[:, 2 * H:])
                h = (1 - z) * n + z * h
            outs.append(h)
        inp = np.stack(outs, axis=1)
    Wout = p[off:off + O * H].reshape(O, H)
    out = h @ Wout.T + p[off + O * H:off + O * H + O]
    if task == 1:
        e = np.exp(out - out.max(axis=1, keepdims=True))
        out = e / e.sum(axis=1, keepdims=True)
    return out, inp


def loss64(p, X, y, spec, task):
    out, _ = forward64(p, X, *spec)
    if task == 0:
        return np.mean((out - y) ** 2)
    z = out - out.max(axis=1, keepdims=True)
    lse = np.log(np.exp(z).sum(axis=1))
    return np.mean(lse - z[np.arange(len(y)), y.astype(int)])


def assert_central_differences(grad, p64, loss):
    """grad within 1e-3 of the float64 central differences on entries above 1e-4."""
    h = 1e-6
    num = np.array([(loss(p64 + h * e) - loss(p64 - h * e)) / (2 * h) for e in np.eye(p64.size)])
    big = np.abs(num) > 1e-4
    np.testing.assert_allclose(grad[big], num[big], rtol=1e-3, atol=2e-6)


def predict(p, X, spec, task=0, chunk=None, want_seq=False):
    cell, I, H, L, O = spec
    N, T, _ = X.shape
    out = np.full((N, O), 7.0, F32)
    seq = np.full((N, T, H), 7.0, F32)
    got = m.rnn_predict([X.ctypes.data, p.ctypes.data, out.ctypes.data, seq.ctypes.data if want_seq else 0],
                        [cell, I, H, L, O, task, N, T, chunk or N, int(want_seq)])
    assert got == N * O
    return out, seq


def fit(p, X, y, spec, task, epochs, B, kind=0, flag=0, coeffs=(0, 0, 0, 0, 0), lrs=None, shuffle=0, seed=(0, 0),
        init2=0.0):
    cell, I, H, L, O = spec
    N, T, _ = X.shape
    steps = epochs * (-(-N // B))
    lrs = f32(np.ones(steps) if lrs is None else lrs)
    losses = np.full(steps, 7.0, F32)
    w = p.copy()
    got = m.rnn_fit([X.ctypes.data, y.ctypes.data, w.ctypes.data, losses.ctypes.data, lrs.ctypes.data],
                    [cell, I, H, L, O, task, N, T, epochs, B, kind, flag, shuffle, seed[0], seed[1]],
                    [*coeffs, init2])
    assert got == p.size
    return w, losses


def test_parameter_counts_and_spec_refusals():
    for spec, want in [([2, 3, 4, 2, 2], 314), ([3, 5, 8, 1, 3], 387), ([1, 1, 2, 1, 1], 13), ([0, 1, 1, 1, 1], 6),
                       ([3, 1, 1, 1, 1], 3 * 4 + 2)]:
        assert m.rnn_n_params(spec) == want == n_params(*spec)
    CELL = "sequence: cell must be 0 (rnn tanh), 1 (rnn relu), 2 (lstm) or 3 (gru)"
    SIZE = "sequence: input size, hidden size, layers and outputs must be >= 1"
    for spec, msg in [([4, 1, 1, 1, 1], CELL), ([-1, 1, 1, 1, 1], CELL), ([9, 0, 0, 0, 0], CELL),
                      ([0, 1, 0, 1, 1], SIZE), ([0, 1, 1, 1, -2], SIZE),
                      ([0, 1, 2**40, 2**20, 1], "rnn_n_params: size product overflows int64"), ([0, 1, 1, 1], None),
                      ([9, 1, "h", 1, 1], None)]:
        with pytest.raises(Exception) as e:
            m.rnn_n_params(spec)
        assert type(e.value) is Exception
        if msg:
            assert str(e.value) == msg


CELLS = [0, 1, 2, 3]


@pytest.mark.parametrize("cell", CELLS)
@pytest.mark.parametrize("L", [1, 2])
@pytest.mark.parametrize("task", [0, 1])
def test_predict_follows_the_float64_network(cell, L, task):
    rng = np.random.default_rng(cell * 10 + L)
    spec = (cell, 4, 5, L, 3)
    N, T = 7, 6
    p = f32(rng.normal(size=n_params(*spec)) * 0.5)
    X = f32(rng.normal(size=(N, T, 4)))
    out, seq = predict(p, X, spec, task, want_seq=True)
    want, want_seq = forward64(p, X, *spec, task=task)
    np.testing.assert_allclose(out, want, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(seq, want_seq, rtol=1e-4, atol=1e-5)
    for chunk in (1, 3, 100):
        o2, s2 = predict(p, X, spec, task, chunk, want_seq=True)
        assert o2.tobytes() == out.tobytes() and s2.tobytes() == seq.tobytes()
    o3, s3 = predict(p, X, spec, task, 2)
    assert o3.tobytes() == out.tobytes() and (s3 == 7).all()


def test_predict_refusals_in_order():
    spec = [2, 2, 3, 1, 2]
    P = n_params(*spec)
    X = np.ones(12, F32)
    p = np.ones(P, F32)
    out = np.full(4, 7.0, F32)
    sq = np.full(30, 7.0, F32)
    good = [X.ctypes.data, p.ctypes.data, out.ctypes.data, sq.ctypes.data]
    L = "rnn_predict: requires 4 addresses and 10 integer parameters"
    V = "rnn_predict: N, T and chunk must be >= 1 and N < 2^24"
    cases = [
        (good[:3], spec + [0, 2, 3, 1, 1], L), (good, spec + [0, 2, 3, 1], L),
        (good, [4] + spec[1:] + [0, 2, 3, 1, 1], "sequence: cell must be 0 (rnn tanh), 1 (rnn relu), 2 (lstm) or 3 (gru)"),
        (good, spec + [0, 0, 3, 1, 1], V), (good, spec + [0, 2, 0, 1, 1], V), (good, spec + [0, 2, 3, 0, 1], V),
        (good, spec + [0, 2**24, 3, 1, 1], V),
        (good, spec[:2] + [2**30, 2**30, 2] + [0, 2, 3, 1, 1], "rnn_predict: size product overflows int64"),
        (good, spec + [0, 2, 2**62, 1, 1], "rnn_predict: size product overflows int64"),
        (good[:3] + [0], spec + [0, 2, 3, 1, 1], "sequence: null float32 buffer for seq"),
        (good[:2] + [0, good[3]], spec + [0, 2, 3, 1, 0], "sequence: null float32 buffer for out"),
        ([0] + good[1:], spec + [0, 2, 3, 1, 1], "sequence: null float32 buffer for X"),
        ([good[0], 0] + good[2:], spec + [0, 2, 3, 1, 1], "sequence: null float32 buffer for params"),
        (good[:2] + [0, good[3]], spec + [0, 2, 3, 1, 1], "sequence: null float32 buffer for out"),
    ]
    for addrs, ints, msg in cases:
        with pytest.raises(Exception) as e:
            m.rnn_predict(addrs, ints)
        assert type(e.value) is Exception and str(e.value) == msg, msg
        assert (out == 7).all() and (sq == 7).all()
    # want_seq off: the seq address is never looked at
    assert m.rnn_predict(good[:3] + [0], spec + [1, 2, 3, 5, 0]) == 4
    np.testing.assert_allclose(out.reshape(2, 2).sum(axis=1), 1, rtol=1e-6)


@pytest.mark.parametrize("cell", CELLS)
@pytest.mark.parametrize("task", [0, 1])
def test_one_sgd_step_gives_the_gradient(cell, task):
    rng = np.random.default_rng(40 + cell)
    spec = (cell, 3, 4, 2, 3)
    N, T = 5, 4
    p = f32(rng.normal(size=n_params(*spec)) * 0.5)
    if cell == 1:
        p = f32(np.abs(p) * 0.5)  # keep most units active: the ReLU kink breaks differences
    X = f32(rng.normal(size=(N, T, 3)))
    y = f32(rng.integers(0, 3, N)) if task == 1 else f32(rng.normal(size=(N, 3)))
    trained, losses = fit(p, X, y, spec, task, 1, N)
    grad = p.astype(np.float64) - trained.astype(np.float64)
    p64 = p.astype(np.float64)
    np.testing.assert_allclose(losses[0], loss64(p64, X, y.astype(np.float64), spec, task), rtol=1e-5)
    assert_central_differences(grad, p64, lambda q: loss64(q, X, y, spec, task))


def test_gradient_over_split_position_sums():
    # T·B = 513 positions: the weight and bias sums run as a chunk of 512 and one of 1
    rng = np.random.default_rng(7)
    spec = (3, 2, 3, 1, 2)
    N, T = 171, 3
    p = f32(rng.normal(size=n_params(*spec)) * 0.5)
    X = f32(rng.normal(size=(N, T, 2)))
    y = f32(rng.normal(size=(N, 2)))
    trained, _ = fit(p, X, y, spec, 0, 1, N)
    grad = p.astype(np.float64) - trained
    p64 = p.astype(np.float64)
    assert_central_differences(grad, p64, lambda q: loss64(q, X, y, spec, 0))


def test_loop_losses_batches_and_orders():
    rng = np.random.default_rng(3)
    spec = (2, 2, 3, 1, 2)
    N, T = 10, 3
    p = f32(rng.normal(size=n_params(*spec)) * 0.3)
    X = f32(rng.normal(size=(N, T, 2)))
    y = f32(rng.normal(size=(N, 2)))
    adam = (0.9, 0.999, 1e-8, 0.0, 0.0)
    # plain SGD with lr 0: every step's loss is that of its batch at the initial parameters
    w, losses = fit(p, X, y, spec, 0, 3, 4, coeffs=(0, 0, 0, 0, 0), lrs=np.zeros(9))
    assert w.tobytes() == p.tobytes() and losses.size == 9
    p64 = p.astype(np.float64)
    for k, rows in enumerate([range(0, 4), range(4, 8), range(8, 10)]):
        r = list(rows)
        np.testing.assert_allclose(losses[k], loss64(p64, X[r], y[r], spec, 0), rtol=1e-5)
    # shuffle off ignores the seed; shuffle on depends on it and repeats for the same seed
    a = fit(p, X, y, spec, 0, 3, 4, kind=1, coeffs=adam, lrs=np.full(9, 0.01), seed=(1, 2))
    b = fit(p, X, y, spec, 0, 3, 4, kind=1, coeffs=adam, lrs=np.full(9, 0.01), seed=(5, 0))
    assert a[0].tobytes() == b[0].tobytes() and a[1].tobytes() == b[1].tobytes()
    c = fit(p, X, y, spec, 0, 3, 4, kind=1, coeffs=adam, lrs=np.full(9, 0.01), shuffle=1, seed=(5, 0))
    d = fit(p, X, y, spec, 0, 3, 4, kind=1, coeffs=adam, lrs=np.full(9, 0.01), shuffle=1, seed=(5, 0))
    assert c[0].tobytes() == d[0].tobytes() and c[0].tobytes() != a[0].tobytes()


def test_fit_refusals_in_order_leave_params_untouched():
    spec = [2, 2, 3, 1, 2]
    P = n_params(*spec)
    X = np.ones(12, F32)
    y = f32([0, 1])
    p = np.full(P, 0.5, F32)
    losses = np.full(4, 7.0, F32)
    lrs = np.ones(4, F32)
    good = [X.ctypes.data, y.ctypes.data, p.ctypes.data, losses.ctypes.data, lrs.ctypes.data]
    ok = spec + [1, 2, 3, 1, 1, 1, 0, 0, 0, 0]
    fl = [0.0, 0, 0, 0, 0, 0.0]
    LEN = "rnn_fit: requires 5 addresses, 15 integer and 6 float parameters"
    LIM = "rnn_fit: N, T, epochs and batch size must be >= 1, N < 2^24 and epochs * N < 2^31 - 1"

    def ints(**kw):
        v = list(ok)
        for k, x in kw.items():
            v[int(k[1:])] = x
        return v

    cases = [
        (good[:4], ok, fl, LEN), (good, ok[:14], fl, LEN), (good, ok, fl[:5], LEN),
        (good, ints(i0=4, i5=2), fl, "sequence: cell must be 0 (rnn tanh), 1 (rnn relu), 2 (lstm) or 3 (gru)"),
        (good, ints(i5=2), fl, "rnn_fit: task must be 0 (mse) or 1 (cross-entropy)"),
        (good, ints(i4=1), fl, "rnn_fit: cross-entropy needs at least two classes"),
        (good, ints(i6=0), fl, LIM), (good, ints(i7=0), fl, LIM), (good, ints(i8=0), fl, LIM),
        (good, ints(i9=0), fl, LIM), (good, ints(i6=2**24), fl, LIM), (good, ints(i6=16777215, i8=129), fl, LIM),
        (good, ints(i8=2**62), fl, LIM),
        (good, ints(i13=-1), fl, "rnn_fit: the seed words must be non-negative 32-bit values"),
        (good, ints(i14=2**32), fl, "rnn_fit: the seed words must be non-negative 32-bit values"),
        (good, ints(i10=5), fl, "sequence: unknown optimizer kind 5"),
        (good, ints(i7=2**61), fl, "rnn_fit: size product overflows int64"),
        ([good[0], 0] + good[2:], ok, fl, "sequence: null float32 buffer for y"),
        ([0] + good[1:], ok, fl, "sequence: null float32 buffer for X"),
        (good[:2] + [0] + good[3:], ok, fl, "sequence: null float32 buffer for params"),
        (good[:3] + [0, good[4]], ok, fl, "sequence: null float32 buffer for losses"),
        (good[:4] + [0], ok, fl, "sequence: null float32 buffer for lrs"),
    ]
    for bad_label in (2.0, -1.0, 0.5, np.nan):
        yb = f32([0, bad_label])
        cases.append(([good[0], yb.ctypes.data] + good[2:], ok, fl,
                      "rnn_fit: a label is not a class index below the class count"))
    for addrs, iv, fv, msg in cases:
        with pytest.raises(Exception) as e:
            m.rnn_fit(addrs, iv, fv)
        assert type(e.value) is Exception and str(e.value) == msg, msg
        assert (p == 0.5).all() and (losses == 7).all()
    # -0.0 is class 0; seed words at their bounds pass
    yz = f32([-0.0, 1])
    assert m.rnn_fit([good[0], yz.ctypes.data] + good[2:], ints(i13=4294967295, i14=0), fl) == P


def running_sum_data(rng, N, T):
    X = f32(rng.normal(size=(N, T, 1)))
    y = f32((X[:, :, 0].sum(axis=1) > 0).astype(np.float32))
    return X, y


@pytest.mark.parametrize("cell", [2, 3])
def test_lstm_and_gru_learn_the_sign_of_a_running_sum(cell):
    rng = np.random.default_rng(cell)
    T = 8
    X, y = running_sum_data(rng, 3000, T)
    Xt, yt = running_sum_data(rng, 400, T)
    spec = (cell, 1, 16, 1, 2)
    p = f32(rng.uniform(-0.3, 0.3, n_params(*spec)))
    epochs, B = 20, 32
    steps = epochs * (-(-3000 // B))
    w, losses = fit(p, X, y, spec, 1, epochs, B, kind=1, coeffs=(0.9, 0.999, 1e-8, 0.0, 0.0),
                    lrs=np.full(steps, 0.01), shuffle=1, seed=(11, 0))
    out, _ = predict(w, Xt, spec, 1)
    assert np.mean(out.argmax(axis=1) == yt) >= 0.95
    assert losses[-25:].mean() < losses[:25].mean()


def test_bits_do_not_depend_on_the_worker_count(monkeypatch):
    rng = np.random.default_rng(8)
    spec = (2, 3, 64, 2, 3)
    N, T = 48, 12   # B·H = 3072, T·B = 576 positions
    p = f32(rng.normal(size=n_params(*spec)) * 0.2)
    X = f32(rng.normal(size=(N, T, 3)))
    y = f32(rng.integers(0, 3, N))
    outs = []
    for threads in ("1", "3", ""):
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        w, losses = fit(p, X, y, spec, 1, 2, N, kind=1, coeffs=(0.9, 0.999, 1e-8, 0.0, 0.0), lrs=np.full(2, 0.01),
                        shuffle=1, seed=(3, 4))
        out, seq = predict(w, X, spec, 1, want_seq=True)
        outs.append(w.tobytes() + losses.tobytes() + out.tobytes() + seq.tobytes())
    assert outs[0] == outs[1] == outs[2]


M32 = 0xFFFFFFFF


def fmix32(v):
    v ^= v >> 16
    v = (v * 0x85EBCA6B) & M32
    v ^= v >> 13
    v = (v * 0xC2B2AE35) & M32
    return v ^ (v >> 16)


def keyed_order(N, seed, epoch):
    """The keyed permutation of epoch `epoch`: a six-round Feistel walk keyed by SplitMix64."""
    z = (seed + (epoch + 1) * 0x9E3779B97F4A7C15) & (2**64 - 1)
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & (2**64 - 1)
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & (2**64 - 1)
    key = z ^ (z >> 31)
    c = 1
    while (1 << c) < N:
        c += 1
    h = (c + 1) // 2
    mask = (1 << h) - 1
    k0, k1 = key & M32, key >> 32
    out = []
    for j in range(N):
        x = j
        while True:
            lo_, hi_ = (x >> h) & mask, x & mask
            for r in range(6):
                g = fmix32(((fmix32((k0 + r * 0x9E3779B9) & M32) ^ k1) + hi_) & M32) & mask
                lo_, hi_ = hi_, lo_ ^ g
            x = (lo_ << h) | hi_
            if x < N:
                break
        out.append(x)
    return out


@pytest.mark.parametrize("task", [0, 1])
def test_three_shuffled_adam_epochs_follow_a_float64_loop(task):
    rng = np.random.default_rng(21 + task)
    spec = (3, 2, 3, 1, 2)
    N, T, B, epochs = 10, 3, 4, 3
    p = f32(rng.normal(size=n_params(*spec)) * 0.5)
    X = f32(rng.normal(size=(N, T, 2)))
    y = f32(rng.integers(0, 2, N)) if task == 1 else f32(rng.normal(size=(N, 2)))
    lrs = f32(np.linspace(0.02, 0.005, 9))
    seed = (123, 7)
    w, losses = fit(p, X, y, spec, task, epochs, B, kind=1, coeffs=(0.9, 0.999, 1e-8, 0.0, 0.0), lrs=lrs,
                    shuffle=1, seed=seed)
    q = p.astype(np.float64)
    m1, m2 = np.zeros_like(q), np.zeros_like(q)
    b1, b2, eps = float(F32(0.9)), float(F32(0.999)), float(F32(1e-8))
    want_losses = []
    s = 0
    h = 1e-6
    for e in range(epochs):
        order = keyed_order(N, seed[0] | seed[1] << 32, e)
        for start in range(0, N, B):
            rows = order[start:start + B]
            loss = lambda v: loss64(v, X[rows], y[rows].astype(np.float64), spec, task)  # noqa: E731
            want_losses.append(loss(q))
            g = np.array([(loss(q + h * d) - loss(q - h * d)) / (2 * h) for d in np.eye(q.size)])
            s += 1
            m1 = b1 * m1 + (1 - b1) * g
            m2 = b2 * m2 + (1 - b2) * g * g
            q = q - float(lrs[s - 1]) / (1 - b1 ** s) * m1 / (np.sqrt(m2) / np.sqrt(1 - b2 ** s) + eps)
    np.testing.assert_allclose(losses, want_losses, rtol=1e-4)
    np.testing.assert_allclose(w, q, rtol=1e-4, atol=1e-5)
