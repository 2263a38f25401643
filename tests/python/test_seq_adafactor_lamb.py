"""adafactor_step and lamb_step of deruzo_seqmodel against float64 versions of the steps,
their option switches, stored powers, refusals and worker counts."""
import numpy as np
import pytest

import deruzo_seqmodel as m

F32 = np.float32


def f32(a):
    return np.ascontiguousarray(a, dtype=F32)


def rms(x):
    return np.sqrt(np.mean(x * x))


def adafactor_ref(X, G, row, col, R, C, t, fl):
    d0, c, eps1, eps2, d, lam = fl
    X, G, row = X.astype(np.float64), G.astype(np.float64), row.astype(np.float64)
    col = None if col is None else col.astype(np.float64)
    P = float(t) ** c
    alpha = max(eps2, rms(X)) * min(d0, 1 / np.sqrt(t))
    if lam != 0:
        X = X * (1 - lam * d0)
    if C >= 1:
        Gm = G.reshape(R, C)
        row = P * np.mean(Gm * Gm, axis=1) + (1 - P) * row
        col = P * np.mean(Gm * Gm, axis=0) + (1 - P) * col
        est = np.outer(row, col) / max(eps1, np.mean(row))
        U = (Gm / np.sqrt(np.maximum(eps1 * eps1, est))).ravel()
    else:
        row = P * G * G + (1 - P) * row
        U = G / np.sqrt(np.maximum(eps1 * eps1, row))
    X = X - alpha / max(1.0, rms(U) / d) * U
    return X, row, col


def adafactor_call(X, G, row, col, R, C, t, fl):
    return m.adafactor_step([X.ctypes.data, G.ctypes.data, row.ctypes.data, col.ctypes.data if col is not None else 0],
                            [R, C, t], list(fl))


# (R, C): vectors, one column, matrices; n = 4096 and 4097 on both sides of the blocked sums.
SHAPES = [(64, 64), (4096, 1), (37, 111), (4096, 0), (4097, 0), (4097, 1), (1, 4097), (3000, 0)]
FLOATS = [(1e-2, -0.8, 1e-30, 1e-3, 1.0, 0.0), (1e-2, -0.8, 1e-30, 1e-3, 1.0, 0.1), (0.5, -0.8, 1e-3, 1e-3, 0.01, 0.0)]


