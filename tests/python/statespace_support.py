"""Fixtures of the deruzo_statespace tests: random Mamba blocks of the three families with
their caller buffers, calls through the module, and the float64 numpy forwards."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from mamba_numpy import numpy_block, numpy_block2, numpy_block3  # noqa: E402,F401

import deruzo_statespace as ss  # noqa: E402

SENTINEL = np.float32(-7.25)


def addr(a):
    return a.ctypes.data


def _f32(rng, lo, hi, *shape):
    return rng.uniform(lo, hi, shape).astype(np.float32)


def m1_weights(dm, seed=1):
    rng = np.random.default_rng(seed)
    di, r = 2 * dm, (dm + 15) // 16
    s = 1 / np.sqrt(dm)
    return {"norm": _f32(rng, 0.5, 1.5, dm), "in_proj": _f32(rng, -s, s, 2 * di, dm),
            "conv_w": _f32(rng, -0.5, 0.5, di, 4), "conv_b": _f32(rng, -0.1, 0.1, di),
            "x_proj": _f32(rng, -0.3, 0.3, r + 32, di), "dt_proj": _f32(rng, -0.5, 0.5, di, r),
            "dt_b": _f32(rng, -3, -1, di), "A_log": _f32(rng, 0, 1.5, di, 16), "D": _f32(rng, 0.5, 1.5, di),
            "out_proj": _f32(rng, -s, s, dm, di)}


def m2_weights(dm, seed=2):
    rng = np.random.default_rng(seed)
    di, nh = 2 * dm, dm // 32
    s = 1 / np.sqrt(dm)
    return {"norm": _f32(rng, 0.5, 1.5, dm), "in_proj": _f32(rng, -s, s, 2 * di + 256 + nh, dm),
            "conv_w": _f32(rng, -0.5, 0.5, di + 256, 4), "conv_b": _f32(rng, -0.1, 0.1, di + 256),
            "dt_b": _f32(rng, -3, -1, nh), "A_log": _f32(rng, 0, 1.5, nh), "D": _f32(rng, 0.5, 1.5, nh),
            "norm_g": _f32(rng, 0.5, 1.5, di), "out_proj": _f32(rng, -s, s, dm, di)}


def m3_weights(dm, seed=3):
    rng = np.random.default_rng(seed)
    di, nh = 2 * dm, dm // 32
    s = 1 / np.sqrt(dm)
    return {"norm": _f32(rng, 0.5, 1.5, dm), "in_proj": _f32(rng, -s, s, 2 * di + 256 + 3 * nh + 32, dm),
            "dt_b": _f32(rng, -4, -2, nh), "B_norm": _f32(rng, 0.5, 1.5, 128), "C_norm": _f32(rng, 0.5, 1.5, 128),
            "B_bias": _f32(rng, -0.1, 0.1, nh, 128), "C_bias": _f32(rng, -0.1, 0.1, nh, 128),
            "D": _f32(rng, 0.5, 1.5, nh), "out_proj": _f32(rng, -0.2 * s, 0.2 * s, dm, di)}


def inputs(B, L, dm, seed=9):
    return np.random.default_rng(seed).uniform(-1, 1, (B * L, dm)).astype(np.float32)


class M1:
    """A Mamba-1 block with its carried state buffers (conv_win, h)."""
    family = 1

    def __init__(self, dm, B, seed=1):
        self.dm, self.B, self.w = dm, B, m1_weights(dm, seed)
        di = 2 * dm
        self.state = {"conv_win": np.zeros((B, di, 4), np.float32), "h": np.zeros((B, di, 16), np.float32)}

    def addrs(self, x, y):
        return [addr(x)] + [addr(v) for v in self.w.values()] + [addr(self.state["conv_win"]), addr(self.state["h"]),
                                                                 addr(y)]

    def forward(self, x, L, y=None, decode=False):
        y = np.full((self.B * L, self.dm), SENTINEL, np.float32) if y is None else y
        if decode:
            r = ss.mamba1_decode_step(self.addrs(x, y), [self.B, self.dm])
        else:
            r = ss.mamba1_forward(self.addrs(x, y), [self.B, L, self.dm])
        assert r == 0
        return y

    def numpy(self, x, L, state=None):
        w = {k: v.astype(np.float64) for k, v in self.w.items()}
        st = state or {k: np.zeros_like(v, np.float64) for k, v in self.state.items()}
        y, win, h = numpy_block(w, x.astype(np.float64), self.B, L, st["conv_win"], st["h"])
        return y, {"conv_win": win, "h": h}


class M2:
    """A Mamba-2 block with its carried state (conv_win, h, buf_xbc, buf_dtraw, buf_len)."""
    family = 2
    lo, hi = 1e-3, 0.1

    def __init__(self, dm, B, seed=2):
        self.dm, self.B, self.w = dm, B, m2_weights(dm, seed)
        di, nh = 2 * dm, dm // 32
        self.state = {"conv_win": np.zeros((B, di + 256, 4), np.float32),
                      "h": np.zeros((B, nh, 64, 128), np.float32),
                      "buf_xbc": np.zeros((B, 256, di + 256), np.float32),
                      "buf_dtraw": np.zeros((B, 256, nh), np.float32)}
        self.h_final = np.full((B, nh, 64, 128), SENTINEL, np.float32)
        self.buf_len = 0

    def addrs(self, x, y):
        return ([addr(x)] + [addr(v) for v in self.w.values()] + [addr(v) for v in self.state.values()] +
                [addr(y), addr(self.h_final)])

    def forward(self, x, L, y=None, decode=False):
        y = np.full((self.B * L, self.dm), SENTINEL, np.float32) if y is None else y
        if decode:
            self.buf_len = ss.mamba2_decode_step(self.addrs(x, y), [self.B, self.dm, self.buf_len, self.lo, self.hi])
        else:
            self.buf_len = ss.mamba2_forward(self.addrs(x, y), [self.B, L, self.dm, self.buf_len, self.lo, self.hi])
        return y

    def numpy(self, x, L):
        w = {k: v.astype(np.float64) for k, v in self.w.items()}
        di, nh = 2 * self.dm, self.dm // 32
        win = np.zeros((self.B, di + 256, 4))
        h = np.zeros((self.B, nh, 64, 128))
        y, win, h = numpy_block2(w, x.astype(np.float64), self.B, L, win, h, np.float32(self.lo), np.float32(self.hi))
        return y, {"conv_win": win, "h_final": h}


class M3:
    """A Mamba-3 block with its carried state (theta, h, six open-chunk buffers, k, v)."""
    family = 3

    def __init__(self, dm, B, seed=3):
        self.dm, self.B, self.w = dm, B, m3_weights(dm, seed)
        nh = dm // 32
        z = lambda *s: np.zeros(s, np.float32)  # noqa: E731
        self.state = {"theta": z(B, nh, 32), "h": z(B, nh, 64, 128), "buf_qrot": z(B, 64, nh, 128),
                      "buf_krot": z(B, 64, nh, 128), "buf_v": z(B, 64, nh, 64), "buf_dt": z(B, 64, nh),
                      "buf_sig": z(B, 64, nh), "buf_adt": z(B, 64, nh), "k": z(B, nh, 128), "v": z(B, nh, 64)}
        s = lambda *sh: np.full(sh, SENTINEL, np.float32)  # noqa: E731
        self.outs = {"h": s(B, nh, 64, 128), "k": s(B, nh, 128), "v": s(B, nh, 64), "theta": s(B, nh, 32)}
        self.buf_len, self.pending = 0, 0

    def addrs(self, x, y):
        return ([addr(x)] + [addr(v) for v in self.w.values()] + [addr(v) for v in self.state.values()] +
                [addr(y)] + [addr(v) for v in self.outs.values()])

    def fresh_addrs(self, x, y):
        return [addr(x)] + [addr(v) for v in self.w.values()] + [addr(y)] + [addr(v) for v in self.outs.values()]

    def forward(self, x, L, y=None, decode=False):
        y = np.full((self.B * L, self.dm), SENTINEL, np.float32) if y is None else y
        if decode:
            self.buf_len = ss.mamba3_decode_step(self.addrs(x, y), [self.B, self.dm, self.buf_len, self.pending])
        else:
            self.buf_len = ss.mamba3_forward(self.addrs(x, y), [self.B, L, self.dm, self.buf_len, self.pending])
        self.pending = 0
        return y

    def fresh(self, x, L, y=None):
        y = np.full((self.B * L, self.dm), SENTINEL, np.float32) if y is None else y
        self.buf_len = ss.mamba3_forward_fresh(self.fresh_addrs(x, y), [self.B, L, self.dm])
        return y

    def numpy(self, x, L):
        w = {k: v.astype(np.float64) for k, v in self.w.items()}
        nh = self.dm // 32
        y, theta, h = numpy_block3(w, x.astype(np.float64), self.B, L, np.zeros((self.B, nh, 32)),
                                   np.zeros((self.B, nh, 64, 128)))
        return y, {"theta": theta, "h": h}


def within_rows(ours, ref, tol=1e-4, width=None):
    """|ours - ref| ≤ tol · (largest magnitude of the reference row); a row is `width` values
    (the last axis by default; a carried state passes one sequence's whole tensor)."""
    width = width or ref.shape[-1]
    ours = np.asarray(ours, np.float64).reshape(-1, width)
    ref = ref.reshape(-1, width)
    scale = np.abs(ref).max(axis=1, keepdims=True)
    return bool(np.all(np.abs(ours - ref) <= tol * scale))


def check_gradients_by_differences(grads, w64, x64, loss, names, rng, elements):
    """Each gradient of `loss(w, x)` (float64) against central differences: along a random
    direction (1e-3 relative), then at `elements` random entries (1e-3 of its largest entry).
    A gradient still holding the sentinel was never written."""
    def f(name, delta):
        ww, xx = dict(w64), x64
        if name == "x":
            xx = x64 + delta
        else:
            ww[name] = w64[name] + delta
        return loss(ww, xx)

    for name in names:
        base = x64 if name == "x" else w64[name]
        ours = grads[name].astype(np.float64)
        assert not (grads[name] == SENTINEL).any(), name
        v = rng.standard_normal(base.shape)
        eps = 1e-4 * max(1.0, np.abs(base).max())
        fd = (f(name, eps * v) - f(name, -eps * v)) / (2 * eps)
        dot = float(np.sum(ours * v))
        assert abs(fd - dot) <= 1e-3 * max(abs(fd), 1e-3 * np.abs(ours).sum()), (name, fd, dot)
        big = np.abs(ours).max()
        for i in rng.choice(base.size, min(elements, base.size), replace=False):
            e = np.zeros(base.size)
            e[i] = eps
            e = e.reshape(base.shape)
            fdi = (f(name, e) - f(name, -e)) / (2 * eps)
            assert abs(fdi - ours.reshape(-1)[i]) <= 1e-3 * big, (name, i, fdi, ours.reshape(-1)[i])


def check_input_alias(call, w, x, g, B, L, names):
    """An input-gradient buffer that is the input buffer receives the input gradient, and every
    weight gradient keeps the bits of a call with separate buffers."""
    want = call(w, x.copy(), g, B, L)
    inplace = x.copy()
    got = call(w, inplace, g, B, L, alias_input=True)
    assert inplace.tobytes() == want["x"].tobytes()
    for k in names:
        assert got[k].tobytes() == want[k].tobytes()
