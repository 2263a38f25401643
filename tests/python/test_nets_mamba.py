"""deruzo_nets: Mamba-1, -2 and -3 forward, decode and fresh calls with caller-held state."""
import hashlib
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import deruzo_nets as dn
from testutil import worker_counts  # noqa: F401 (fixture)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from mamba_numpy import numpy_block2, numpy_block3  # noqa: E402


def a(x):
    return x.ctypes.data


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    return str(e.value)


def rnd(rng, n, scale=0.2):
    return (rng.standard_normal(n) * scale).astype(np.float32)


# ---- Mamba-1 --------------------------------------------------------------------------------

def m1_weights(dm, seed=0):
    di, r = 2 * dm, (dm + 15) // 16
    rng = np.random.default_rng(seed)
    return [1 + rnd(rng, dm), rnd(rng, 4 * dm * dm), rnd(rng, 4 * di), rnd(rng, di), rnd(rng, (r + 32) * di),
            rnd(rng, di * r), rnd(rng, di), np.log(np.tile(np.arange(1, 17, dtype=np.float32), di)),
            rnd(rng, di), rnd(rng, 2 * dm * dm)]


def m1_state(B, dm):
    return [np.zeros(B * 2 * dm * 4, np.float32), np.zeros(B * 2 * dm * 16, np.float32)]


def m1_forward(wts, x, st, decode=False):
    B, L, dm = x.shape
    y = np.full((B, L, dm), 9, np.float32)
    addrs = [a(x)] + [a(v) for v in wts] + [a(v) for v in st] + [a(y)]
    if decode:
        n = dn.mamba1_decode_step(addrs, [B, dm])
    else:
        n = dn.mamba1_forward(addrs, [B, L, dm])
    assert n == 0
    return y


def m1_fresh(wts, x):
    B, L, dm = x.shape
    y = np.full((B, L, dm), 9, np.float32)
    assert dn.mamba1_forward_fresh([a(x)] + [a(v) for v in wts] + [a(y)], [B, L, dm]) == B * L * dm
    return y


def m1_ref(wts, x):
    """Float64 recurrence of the Mamba-1 block from a zero state."""
    nw, inp, cw, cb, xp, dtw, dtb, alog, Dv, outp = (v.astype(np.float64) for v in wts)
    B, L, dm = x.shape
    di, r = 2 * dm, (dm + 15) // 16
    eps = float(np.array([0x3727c5ac], np.uint32).view(np.float32)[0])
    out = np.zeros((B, L, dm))
    A = -np.exp(alog.reshape(di, 16))
    for b in range(B):
        xb = x[b].astype(np.float64)
        h = xb / np.sqrt((xb ** 2).mean(axis=1, keepdims=True) + eps) * nw
        proj = h @ inp.reshape(2 * di, dm).T
        xi, z = proj[:, :di], proj[:, di:]
        pad = np.vstack([np.zeros((3, di)), xi])
        conv = sum(pad[k:k + L] * cw.reshape(di, 4)[:, k] for k in range(4)) + cb
        u = conv / (1 + np.exp(-conv))
        xdb = u @ xp.reshape(r + 32, di).T
        dt = xdb[:, :r] @ dtw.reshape(di, r).T + dtb
        delta = np.log1p(np.exp(dt))
        Bm, Cm = xdb[:, r:r + 16], xdb[:, r + 16:]
        s = np.zeros((di, 16))
        y = np.zeros((L, di))
        for t in range(L):
            s = np.exp(delta[t][:, None] * A) * s + (delta[t] * u[t])[:, None] * Bm[t][None, :]
            y[t] = s @ Cm[t] + Dv * u[t]
        y = y * (z / (1 + np.exp(-z)))
        out[b] = xb + y @ outp.reshape(dm, di).T
    return out


def close_rows(got, want, tol=1e-4):
    scale = np.abs(want).max(axis=-1, keepdims=True)
    assert (np.abs(got - want) <= tol * scale).all(), np.abs(got - want).max()


@pytest.mark.parametrize("dm", [16, 17])
def test_mamba1_against_float64_and_fresh(dm):
    wts, x = m1_weights(dm, dm), np.random.default_rng(1).standard_normal((2, 6, dm)).astype(np.float32)
    st = m1_state(2, dm)
    y = m1_forward(wts, x, st)
    close_rows(y, m1_ref(wts, x))
    assert m1_fresh(wts, x).tobytes() == y.tobytes()


