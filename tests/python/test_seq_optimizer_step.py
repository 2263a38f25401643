"""optimizer_step of deruzo_seqmodel: the ten update rules against float64 versions of
their formulas, the bias-correction state carried in `scalars`, refusals and worker counts."""
import numpy as np
import pytest

import deruzo_seqmodel as m

F32 = np.float32


def f32(a):
    return np.ascontiguousarray(a, dtype=F32)


def ref_step(kind, flag, c, lr, t, w, g, s, mu_prod):
    """One step of rule `kind` in float64; s holds the three state vectors (updated), mu_prod
    the NAdam product (returned updated)."""
    c0, c1, c2, c3, c4 = c
    G = g + c3 * w if c3 != 0 else g.copy()
    if kind == 0:
        if c0 == 0:
            d = G
        else:
            b = G.copy() if t == 1 else c0 * s[0] + (1 - c4) * G
            s[0] = b
            d = G + c0 * b if flag & 1 else b
        return w - lr * d, mu_prod
    if kind in (1, 2):
        gr = G if kind == 1 else g
        base = w if kind == 1 else w * (1 - lr * c3)
        s[0] = c0 * s[0] + (1 - c0) * gr
        s[1] = c1 * s[1] + (1 - c1) * gr * gr
        den = np.sqrt(s[1]) / np.sqrt(1 - c1 ** t) + c2
        return base - lr / (1 - c0 ** t) * s[0] / den, mu_prod
    if kind == 3:
        s[1] = c1 * s[1] + (1 - c1) * G * G
        r = s[1]
        if flag & 1:
            s[2] = c1 * s[2] + (1 - c1) * G
            r = np.maximum(s[1] - s[2] ** 2, 0)
        avg = np.sqrt(r) + c2
        if c4 > 0:
            s[0] = c4 * s[0] + G / avg
            return w - lr * s[0], mu_prod
        return w - lr * G / avg, mu_prod
    if kind == 4:
        s[1] = s[1] + G * G
        return w - lr / (1 + c0 * (t - 1)) * G / (np.sqrt(s[1]) + c2), mu_prod
    if kind == 7:
        cc = c0 * s[0] + (1 - c0) * g
        out = w * (1 - lr * c3) - lr * np.sign(cc)
        s[0] = c1 * s[0] + (1 - c1) * g
        return out, mu_prod
    if kind == 8:
        s[0] = c0 * s[0] + (1 - c0) * G
        s[1] = np.maximum(c1 * s[1], np.abs(G) + c2)
        return w - lr / (1 - c0 ** t) * s[0] / s[1], mu_prod
    if kind == 9:
        if c3 == 0:
            gr, base = g, w
        elif flag & 1:
            gr, base = g, w * (1 - lr * c3)
        else:
            gr, base = G, w
        mu = c0 * (1 - 0.5 * 0.96 ** (c4 * t))
        mun = c0 * (1 - 0.5 * 0.96 ** (c4 * (t + 1)))
        mu_prod = mu_prod * mu
        s[0] = c0 * s[0] + (1 - c0) * gr
        s[1] = c1 * s[1] + (1 - c1) * gr * gr
        den = np.sqrt(s[1] / (1 - c1 ** t)) + c2
        out = base - lr * (1 - mu) / (1 - mu_prod) * gr / den - lr * mun / (1 - mun * mu_prod) * s[0] / den
        return out, mu_prod
    raise AssertionError(kind)


def call(kind, flag, c, lr, t, w, g, s, scalars=None, t0=None):
    addrs = [w.ctypes.data, g.ctypes.data, s[0].ctypes.data, s[1].ctypes.data, s[2].ctypes.data]
    ints = [w.size, kind, flag, t]
    if scalars is not None:
        addrs.append(scalars.ctypes.data)
        ints.append(t0)
    return m.optimizer_step(addrs, ints, [lr, *c])


# (kind, flag, c0..c4, lr): every rule with its switches; c3 is the weight decay.
RULES = [
    (0, 0, (0.0, 0, 0, 0.0, 0.0), 0.05),
    (0, 0, (0.9, 0, 0, 0.01, 0.1), 0.05),
    (0, 1, (0.9, 0, 0, -0.0, 0.0), 0.05),
    (1, 0, (0.9, 0.999, 1e-8, 0.0, 0), 0.01),
    (1, 0, (0.8, 0.99, 1e-6, 0.05, 0), 0.01),
    (2, 0, (0.9, 0.999, 1e-8, 0.1, 0), 0.01),
    (3, 0, (0, 0.99, 1e-8, 0.0, 0.0), 0.01),
    (3, 1, (0, 0.9, 1e-6, 0.01, 0.5), 0.01),
    (3, 0, (0, 0.95, 1e-6, 0.0, 0.9), 0.01),
    (4, 0, (0.01, 0, 1e-10, 0.02, 0), 0.1),
    (7, 0, (0.9, 0.99, 0, 0.1, 0), 0.001),
    (8, 0, (0.9, 0.999, 1e-8, 0.01, 0), 0.01),
    (8, 0, (0.3, 0.999, 1e-8, 0.0, 0), 0.01),
    (9, 0, (0.9, 0.999, 1e-8, 0.0, 0.004), 0.01),
    (9, 0, (0.9, 0.999, 1e-8, 0.01, 0.004), 0.01),
    (9, 1, (0.9, 0.999, 1e-8, 0.01, 0.004), 0.01),
]


