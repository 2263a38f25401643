"""moe_forward of deruzo_seqmodel against a float64 numpy layer (softmax router, top-k with
ties to the lower index, SiLU gate, down projection), the router chain bit for bit, refusals
and worker counts."""
import numpy as np
import pytest

import deruzo_seqmodel as m

F32 = np.float32


def f32(a):
    return np.ascontiguousarray(a, dtype=F32)


def moe64(x, router, gu, down, k, renorm):
    x, router, gu, down = (v.astype(np.float64) for v in (x, router, gu, down))
    T, D = x.shape
    E, F2, _ = gu.shape
    F = F2 // 2
    logits = x @ router.T
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    sel = np.argsort(-p, axis=1, kind="stable")[:, :k]
    w = np.take_along_axis(p, sel, axis=1)
    if renorm:
        w = w / w.sum(axis=1, keepdims=True)
    y = np.zeros((T, D))
    for t in range(T):
        for j in range(k):
            e = sel[t, j]
            g = gu[e, :F] @ x[t]
            u = gu[e, F:] @ x[t]
            h = g / (1 + np.exp(-g)) * u
            y[t] += w[t, j] * (down[e] @ h)
    return y, logits, sel, w, p


def run(x, router, gu, down, k, renorm):
    T, D = x.shape
    E, F2, _ = gu.shape
    y = np.full((T, D), 7.0, F32)
    logits = np.full((T, E), 7.0, F32)
    sel = np.full((T, k), 7.0, F32)
    w = np.full((T, k), 7.0, F32)
    got = m.moe_forward([x.ctypes.data, router.ctypes.data, gu.ctypes.data, down.ctypes.data, y.ctypes.data,
                         logits.ctypes.data, sel.ctypes.data, w.ctypes.data], [T, D, F2 // 2, E, k, int(renorm)])
    assert got == T * D
    return y, logits, sel, w


def weights(rng, T, D, F, E):
    return (f32(rng.normal(size=(T, D))), f32(rng.normal(size=(E, D)) * 0.3), f32(rng.normal(size=(E, 2 * F, D)) * 0.2),
            f32(rng.normal(size=(E, D, F)) * 0.2))


@pytest.mark.parametrize("T,D,F,E,k", [(9, 16, 8, 4, 2), (5, 129, 3, 6, 6), (3, 7, 5, 1, 1), (4, 300, 2, 3, 1)])
@pytest.mark.parametrize("renorm", [False, True])
def test_forward_follows_float64(T, D, F, E, k, renorm):
    rng = np.random.default_rng(T * D + k)
    x, router, gu, down = weights(rng, T, D, F, E)
    y, logits, sel, w = run(x, router, gu, down, k, renorm)
    ry, rl, rsel, rw, p = moe64(x, router, gu, down, k, renorm)
    np.testing.assert_allclose(logits, rl, rtol=1e-5, atol=1e-6)
    ps = np.sort(p, axis=1)[:, ::-1]
    clear = np.ones((T, k), bool)
    for j in range(k):
        near = np.abs(ps[:, j] - ps[:, j + 1]) <= 1e-5 if j + 1 < E else np.zeros(T, bool)
        clear[:, j] &= ~near
        if j > 0:
            clear[:, j] &= np.abs(ps[:, j - 1] - ps[:, j]) > 1e-5
    assert (sel[clear] == rsel[clear]).all()
    np.testing.assert_allclose(w, rw, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(y, ry, rtol=1e-5, atol=1e-5)
    if E == 1:
        assert sel.tolist() == [[0.0]] * T and (w == 1).all()


def test_router_scores_are_one_sequential_chain_and_ties_go_to_the_lower_index():
    rng = np.random.default_rng(2)
    T, D, F, E = 3, 40, 2, 4
    x, router, gu, down = weights(rng, T, D, F, E)
    router[2] = router[1]  # equal rows: expert 1 takes the earlier slot
    _, logits, sel, _ = run(x, router, gu, down, 4, False)
    want = np.zeros((T, E), F32)
    for c in range(D):
        want = (x[:, c:c + 1].astype(np.float64) * router[:, c].astype(np.float64) + want).astype(F32)
    assert logits.tobytes() == want.tobytes()
    for t in range(T):
        order = list(sel[t].astype(int))
        assert order.index(1) < order.index(2)


def test_refusals_and_outputs_untouched():
    rng = np.random.default_rng(0)
    x, router, gu, down = weights(rng, 2, 3, 2, 2)
    outs = [np.full(16, 7.0, F32) for _ in range(4)]
    good = [x.ctypes.data, router.ctypes.data, gu.ctypes.data, down.ctypes.data] + [o.ctypes.data for o in outs]
    L = "moe_forward: requires 8 addresses and 6 integer parameters"
    V = "moe_forward: T, D, F, E >= 1 and 1 <= k <= E"

    def with_(i, v):
        a = list(good)
        a[i] = v
        return a

    cases = [
        (good[:7], [2, 3, 2, 2, 1, 0], L), (good, [2, 3, 2, 2, 1], L),
        (good, [0, 3, 2, 2, 1, 0], V), (good, [2, 3, 2, 2, 3, 0], V), (good, [2, 3, 2, 2, 0, 0], V),
        (good, [2, 3, 0, 2, 1, 0], V),
        (good, [2, 3, 2, 16777219, 1, 0], "moe_forward: E must be at most 2^24, got 16777219"),
        (good, [2, 2**40, 2**40, 2, 1, 0], "moe_forward: size product overflows int64"),
        (good, [2**62, 3, 2, 2, 1, 0], "moe_forward: size product overflows int64"),
    ]
    names = ["x", "router", "gate_up_proj", "down_proj", "y", "logits", "selected", "weights"]
    for i, name in enumerate(names):
        cases.append((with_(i, 0), [2, 3, 2, 2, 1, 0], "sequence: null float32 buffer for " + name))
    for addrs, ints, msg in cases:
        with pytest.raises(Exception) as e:
            m.moe_forward(addrs, ints)
        assert type(e.value) is Exception and str(e.value) == msg
        for o in outs:
            assert (o == 7).all()


# The second shape runs each expert's tokens in several blocks and, at one worker, the
# experts in several batches of packed weights.
@pytest.mark.parametrize("T,D,F,E", [(300, 64, 16, 8), (1100, 24, 8, 8)])
def test_bits_do_not_depend_on_the_worker_count(monkeypatch, T, D, F, E):
    rng = np.random.default_rng(4)
    x, router, gu, down = weights(rng, T, D, F, E)
    res = []
    for threads in ("1", "3", ""):
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        out = run(x, router, gu, down, 2, True)
        res.append(b"".join(a.tobytes() for a in out))
    assert res[0] == res[1] == res[2]
    np.testing.assert_allclose(out[0], moe64(x, router, gu, down, 2, True)[0], rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("out,into", [(0, 0), (0, 2), (3, 1), (2, 3)])
def test_an_output_over_an_input_sees_the_input_as_it_was(out, into):
    # out: y, logits, selected or weights; into: x, router, gate_up_proj or down_proj.
    rng = np.random.default_rng(6)
    T, D, F, E, k = 6, 8, 4, 4, 2
    ins = list(weights(rng, T, D, F, E))
    want = run(*ins, k, True)
    ins2 = [a.copy() for a in ins]
    outs = [np.full(T * D, 7.0, F32), np.full(T * E, 7.0, F32), np.full(T * k, 7.0, F32), np.full(T * k, 7.0, F32)]
    outs[out] = ins2[into]
    m.moe_forward([a.ctypes.data for a in ins2] + [o.ctypes.data for o in outs], [T, D, F, E, k, 1])
    for i, (o, w) in enumerate(zip(outs, want)):
        assert o.ravel()[:w.size].tobytes() == w.ravel().tobytes(), i


def _specials(rng, a):
    """a with a few subnormals, zeros of both signs and infinities spread through it."""
    flat = a.reshape(-1)
    idx = rng.choice(flat.size, size=max(flat.size // 8, 4), replace=False)
    vals = np.array([1e-40, -3e-39, 0.0, -0.0, np.inf, -np.inf], F32)
    flat[idx] = vals[rng.integers(0, vals.size, idx.size)]
    return a


def _nan(payload):
    return np.array([payload], np.uint32).view(F32)[0]


@pytest.mark.parametrize("T,D,E,k,special", [
    (21, 33, 11, 3, "plain"),      # eight-token blocks, a tail, experts past one group of eight
    (16, 5, 8, 2, "subnormal"),    # flushed operands, infinities through the chains
    (19, 40, 3, 3, "nan_token"),   # NaNs of two payloads in one block's tokens
    (17, 12, 4, 2, "nan_router"),  # a NaN weight in the router
])
@pytest.mark.parametrize("threads", ["1", "3", ""])
def test_routing_of_a_batch_is_that_of_each_token_alone(monkeypatch, T, D, E, k, special, threads):
    monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    rng = np.random.default_rng(T * D + E)
    x, router, gu, down = weights(rng, T, D, 3, E)
    if special == "subnormal":
        _specials(rng, x)
        _specials(rng, router)
    elif special == "nan_token":
        x[2, 7], x[2, 20], x[9, 0] = _nan(0x7FC00123), _nan(0xFFC00456), _nan(0x7FC00789)
        x[12, 3] = np.inf
    elif special == "nan_router":
        router[2, 5] = _nan(0xFFC01234)
    batch = run(x, router, gu, down, k, True)
    for t in range(T):
        alone = run(f32(x[t:t + 1]), router, gu, down, k, True)
        for got, want in zip(batch, alone):
            assert got[t].tobytes() == want[0].tobytes()