def test_mamba1_one_call_two_calls_and_token_by_token_agree():
    dm, B, L = 16, 2, 7
    wts = m1_weights(dm, 3)
    x = np.random.default_rng(2).standard_normal((B, L, dm)).astype(np.float32)
    s1 = m1_state(B, dm)
    y1 = m1_forward(wts, x, s1)
    s2 = m1_state(B, dm)
    y2 = np.concatenate([m1_forward(wts, np.ascontiguousarray(x[:, :3]), s2),
                         m1_forward(wts, np.ascontiguousarray(x[:, 3:]), s2)], axis=1)
    s3, s4 = m1_state(B, dm), m1_state(B, dm)
    ys3, ys4 = [], []
    for t in range(L):
        xt = np.ascontiguousarray(x[:, t:t + 1])
        ys3.append(m1_forward(wts, xt, s3, decode=True))
        ys4.append(m1_forward(wts, xt, s4))
    y3, y4 = np.concatenate(ys3, axis=1), np.concatenate(ys4, axis=1)
    assert y1.tobytes() == y2.tobytes() == y3.tobytes() == y4.tobytes()
    for s in (s2, s3, s4):
        assert [v.tobytes() for v in s] == [v.tobytes() for v in s1]


def test_mamba1_output_may_alias_input_and_refusals_write_nothing():
    dm, B, L = 16, 1, 3
    wts = m1_weights(dm, 4)
    x = np.random.default_rng(3).standard_normal((B, L, dm)).astype(np.float32)
    want = m1_forward(wts, x.copy(), m1_state(B, dm))
    st = m1_state(B, dm)
    xa = x.copy()
    assert dn.mamba1_forward([a(xa)] + [a(v) for v in wts] + [a(v) for v in st] + [a(xa)], [B, L, dm]) == 0
    assert xa.tobytes() == want.tobytes()
    st = m1_state(B, dm)
    st[1][5] = np.nan
    y = np.full((B, L, dm), 9, np.float32)
    msg = raises(dn.mamba1_forward, [a(x)] + [a(v) for v in wts] + [a(v) for v in st] + [a(y)], [B, L, dm])
    assert msg == ("mamba: NaN in state.h at flat index 5 REFUSED (row 39: NaN payloads are vendor-shaped; no"
                   " stage may record one)")
    assert (y == 9).all() and not st[0].any()
    x2 = x.copy()
    x2[0, 0, 0] = -np.inf
    st = m1_state(B, dm)
    msg = raises(dn.mamba1_forward, [a(x2)] + [a(v) for v in wts] + [a(v) for v in st] + [a(y)], [B, L, dm])
    assert msg == "mamba: infinity in x at flat index 0 REFUSED (row 39)"
    assert (y == 9).all()


# ---- Mamba-2 --------------------------------------------------------------------------------

def m2_weights(dm, seed=0):
    di, H = 2 * dm, dm // 32
    rng = np.random.default_rng(seed)
    return [1 + rnd(rng, dm), rnd(rng, (4 * dm + 256 + H) * dm), rnd(rng, 4 * (di + 256)), rnd(rng, di + 256),
            rnd(rng, H), np.log(np.arange(1, H + 1, dtype=np.float32)), rnd(rng, H), 1 + rnd(rng, di),
            rnd(rng, 2 * dm * dm)]


def m2_state(B, dm):
    H, nc = dm // 32, 2 * dm + 256
    return [np.zeros(n, np.float32) for n in (B * nc * 4, B * H * 8192, B * nc * 256, B * H * 256)]