@pytest.mark.parametrize("kind,flag,c,lr", RULES)
def test_twenty_steps_follow_the_float64_rule(kind, flag, c, lr):
    rng = np.random.default_rng(kind * 10 + flag)
    n = 301
    w = f32(rng.normal(size=n))
    s = [f32(np.abs(rng.normal(size=n)) * 0) for _ in range(3)]
    rw = w.astype(np.float64)
    rs = [x.astype(np.float64) for x in s]
    mu = 1.0
    c32 = tuple(float(F32(v)) for v in c)
    lr32 = float(F32(lr))
    for t in range(1, 21):
        g = f32(rng.normal(size=n))
        assert call(kind, flag, c, lr, t, w, g, s) == n
        rw, mu = ref_step(kind, flag, c32, lr32, t, rw, g.astype(np.float64), rs, mu)
    np.testing.assert_allclose(w, rw, rtol=1e-5, atol=1e-6)
    for got, want in zip(s, rs):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("kind,flag,c,lr", RULES)
def test_stored_scalars_give_the_bits_of_the_replay(kind, flag, c, lr):
    rng = np.random.default_rng(3)
    n = 40
    w0 = f32(rng.normal(size=n))
    gs = [f32(rng.normal(size=n)) for _ in range(6)]
    # five addresses: every call replays the scalars from step 1
    w = w0.copy()
    s = [np.zeros(n, F32) for _ in range(3)]
    for t, g in enumerate(gs, 1):
        call(kind, flag, c, lr, t, w, g, s)
    # six addresses, carried from call to call
    w6 = w0.copy()
    s6 = [np.zeros(n, F32) for _ in range(3)]
    sc = np.full(3, 7.0, F32)
    for t, g in enumerate(gs, 1):
        call(kind, flag, c, lr, t, w6, g, s6, sc, t - 1)
    assert w6.tobytes() == w.tobytes()
    for a, b in zip(s6, s):
        assert a.tobytes() == b.tobytes()
    # one call at t = 6 from t0 = 0 stores the same scalars as the carried run
    sc0 = np.full(3, 7.0, F32)
    call(kind, flag, c, lr, 6, w0.copy(), gs[0], [np.zeros(n, F32) for _ in range(3)], sc0, 0)
    assert sc0.tobytes() == sc.tobytes()


def test_edge_cases_of_the_rules():
    inf, nan = np.float32(np.inf), np.float32(np.nan)
    # SGD with momentum at t = 1 ignores the buffer; weight decay -0 keeps an infinite weight out
    w = f32([inf, 1.0, 2.0])
    g = f32([0.5, 1e-40, -1.0])
    s = [f32([99, 99, 99]), np.zeros(3, F32), np.zeros(3, F32)]
    call(0, 0, (0.9, 0, 0, -0.0, 0.0), 0.1, 1, w, g, s)
    assert s[0].tolist() == [0.5, 0.0, -1.0] and np.signbit(s[0][1]) == 0
    assert w[0] == inf and w[1] == 1.0
    # momentum 0 touches no state buffer (address 0 accepted)
    w = f32([1.0])
    assert m.optimizer_step([w.ctypes.data, f32([1.0]).ctypes.data, 0, 0, 0], [1, 0, 0, 5], [0.5, 0, 0, 0, 0, 0]) == 1
    assert w[0] == 0.5
    # Adam with v = 0 and eps = 0: 0/0 stored as NaN
    w = f32([1.0])
    s = [np.zeros(1, F32) for _ in range(3)]
    call(1, 0, (0.9, 0.999, 0.0, 0.0, 0), 0.1, 1, w, f32([0.0]), s)
    assert np.isnan(w[0])
    # Lion with c exactly 0 applies only the decoupled decay
    w = f32([2.0])
    s = [np.zeros(1, F32) for _ in range(3)]
    call(7, 0, (0.9, 0.99, 0, 0.5, 0), 0.1, 1, w, f32([0.0]), s)
    assert w[0] == F32(2.0) * (F32(1) - F32(0.1) * F32(0.5))
    # Adamax with |g| + eps NaN keeps the NaN as u
    w = f32([1.0])
    s = [np.zeros(1, F32) for _ in range(3)]
    call(8, 0, (0.9, 0.999, nan, 0.0, 0), 0.1, 1, w, f32([1.0]), s)
    assert np.isnan(s[1][0])
    # centered RMSprop with a negative variance estimate takes the root of 0 (then eps)
    w = f32([1.0])
    s = [np.zeros(1, F32), f32([0.0]), f32([10.0])]
    call(3, 1, (0, 0.5, 1.0, 0.0, 0.0), 0.1, 2, w, f32([1.0]), s)
    assert w[0] == F32(1.0) - F32(0.1) * F32(1.0)