@pytest.mark.parametrize("R,C", SHAPES)
@pytest.mark.parametrize("fl", FLOATS)
@pytest.mark.parametrize("t", [1, 7])
def test_adafactor_follows_the_float64_step(R, C, fl, t):
    rng = np.random.default_rng(R + C + t)
    n = max(C, 1) * R
    X = f32(rng.normal(size=n))
    G = f32(rng.normal(size=n))
    row = f32(np.abs(rng.normal(size=R)))
    col = f32(np.abs(rng.normal(size=max(C, 1)))) if C >= 1 else None
    fl32 = tuple(float(F32(v)) if i >= 2 else v for i, v in enumerate(fl))
    want = adafactor_ref(X, G, row, col, R, C, t, fl32)
    assert adafactor_call(X, G, row, col, R, C, t, fl) == n
    np.testing.assert_allclose(X, want[0], rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(row, want[1], rtol=1e-5)
    if C >= 1:
        np.testing.assert_allclose(col, want[2], rtol=1e-5)


def test_adafactor_clipping_is_active_in_the_third_case():
    rng = np.random.default_rng(0)
    G = rng.normal(size=64 * 64)
    row = np.abs(rng.normal(size=64))
    _, row2, col2 = adafactor_ref(np.ones(4096), G, row, np.ones(64), 64, 64, 7, FLOATS[2])
    U = (G.reshape(64, 64) / np.sqrt(np.maximum(1e-6, np.outer(row2, col2) / max(1e-3, row2.mean())))).ravel()
    assert rms(U) / 0.01 > 1


def test_adafactor_first_step_takes_the_fresh_means_and_nan_max_step():
    X = f32(np.arange(1, 7))
    G = f32([1, 2, 3, 4, 5, 6])
    row = f32([1e30, -5])
    col = f32([7, 8, 9])
    adafactor_call(X, G, row, col, 2, 3, 1, (float("nan"), -0.8, 1e-30, 1e-3, 1.0, 0.0))
    np.testing.assert_allclose(row, [14 / 3, 77 / 3], rtol=1e-6)
    np.testing.assert_allclose(col, [17 / 2, 29 / 2, 45 / 2], rtol=1e-6)
    # NaN max_rel_step: rho = 1 / sqrt(t) = 1, and no decay
    assert np.all(np.isfinite(X))


def test_adafactor_refusals_and_untouched_buffers():
    X = f32([1, 2, 3, 4])
    G = f32([1, 1, 1, 1])
    row = f32([5, 6])
    col = f32([7, 8])
    fl = [1e-2, -0.8, 1e-30, 1e-3, 1.0, 0.0]
    good = [X.ctypes.data, G.ctypes.data, row.ctypes.data, col.ctypes.data]
    L = "adafactor_step: requires 4 addresses, 3 integer and 6 float parameters"
    V = "adafactor_step: R >= 1, C >= 0 and the one-based step t >= 1"
    cases = [
        (good[:3], [2, 2, 1], fl, L), (good, [2, 2], fl, L), (good, [2, 2, 1], fl[:5], L),
        (good, [3, 2, 0], fl, V), (good, [3, -1, 1], fl, V), (good, [0, 2, 1], fl, V),
        (good, [2**40, 2**40, 1], fl, "adafactor_step: size product overflows int64"),
        ([0] + good[1:], [2, 2, 1], fl, "sequence: null float32 buffer for param"),
        (good[:2] + [0, good[3]], [2, 2, 1], fl, "sequence: null float32 buffer for row_var / variance"),
        ([good[0], 0] + good[2:], [2, 2, 1], fl, "sequence: null float32 buffer for grad"),
        (good[:3] + [0], [2, 2, 1], fl, "sequence: null float32 buffer for col_var"),
        (good, [2, 2, 1], fl[:5] + ["x"], None),
    ]
    for addrs, ints, floats, msg in cases:
        with pytest.raises(Exception) as e:
            m.adafactor_step(addrs, ints, floats)
        assert type(e.value) is Exception
        if msg is not None:
            assert str(e.value) == msg
        assert X.tolist() == [1, 2, 3, 4] and row.tolist() == [5, 6] and col.tolist() == [7, 8]
    # the vector form never reads the column address
    V = np.ones(4, F32)
    assert m.adafactor_step([X.ctypes.data, G.ctypes.data, V.ctypes.data, 0], [4, 0, 1], fl) == 4


# ---- LAMB ----


def lamb_ref(w, g, mo, v, offs, t, flags, fl, t0_powers=None):
    lr, b1, b2, eps, wd, maxn = fl
    w, g, mo, v = (x.astype(np.float64) for x in (w, g, mo, v))
    segs = [slice(offs[k], offs[k + 1]) for k in range(len(offs) - 1)]
    if flags & 16:
        G = np.sqrt(sum(np.sum(g[s] ** 2) for s in segs))
        if G / maxn > 1:
            g = g / (G / maxn)
    gf = (1 - b1) if flags & 4 else 1.0
    mo = b1 * mo + gf * g
    v = b2 * v + (1 - b2) * g * g
    bc1, bc2 = (1 - b1 ** t, 1 - b2 ** t) if flags & 8 else (1.0, 1.0)
    u = (mo / bc1) / (np.sqrt(v) / np.sqrt(bc2) + eps)
    if wd != 0:
        u = u + wd * w
    out = w.copy()
    for s in segs:
        ratio = 1.0
        if flags & 2 or wd != 0:
            pn, un = np.linalg.norm(w[s]), np.linalg.norm(u[s])
            ratio = pn / un if pn > 0 and un > 0 else 1.0
            if flags & 1:
                ratio = min(ratio, 1.0)
        out[s] = w[s] - lr * ratio * u[s]
    return out, mo, v


def lamb_call(w, g, mo, v, offs, t, flags, fl, scalars=None, t0=0):
    addrs = [w.ctypes.data, g.ctypes.data, mo.ctypes.data, v.ctypes.data]
    floats = list(fl)
    if scalars is not None:
        addrs.append(scalars.ctypes.data)
        floats.append(t0)
    return m.lamb_step(addrs, [len(offs) - 1, t, flags, *offs], floats)


@pytest.mark.parametrize("flags", [0, 1, 2, 4, 8, 16, 31])
@pytest.mark.parametrize("five", [False, True])
@pytest.mark.parametrize("wd", [0.0, 0.01])
def test_lamb_follows_the_float64_step(flags, five, wd):
    rng = np.random.default_rng(flags + 100 * five)
    offs = [0, 1, 8193, 13193]
    N = offs[-1]
    w = f32(rng.normal(size=N))
    g = f32(rng.normal(size=N) * 3)
    mo = f32(rng.normal(size=N) * 0.1)
    v = f32(np.abs(rng.normal(size=N)) * 0.1)
    fl = (0.01, 0.9, 0.999, 1e-6, wd, 5.0)
    fl32 = tuple(float(F32(x)) for x in fl)
    t = 3
    want = lamb_ref(w, g, mo, v, offs, t, flags, fl32)
    sc = f32([0.5, 0.25]) if five else None
    assert lamb_call(w, g, mo, v, offs, t, flags, fl, sc, 0) == N
    # parameters of order 1 minus a step: the absolute floor covers their cancellation
    np.testing.assert_allclose(w, want[0], rtol=1e-5, atol=2e-6)
    np.testing.assert_allclose(mo, want[1], rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(v, want[2], rtol=1e-5, atol=1e-9)
    if five and flags & 8:
        assert sc.tolist() == [F32(F32(F32(0.9) * F32(0.9)) * F32(0.9)), F32(F32(F32(0.999) * F32(0.999)) * F32(0.999))]
    elif five:
        assert sc.tolist() == [0.5, 0.25]


def test_lamb_powers_carried_over_two_calls_equal_one_call():
    offs = [0, 5]
    fl = (0.01, 0.9, 0.999, 1e-6, 0.0, 1.0)
    outs = []
    for steps in ([(1, 0), (2, 1)], [(2, 0)]):
        sc = f32([3, 4])
        z = [np.ones(5, F32) for _ in range(4)]
        for t, t0 in steps:
            lamb_call(*z, offs, t, 8, fl, sc, t0)
        outs.append(sc.tobytes())
    assert outs[0] == outs[1]


def test_lamb_clipping_halves_the_gradients():
    # G = 2 · max norm: every gradient is halved before the moments
    g = f32([3.0, 4.0])
    mo, v, w = np.zeros(2, F32), np.zeros(2, F32), np.ones(2, F32)
    lamb_call(w, g, mo, v, [0, 2], 1, 16, (0.0, 0.0, 0.5, 1e-6, 0.0, 2.5))
    assert mo.tolist() == [1.5, 2.0]


def test_lamb_refusals_and_untouched_buffers():
    w = f32([1, 2, 3])
    z = np.zeros(3, F32)
    sc = f32([0.5, 0.5])
    fl = [0.1, 0.9, 0.999, 1e-6, 0.0, 1.0]
    A = "lamb_step: requires 4 (or 5) addresses, >= 5 integer and 6 (or 7) float parameters"
    B = "lamb_step: n_tensors >= 1, t >= 1 and n_tensors + 1 offsets"
    C = "lamb_step: offsets must rise strictly from 0, below 2^31 - 1"
    D = "lamb_step: the scalars' step t0 must be an integer with 0 <= t0 < t"
    four = [w.ctypes.data, z.ctypes.data, z.ctypes.data, z.ctypes.data]
    five = four + [sc.ctypes.data]
    cases = [
        (four[:3], [1, 1, 0, 0, 3], fl, A), (five + [1], [1, 1, 0, 0, 3], fl + [0, 0], A),
        (four, [1, 1, 0, 0, 3], fl + [0], A), (five, [1, 1, 0, 0, 3], fl, A), (four, [1, 1, 0, 0], fl, A),
        (four, [0, 1, 0, 0, 3], fl, B), (four, [1, 0, 0, 0, 3], fl, B), (four, [2, 1, 0, 0, 3], fl, B),
        (four, [1, 1, 0, 1, 3], fl, C), (four, [2, 1, 0, 0, 0, 3], fl, C), (four, [2, 1, 0, 0, 2, 2], fl, C),
        (four, [1, 1, 0, 0, 2**31 - 1], fl, C),
        (five, [1, 2, 8, 0, 3], fl + [2.5], D), (five, [1, 2, 8, 0, 3], fl + [-1], D),
        (five, [1, 2, 8, 0, 3], fl + [2], D), (five, [1, 2, 8, 0, 3], fl + [float("nan")], D),
        (five, [1, 2, 8, 0, 3], fl + [1e300], D),
        (four[:4] + [0], [1, 2, 0, 0, 3], fl + ["anything"], "sequence: null float32 buffer for scalars"),
        (four[:4] + [0], [1, 2, 8, 0, 3], fl + [1], "sequence: null float32 buffer for scalars"),
        ([0] + four[1:], [1, 2, 8, 0, 3], fl, "sequence: null float32 buffer for params"),
        (four[:2] + [0, four[3]], [1, 2, 8, 0, 3], fl, "sequence: null float32 buffer for exp_avg"),
        (four[:3] + [0], [1, 2, 8, 0, 3], fl, "sequence: null float32 buffer for exp_avg_sq"),
        ([four[0], 0] + four[2:], [1, 2, 8, 0, 3], fl, "sequence: null float32 buffer for grads"),
    ]
    for addrs, ints, floats, msg in cases:
        with pytest.raises(Exception) as e:
            m.lamb_step(addrs, ints, floats)
        assert type(e.value) is Exception and str(e.value) == msg, (ints, floats)
        assert w.tolist() == [1, 2, 3] and sc.tolist() == [0.5, 0.5] and not z.any()
    # a last offset of 2^31 - 2 passes the offset check (refused later for its null buffer)
    with pytest.raises(Exception) as e:
        m.lamb_step([0] + four[1:], [1, 1, 0, 0, 2**31 - 2], fl)
    assert str(e.value) == "sequence: null float32 buffer for params"


@pytest.mark.parametrize("which", ["lamb", "adafactor"])
def test_bits_do_not_depend_on_the_worker_count(which, monkeypatch):
    rng = np.random.default_rng(2)
    sizes = [int(s) for s in rng.integers(1, 9000, size=20)]
    offs = [0] + list(np.cumsum(sizes))
    N = offs[-1]
    base = [f32(rng.normal(size=N)) for _ in range(3)] + [f32(np.abs(rng.normal(size=N)))]
    outs = []
    for threads in ("1", "3", ""):
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        w, g, mo, v = (x.copy() for x in base)
        if which == "lamb":
            lamb_call(w, g, mo, v, offs, 2, 31, (0.01, 0.9, 0.999, 1e-6, 0.01, 1.0))
            outs.append(w.tobytes() + mo.tobytes() + v.tobytes())
        else:
            R, C = 300, 257
            X, G = w[:R * C].copy(), g[:R * C].copy()
            row, col = v[:R].copy(), v[R:R + C].copy()
            adafactor_call(X, G, row, col, R, C, 3, FLOATS[1])
            outs.append(X.tobytes() + row.tobytes() + col.tobytes())
    assert outs[0] == outs[1] == outs[2]