def m2_call(wts, x, st, buf_len, decode=False, dt=(1e-3, 0.1)):
    B, L, dm = x.shape
    y = np.full((B, L, dm), 9, np.float32)
    hl = np.full(B * (dm // 32) * 8192, 9, np.float32)
    addrs = [a(x)] + [a(v) for v in wts] + [a(v) for v in st] + [a(y), a(hl)]
    if decode:
        n = dn.mamba2_decode_step(addrs, [B, dm, buf_len, *dt])
    else:
        n = dn.mamba2_forward(addrs, [B, L, dm, buf_len, *dt])
    return n, y, hl


def m2_ref(wts, x, dt=(1e-3, 0.1)):
    """Float64 recurrence of the Mamba-2 block from a zero state: y and the final SSM state."""
    B, L, dm = x.shape
    di, H = 2 * dm, dm // 32
    shapes = [(dm,), (2 * di + 256 + H, dm), (di + 256, 4), (di + 256,), (H,), (H,), (H,), (di,), (dm, di)]
    names = ["norm", "in_proj", "conv_w", "conv_b", "dt_b", "A_log", "D", "norm_g", "out_proj"]
    w = {n: v.astype(np.float64).reshape(s) for n, v, s in zip(names, wts, shapes)}
    y, _, h = numpy_block2(w, x.astype(np.float64), B, L, np.zeros((B, di + 256, 4)), np.zeros((B, H, 64, 128)),
                           np.float32(dt[0]), np.float32(dt[1]))
    return y.reshape(B, L, dm), h


@pytest.mark.parametrize("dm,L", [(32, 1), (64, 9), (32, 300)])
def test_mamba2_against_float64(dm, L):
    # 300 rows close one chunk of 256 and leave 44 open.
    B = 2
    wts = m2_weights(dm, 20 + L)
    x = np.random.default_rng(L).standard_normal((B, L, dm)).astype(np.float32)
    n, y, hl = m2_call(wts, x, m2_state(B, dm), 0)
    assert n == L % 256
    ry, rh = m2_ref(wts, x)
    close_rows(y, ry)
    close_rows(hl.reshape(B, -1), rh.reshape(B, -1))


def test_mamba2_fresh_decode_and_split_calls_agree():
    dm, B, L = 32, 2, 6
    wts = m2_weights(dm, 5)
    x = np.random.default_rng(4).standard_normal((B, L, dm)).astype(np.float32)
    s1 = m2_state(B, dm)
    n, y1, _ = m2_call(wts, x, s1, 0)
    assert n == L
    yf = np.full((B, L, dm), 9, np.float32)
    assert dn.mamba2_forward_fresh([a(x)] + [a(v) for v in wts] + [a(yf)], [B, L, dm, 1e-3, 0.1]) == B * L * dm
    assert yf.tobytes() == y1.tobytes()
    s2, s3 = m2_state(B, dm), m2_state(B, dm)
    n2 = 0
    ys2 = []
    for part in (x[:, :2], x[:, 2:]):
        n2, yp, _ = m2_call(wts, np.ascontiguousarray(part), s2, n2)
        ys2.append(yp)
    n3 = 0
    for t in range(L):
        xt = np.ascontiguousarray(x[:, t:t + 1])
        s4 = [v.copy() for v in s3]
        nd, yd, hd = m2_call(wts, xt, s3, n3, decode=True)
        nf, yf1, hf = m2_call(wts, xt, s4, n3)
        assert nd == nf == t + 1
        assert yd.tobytes() == yf1.tobytes() and hd.tobytes() == hf.tobytes()
        assert [v.tobytes() for v in s3] == [v.tobytes() for v in s4]
        n3 = nd
    assert n2 == n3 == L
    assert [v.tobytes() for v in s2] == [v.tobytes() for v in s3] == [v.tobytes() for v in s1]
    close_rows(np.concatenate(ys2, axis=1), y1)


@pytest.mark.parametrize("buf_len,L,want", [(250, 10, 4), (255, 1, 0), (0, 1, 1)])
def test_mamba2_buf_len_rules(buf_len, L, want):
    dm, B = 32, 1
    wts = m2_weights(dm, 6)
    x = np.random.default_rng(5).standard_normal((B, L, dm)).astype(np.float32)
    n, _, _ = m2_call(wts, x, m2_state(B, dm), buf_len, decode=(L == 1))
    assert n == want


def test_mamba2_first_nonfinite_of_a_long_state_named_for_any_workers(worker_counts):
    # buf_xbc holds 81,920 values: long enough that the scan is split over workers.
    dm = 32
    st = m2_state(1, dm)
    st[2][[70001, 79999]] = [np.inf, np.nan]
    x = np.zeros((1, 1, dm), np.float32)
    y = np.full(dm, 9, np.float32)
    wts = m2_weights(dm)
    addrs = [a(x)] + [a(v) for v in wts] + [a(v) for v in st] + [a(y), a(st[1])]
    assert raises(dn.mamba2_forward, addrs, [1, 1, dm, 0, 1e-3, 0.1]) == (
        "mamba: infinity in state.buf_xbc at flat index 70001 REFUSED (row 39)")
    assert (y == 9).all()


@pytest.mark.parametrize("buf_len", [256, -1, 300])
def test_mamba2_buf_len_refused_before_b(buf_len):
    dm = 32
    wts = m2_weights(dm, 6)
    x = np.zeros((1, 1, dm), np.float32)
    st = [np.full_like(v, 9) for v in m2_state(1, dm)]
    y, hl = np.full(dm, 9, np.float32), np.full(8192, 9, np.float32)
    addrs = [a(x)] + [a(v) for v in wts] + [a(v) for v in st] + [a(y), a(hl)]
    text = (f"mamba2: buf_len must be in [0, 256), got {buf_len}; the open-chunk buffer holds at most "
            "CHUNK_SIZE - 1 rows between calls (contract section 5), so the two sides of this boundary "
            "disagree about the state")
    assert raises(dn.mamba2_forward, addrs, [0, 1, dm, buf_len, 1e-3, 0.1]) == text
    assert raises(dn.mamba2_decode_step, addrs, [1, dm, buf_len, 1e-3, 0.1]) == text
    assert raises(dn.mamba2_forward, addrs, [0, 1, dm, 0, 1e-3, 0.1]) == "mamba2: B and L must be positive"
    assert raises(dn.mamba2_decode_step, addrs, [0, dm, 0, 1e-3, 0.1]) == "mamba2: B and L must be positive"
    assert raises(dn.mamba2_forward, addrs, [1, 1, 48, 0, 1e-3, 0.1]) == (
        "Mamba2Dims: d_model must be a multiple of 32 so that nheads = 2*d_model/64 is whole; got 48")
    assert all((v == 9).all() for v in st + [y, hl])


# ---- Mamba-3 --------------------------------------------------------------------------------

def m3_weights(dm, seed=0):
    H = dm // 32
    rng = np.random.default_rng(seed)
    return [1 + rnd(rng, dm), rnd(rng, (4 * dm + 3 * H + 288) * dm), rnd(rng, H), 1 + rnd(rng, 128),
            1 + rnd(rng, 128), rnd(rng, 4 * dm), rnd(rng, 4 * dm), rnd(rng, H), rnd(rng, 2 * dm * dm)]


def m3_state(B, dm):
    S = B * (dm // 32)
    return [np.zeros(S * n, np.float32) for n in (32, 8192, 8192, 8192, 4096, 64, 64, 64, 128, 64)]


def m3_outs(B, L, dm):
    S = B * (dm // 32)
    return [np.full((B, L, dm), 9, np.float32)] + [np.full(S * n, 9, np.float32) for n in (8192, 128, 64, 32)]


def m3_call(wts, x, st, buf_len, pending=0, decode=False):
    B, L, dm = x.shape
    outs = m3_outs(B, L, dm)
    addrs = [a(x)] + [a(v) for v in wts] + [a(v) for v in st] + [a(v) for v in outs]
    if decode:
        n = dn.mamba3_decode_step(addrs, [B, dm, buf_len, pending])
    else:
        n = dn.mamba3_forward(addrs, [B, L, dm, buf_len, pending])
    return n, outs


def m3_ref(wts, x):
    """Float64 recurrence of the Mamba-3 block from a zero state: y, the final angles and SSM state."""
    B, L, dm = x.shape
    H = dm // 32
    shapes = [(dm,), (4 * dm + 3 * H + 288, dm), (H,), (128,), (128,), (H, 128), (H, 128), (H,), (dm, 2 * dm)]
    names = ["norm", "in_proj", "dt_b", "B_norm", "C_norm", "B_bias", "C_bias", "D", "out_proj"]
    w = {n: v.astype(np.float64).reshape(s) for n, v, s in zip(names, wts, shapes)}
    y, theta, h = numpy_block3(w, x.astype(np.float64), B, L, np.zeros((B, H, 32)), np.zeros((B, H, 64, 128)))
    return y.reshape(B, L, dm), theta, h


@pytest.mark.parametrize("dm,L", [(32, 1), (64, 9), (32, 70)])
def test_mamba3_against_float64(dm, L):
    # 70 rows close one chunk of 64; the output states are those after every row.
    B = 2
    wts = m3_weights(dm, 30 + L)
    x = np.random.default_rng(L).standard_normal((B, L, dm)).astype(np.float32)
    n, outs = m3_call(wts, x, m3_state(B, dm), 0)
    assert n == (L - 1) % 64 + 1
    ry, rtheta, rh = m3_ref(wts, x)
    close_rows(outs[0], ry)
    close_rows(outs[4].reshape(B, -1), rtheta.reshape(B, -1))
    close_rows(outs[1].reshape(B, -1), rh.reshape(B, -1))


def test_mamba3_fresh_decode_and_split_calls_agree():
    dm, B, L = 32, 2, 5
    wts = m3_weights(dm, 7)
    x = np.random.default_rng(6).standard_normal((B, L, dm)).astype(np.float32)
    s1 = m3_state(B, dm)
    n1, o1 = m3_call(wts, x, s1, 0)
    assert n1 == L
    of = m3_outs(B, L, dm)
    assert dn.mamba3_forward_fresh([a(x)] + [a(v) for v in wts] + [a(v) for v in of], [B, L, dm]) == L
    assert [v.tobytes() for v in of] == [v.tobytes() for v in o1]
    s2 = m3_state(B, dm)
    n2, _ = m3_call(wts, np.ascontiguousarray(x[:, :2]), s2, 0)
    n2, _ = m3_call(wts, np.ascontiguousarray(x[:, 2:]), s2, n2)
    s3 = m3_state(B, dm)
    n3 = 0
    for t in range(L):
        xt = np.ascontiguousarray(x[:, t:t + 1])
        s4 = [v.copy() for v in s3]
        nd, od = m3_call(wts, xt, s3, n3, decode=True)
        nf, of1 = m3_call(wts, xt, s4, n3)
        assert nd == nf and [v.tobytes() for v in od] == [v.tobytes() for v in of1]
        assert [v.tobytes() for v in s3] == [v.tobytes() for v in s4]
        n3 = nd
    assert n2 == n3 == L
    assert [v.tobytes() for v in s2] == [v.tobytes() for v in s3] == [v.tobytes() for v in s1]


def test_mamba3_input_states_installed_once():
    dm, B, L = 32, 1, 3
    wts = m3_weights(dm, 8)
    x = np.random.default_rng(7).standard_normal((B, L, dm)).astype(np.float32)
    _, o = m3_call(wts, x, m3_state(B, dm), 0)
    st = m3_state(B, dm)
    st[0][:], st[1][:], st[8][:], st[9][:] = o[4], o[1], o[2], o[3]
    n, o2 = m3_call(wts, x, st, 0, pending=1)
    assert 1 <= n <= 64
    assert not st[8].any() and not st[9].any()
    st2 = m3_state(B, dm)
    st2[0][:], st2[1][:] = o[4], o[1]
    _, o3 = m3_call(wts, x, st2, 0, pending=0)
    assert o2[0].tobytes() != o3[0].tobytes()


@pytest.mark.parametrize("buf_len,pending,msg", [
    (65, 0, "mamba3: buf_len must be in [0, 64] (INCLUSIVE -- the buffer never empties, DEVIATION 832(i): r in "
            "[1, Q] after every call, 0 only before the first token), got 65; the two sides of this boundary "
            "disagree about the state"),
    (-1, 0, "mamba3: buf_len must be in [0, 64] (INCLUSIVE -- the buffer never empties, DEVIATION 832(i): r in "
            "[1, Q] after every call, 0 only before the first token), got -1; the two sides of this boundary "
            "disagree about the state"),
    (0, 2, "mamba3: pending must be 0 or 1, got 2; the two sides of this boundary disagree about the state"),
    (0, -1, "mamba3: pending must be 0 or 1, got -1; the two sides of this boundary disagree about the state"),
    (5, 1, "Mamba3State.set_input_states: the state is mid-sequence (buf_len = 5); Input_States only has upstream "
           "meaning on a fresh state"),
])
def test_mamba3_state_refusals_write_nothing(buf_len, pending, msg):
    dm = 32
    wts = m3_weights(dm, 9)
    x = np.zeros((1, 1, dm), np.float32)
    st = m3_state(1, dm)
    outs = m3_outs(1, 1, dm)
    addrs = [a(x)] + [a(v) for v in wts] + [a(v) for v in st] + [a(v) for v in outs]
    assert raises(dn.mamba3_forward, addrs, [1, 1, dm, buf_len, pending]) == msg
    assert raises(dn.mamba3_decode_step, addrs, [1, dm, buf_len, pending]) == msg
    assert all((v == 9).all() for v in outs) and not any(v.any() for v in st)


@pytest.mark.parametrize("buf_len", [64, 63])
def test_mamba3_full_open_chunk_accepted(buf_len):
    dm = 32
    x = np.random.default_rng(8).standard_normal((1, 1, dm)).astype(np.float32)
    n, _ = m3_call(m3_weights(dm, 10), x, m3_state(1, dm), buf_len, decode=True)
    assert 1 <= n <= 64


# ---- argument refusals of all nine entries -------------------------------------------------------

class Index:
    """Not an int, but usable as one: an entry reads it by its __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("entry,naddr,params,msg", [
    ("mamba1_forward", 13, [1, 1, 16], "mamba1_forward: expected 14 addresses, got 13"),
    ("mamba1_forward", 14, [2, 0, 64], "mamba1_forward: B, L and d_model must be positive"),
    ("mamba1_forward", 14, [2, 1, 64, 1], "mamba1_forward: expected 3 parameters, got 4"),
    ("mamba1_decode_step", 14, [1, 64, 1], "mamba1_decode_step: params must contain 2 values (B, d_model)"),
    ("mamba1_decode_step", 14, [0, 64], "mamba1_decode_step: B and d_model must be positive"),
    ("mamba1_decode_step", 14, [1, -64], "mamba1_decode_step: B and d_model must be positive"),
    ("mamba1_decode_step", 14, [True, 64], "neural host: integers expected, not booleans"),
    ("mamba1_forward_fresh", 12, [0, 1, 16], "mamba1_forward_fresh: B, L and d_model must be positive"),
    ("mamba2_forward", 15, [1, 1, 32, 0, 0.0, 1.0], "mamba2_forward: expected 16 addresses, got 15"),
    ("mamba2_forward", 16, [1, 1, 32, 0, 0.0], "mamba2_forward: params must contain 6 values (B, L, d_model, "
                                               "buf_len, dt_lo, dt_hi)"),
    ("mamba2_decode_step", 16, [1, 1, 32, 0, 0.0, 1.0], "mamba2_decode_step: params must contain 5 values (B, "
                                                        "d_model, buf_len, dt_lo, dt_hi)"),
    ("mamba2_forward", 16, [1, 1, 0, 0, 0.0, 1.0], "mamba2_forward: d_model must be positive"),
    ("mamba2_forward", 16, [1, 1, 32, 0, "x", 1.0], "must be real number, not str"),
    ("mamba2_forward_fresh", 11, [True, 1, 32, 0.0], "mamba2_forward_fresh: expected 5 parameters, got 4"),
    ("mamba2_forward_fresh", 11, [1, 0, 32, 0.0, 1.0], "mamba2_forward_fresh: B, L and d_model must be positive"),
    ("mamba3_forward", 24, [1, 1, 32, 0], "mamba3_forward: expected 25 addresses, got 24"),
    ("mamba3_forward", 25, [1, 1, 32, 0], "mamba3_forward: params must contain 5 values (B, L, d_model, buf_len, "
                                         "pending)"),
    ("mamba3_decode_step", 25, [1, 32, 0, 0, 0], "mamba3_decode_step: params must contain 4 values (B, d_model, "
                                                "buf_len, pending)"),
    ("mamba3_forward", 25, [1, 1, 0, 0, 0], "mamba3_forward: d_model must be positive"),
    ("mamba3_forward_fresh", 25, [1, 1, 32], "mamba3_forward_fresh: expected 15 addresses and 3 parameters (B, L, "
                                             "d_model)"),
    ("mamba3_forward_fresh", 15, [1, 1, 32, 0], "mamba3_forward_fresh: expected 15 addresses and 3 parameters (B, "
                                                "L, d_model)"),
    ("mamba3_forward_fresh", 15, [1, 1, 0], "mamba3_forward_fresh: B, L and d_model must be positive"),
    ("mamba3_forward_fresh", [8] * 3 + [0] + [8] * 11, [1, 1, 32], "mamba3_forward_fresh: address 3 is null"),
    ("mamba1_forward", [8] * 13 + [0], [1, 1, 16], "mamba1_forward: address 13 is null"),
    # Every address and integer parameter goes through the interpreter's rules: booleans
    # refused, floats refused by index(), int64 bounds, and __index__ of other objects.
    ("mamba2_decode_step", [8] * 3 + [True] + [8] * 12, [1, 32, 0, 1e-3, 0.1],
     "neural host: integers expected, not booleans"),
    ("mamba2_decode_step", [8] * 5 + [8.0] + [0] * 10, [1, 32, 0, 1e-3, 0.1],
     "'float' object cannot be interpreted as an integer"),
    ("mamba2_decode_step", [8] * 7 + [Index(0)] + [8] * 8, [1, 32, 0, 1e-3, 0.1],
     "mamba2_decode_step: address 7 is null"),
    ("mamba3_decode_step", [8] * 24 + [2**63], [1, 32, 0, 0], "int too big to convert"),
    ("mamba3_decode_step", [8] * 2 + [-2**63 - 1] + [0] * 22, [1, 32, 0, 0], "int too big to convert"),
    ("mamba3_decode_step", 25, [1, 32, 2**64, 0], "int too big to convert"),
    ("mamba3_decode_step", 25, [1, Index(0), 0, 0], "mamba3_decode_step: d_model must be positive"),
    ("mamba3_decode_step", 25, [1, 32, False, 0], "neural host: integers expected, not booleans"),
])
def test_entry_refusals_before_any_read(entry, naddr, params, msg):
    addrs = naddr if isinstance(naddr, list) else [8] * naddr
    assert raises(getattr(dn, entry), addrs, params) == msg


DIMS48 = "Mamba2Dims: d_model must be a multiple of 32 so that nheads = 2*d_model/64 is whole; got 48"
M3_BUF = ("mamba3: buf_len must be in [0, 64] (INCLUSIVE -- the buffer never empties, DEVIATION 832(i): r in [1, Q] "
          "after every call, 0 only before the first token), got 65; the two sides of this boundary disagree about "
          "the state")


@pytest.mark.parametrize("family,params,msg", [
    (2, [0, 1, 48, 300, 1e-3, 0.1], DIMS48),
    (3, [0, 1, 48, 65, 2], DIMS48.replace("Mamba2", "Mamba3")),
    (3, [0, 1, 32, 65, 2], M3_BUF),
    (3, [0, 1, 32, 0, 2], "mamba3: pending must be 0 or 1, got 2; the two sides of this boundary disagree about "
                          "the state"),
    (3, [0, 1, 32, 5, 1], "mamba3: B and L must be positive"),
])
def test_run_checks_come_in_order(family, params, msg):
    # Each case breaks its own rule and every later one; the earliest text wins.
    dm = 32
    wts = (m2_weights if family == 2 else m3_weights)(dm)
    n = 16 if family == 2 else 25
    fn = dn.mamba2_forward if family == 2 else dn.mamba3_forward
    addrs = [8] + [a(v) for v in wts] + [8] * (n - 1 - len(wts))
    assert raises(fn, addrs, params) == msg


@pytest.mark.parametrize("entry,naddr,params", [
    ("mamba1_forward", 14, [2**40, 2**40, 16]), ("mamba1_forward_fresh", 12, [2**61, 1, 16]),
    ("mamba2_forward", 16, [2**62, 1, 32, 0, 0.0, 1.0]), ("mamba2_forward_fresh", 11, [2**62, 1, 32, 0.0, 1.0]),
    ("mamba3_forward", 25, [2**62, 1, 32, 0, 0]), ("mamba3_forward_fresh", 15, [2**62, 1, 32])])
def test_size_overflow_refused(entry, naddr, params):
    # The weights must be readable: they are copied before the state counts are formed.
    dm = params[2]
    wts = {1: m1_weights, 2: m2_weights, 3: m3_weights}[int(entry[5])](dm)
    addrs = [8] + [a(v) for v in wts] + [8] * (naddr - 1 - len(wts))
    assert raises(getattr(dn, entry), addrs, params) == f"{entry}: size product overflows int64"


def run_all():
    out = []
    x1 = np.random.default_rng(9).standard_normal((2, 20, 16)).astype(np.float32)
    out.append(m1_forward(m1_weights(16, 11), x1, m1_state(2, 16)).tobytes())
    x2 = np.random.default_rng(10).standard_normal((2, 40, 32)).astype(np.float32)
    st = m2_state(2, 32)
    _, y, h = m2_call(m2_weights(32, 12), x2, st, 0)
    out += [y.tobytes(), h.tobytes()] + [v.tobytes() for v in st]
    st = m3_state(2, 32)
    _, o = m3_call(m3_weights(32, 13), x2, st, 0)
    out += [v.tobytes() for v in o] + [v.tobytes() for v in st]
    return out


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_bits_do_not_depend_on_workers(monkeypatch, threads):
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    base = run_all()
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    assert run_all() == base


# ---- Decode steps of changing shapes, batches, buffers and workers in one process ----------

# Groups of blocks (family, d_model, B, prefill) stepped in turn, all at one worker count a
# round and another the next. The prefills put open chunks near their ends (250 of 256 rows,
# 60 and 62 of 64), so the steps cross them. At d_model 1024 the two families' in_proj share
# their row length and batch rows but not their row counts, nor their pieces.
DECODE_MIX = [[(2, 1024, 1, 3), (3, 1024, 1, 2)], [(2, 256, 1, 250), (2, 256, 2, 3)],
              [(3, 256, 2, 60), (3, 64, 1, 62), (3, 32, 3, 1)], [(2, 64, 3, 5), (3, 64, 3, 40)]]
MIX_STEPS = 10
MIX_THREADS = ["3", None, "1", "5"]


def mix_steps(cases, set_threads=None):
    """Per case, every decode step's outputs and state after it (as bytes), the cases stepped
    in turn; set_threads(count) before each round when given, a different count each time."""
    blocks = []
    for family, dm, B, prefill in cases:
        rng = np.random.default_rng(dm * 10 + B + family)
        x = (rng.standard_normal((B, prefill, dm)) * 0.5).astype(np.float32)
        wts, st = (m2_weights, m3_weights)[family - 2](dm, B), (m2_state, m3_state)[family - 2](B, dm)
        n = (m2_call, m3_call)[family - 2](wts, x, st, 0)[0]
        blocks.append([wts, st, n])
    out = [[] for _ in cases]
    for t in range(MIX_STEPS):
        if set_threads is not None:
            set_threads(MIX_THREADS[t % len(MIX_THREADS)])
        for i, (family, dm, B, _) in enumerate(cases):
            x = (np.random.default_rng(100 * t + dm + B).standard_normal((B, 1, dm)) * 0.5).astype(np.float32)
            wts, st, n = blocks[i]
            if family == 2:
                blocks[i][2], y, hl = m2_call(wts, x, st, n, decode=True)
                outs = [y, hl]
            else:
                blocks[i][2], outs = m3_call(wts, x, st, n, decode=True)
            out[i].append(b"".join(v.tobytes() for v in outs + st) + bytes([blocks[i][2] % 256]))
    return out


def mix_alone(g, i):
    """Case i of group g stepped alone: the digest of its steps, as a fresh process prints it."""
    return hashlib.sha256(b"".join(mix_steps([DECODE_MIX[g][i]])[0])).hexdigest()


@pytest.mark.parametrize("g", range(len(DECODE_MIX)))
def test_decode_steps_of_mixed_shapes_match_fresh_processes(monkeypatch, g):
    """What a step keeps from one call to the next (for the same shapes, worker count and
    buffers or not) gives each step the results of that block run alone in a fresh process."""
    def set_threads(w):
        if w is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", w)
    mixed = [hashlib.sha256(b"".join(steps)).hexdigest() for steps in mix_steps(DECODE_MIX[g], set_threads)]
    env = dict(os.environ)
    env.pop("DERUZO_CPU_THREADS", None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(pathlib.Path(__file__).parent), env.get("PYTHONPATH")) if p)
    for i, case in enumerate(DECODE_MIX[g]):
        code = f"import test_nets_mamba as m; print(m.mix_alone({g}, {i}))"
        p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600)
        assert p.returncode == 0, p.stderr[-2000:]
        assert mixed[i] == p.stdout.split()[-1], case


# ---- A weight read last: the step's outputs leave only once it is read whole ----------------

@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("family, buf_len", [(2, 200), (2, 255), (3, 40), (3, 64)])
def test_decode_step_with_a_nonfinite_out_proj_weight_writes_nothing(monkeypatch, threads, family, buf_len):
    # out_proj's weights are the step's last read; the outputs and the state's updates leave
    # in the same launch as that product, so a NaN near their end must still stop all of it.
    # d_model 256 gives the scan and the product eight tasks each; buf_len 255 (Mamba-2) and
    # 64 (Mamba-3) complete a chunk, so the step would also rewrite the carried state.
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    dm, B = 256, 1
    rng = np.random.default_rng(buf_len + family)
    x = (rng.standard_normal((B, buf_len, dm)) * 0.5).astype(np.float32)
    wts = (m2_weights, m3_weights)[family - 2](dm, 7)
    st = (m2_state, m3_state)[family - 2](B, dm)
    n = (m2_call, m3_call)[family - 2](wts, x, st, 0)[0]
    assert n == buf_len
    kept = [v.copy() for v in st]
    bad = [v.copy() for v in wts]
    bad[-1][bad[-1].size - 3] = np.nan
    xt = (rng.standard_normal((B, 1, dm)) * 0.5).astype(np.float32)
    if family == 2:
        y = np.full((B, 1, dm), 9, np.float32)
        hl = np.full(B * (dm // 32) * 8192, 9, np.float32)
        outs = [y, hl]
        addrs = [a(xt)] + [a(v) for v in bad] + [a(v) for v in st] + [a(y), a(hl)]
        msg = raises(dn.mamba2_decode_step, addrs, [B, dm, n, 1e-3, 0.1])
    else:
        outs = m3_outs(B, 1, dm)
        addrs = [a(xt)] + [a(v) for v in bad] + [a(v) for v in st] + [a(v) for v in outs]
        msg = raises(dn.mamba3_decode_step, addrs, [B, dm, n, 0])
    assert "NaN" in msg and "out_proj" in msg, msg
    assert all((v == 9).all() for v in outs)
    assert all(np.array_equal(v, k) for v, k in zip(st, kept))