def test_state_buffers_a_kind_does_not_use_are_never_read():
    n = 4
    for kind, flag, c, nulls in [(4, 0, (0.0, 0, 1e-8, 0, 0), (2, 4)), (7, 0, (0.9, 0.99, 0, 0, 0), (3, 4)),
                                 (3, 0, (0, 0.9, 1e-8, 0, 0.0), (2, 4)), (1, 0, (0.9, 0.99, 1e-8, 0, 0), (4,))]:
        w = np.ones(n, F32)
        bufs = [w.ctypes.data, np.ones(n, F32).ctypes.data] + [np.zeros(n, F32).ctypes.data for _ in range(3)]
        keep = [np.zeros(n, F32) for _ in range(3)]
        for k in range(3):
            bufs[2 + k] = keep[k].ctypes.data
        for slot in nulls:
            bufs[slot] = 0
        assert m.optimizer_step(bufs, [n, kind, flag, 1], [0.1, *c]) == n


def test_refusals_in_order_leave_buffers_untouched():
    n = 3
    w = f32([1, 2, 3])
    g = np.ones(n, F32)
    st = np.zeros(n, F32)
    sc = f32([5, 6, 7])
    good = [w.ctypes.data, g.ctypes.data, st.ctypes.data, st.ctypes.data, st.ctypes.data]
    fl = [0.1, 0.9, 0.999, 1e-8, 0, 0]
    L = "optimizer_step: requires 5 (or 6) addresses, 4 (or 5) integer and 6 float parameters"
    cases = [
        (good[:4], [n, 1, 0, 1], fl, L),
        (good, [n, 1, 0, 1, 0], fl, L),
        (good, [n, 1, 0, 1], fl[:5], L),
        (good + [sc.ctypes.data], [n, 1, 0, 1], fl, L),
        (good, [0, 1, 0, 1], fl, "optimizer_step: n and the one-based step t must be >= 1"),
        (good, [n, 1, 0, 0], fl, "optimizer_step: n and the one-based step t must be >= 1"),
        (good, [2**62, 1, 0, 1], fl, "optimizer_step: size product overflows int64"),
        (good, [n, 5, 0, 1], fl, "sequence: unknown optimizer kind 5"),
        (good, [n, 6, 0, 1], fl, "sequence: unknown optimizer kind 6"),
        (good, [n, 10, 0, 1], fl, "sequence: unknown optimizer kind 10"),
        (good, [n, -1, 0, 1], fl, "sequence: unknown optimizer kind -1"),
        (good + [0], [n, 1, 0, 2, 1], fl, "sequence: null float32 buffer for scalars"),
        (good + [sc.ctypes.data], [n, 1, 0, 2, 2], fl, "optimizer_step: the scalars' step t0 must satisfy 0 <= t0 < t"),
        (good + [sc.ctypes.data], [n, 1, 0, 2, -1], fl, "optimizer_step: the scalars' step t0 must satisfy 0 <= t0 < t"),
        ([0] + good[1:], [n, 1, 0, 1], fl, "sequence: null float32 buffer for params"),
        ([0] + good[1:] + [sc.ctypes.data], [n, 1, 0, 1, 0], fl, "sequence: null float32 buffer for params"),
        ([good[0], 0] + good[2:], [n, 1, 0, 1], fl, "sequence: null float32 buffer for grads"),
        (good[:2] + [0] + good[3:], [n, 1, 0, 1], fl, "sequence: null float32 buffer for state1"),
        (good[:3] + [0] + good[4:], [n, 1, 0, 1], fl, "sequence: null float32 buffer for state2"),
        (good[:4] + [0], [n, 3, 1, 1], fl, "sequence: null float32 buffer for state3"),
        (good, [n, 1, 0, 1], [0.1, "x", 0.999, 1e-8, 0, 0], None),
    ]
    for addrs, ints, floats, msg in cases:
        with pytest.raises(Exception) as e:
            m.optimizer_step(addrs, ints, floats)
        assert type(e.value) is Exception
        if msg is not None:
            assert str(e.value) == msg
        assert w.tolist() == [1, 2, 3] and st.tolist() == [0, 0, 0] and sc.tolist() == [5, 6, 7]
    with pytest.raises(Exception):
        m.optimizer_step(good, [n, 1, 0, 1])


@pytest.mark.parametrize("kind,flag,c", [(1, 0, (0.9, 0.999, 1e-8, 0.01, 0)), (9, 1, (0.9, 0.999, 1e-8, 0.01, 0.004)),
                                         (3, 1, (0, 0.9, 1e-6, 0.01, 0.5))])
def test_bits_do_not_depend_on_the_worker_count(kind, flag, c, monkeypatch):
    rng = np.random.default_rng(11)
    n = 70001
    w0 = f32(rng.normal(size=n))
    g = f32(rng.normal(size=n))
    s0 = [f32(np.abs(rng.normal(size=n))) for _ in range(3)]
    outs = []
    for threads in ("1", "3", ""):
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        w = w0.copy()
        s = [x.copy() for x in s0]
        call(kind, flag, c, 0.01, 3, w, g, s)
        outs.append(w.tobytes() + b"".join(x.tobytes() for x in s))
    assert outs[0] == outs[1] == outs[2]
