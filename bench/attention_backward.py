"""Throughput of deruzo_attention's block backward beside a numpy float32 forward and backward of
the same default block (RMSNorm, rotary grouped-query causal attention, SwiGLU) in the same run:
the stateless call (which reruns the forward), and a session pair (forward tape with kept
activations, then the taped backward). Prints seconds, tokens per second and the ratios the
targets name, with the load average.

    PYTHONPATH=build/python /usr/bin/python3 bench/attention_backward.py [--small]

Default shape: B 16, L 512, d_model 1024, 16 heads, 4 KV heads, head_dim 64, intermediate 2816.
"""
import argparse
import os
import time

from peer_report import pick_blas_kernels
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_attention as ta

NAMES = ("ln1", "ln2", "q", "k", "v", "o", "gate", "up", "down")


def weights(rng, d, H, K, hd, inter):
    shapes = {"ln1": (d,), "ln2": (d,), "q": (H * hd, d), "k": (K * hd, d), "v": (K * hd, d), "o": (d, H * hd),
              "gate": (inter, d), "up": (inter, d), "down": (d, inter)}
    return {n: (1.0 + 0.1 * rng.standard_normal(s, dtype=np.float32) if len(s) == 1
                else rng.standard_normal(s, dtype=np.float32) / np.float32(np.sqrt(s[1]))) for n, s in shapes.items()}


class NumpyBlock:
    """Float32 forward with the saved values, and its backward."""

    def __init__(self, w, H, K, hd, L):
        self.w, self.H, self.K, self.hd = w, H, K, hd
        inv = 1.0 / 10000.0 ** (np.arange(0, hd, 2) / hd)
        ang = np.arange(L)[:, None] * inv[None, :]
        self.cos = np.cos(ang).astype(np.float32)[:, None, :]
        self.sin = np.sin(ang).astype(np.float32)[:, None, :]

    def rope(self, x, sign=1.0):
        h = self.hd // 2
        a, b = x[..., :h], x[..., h:]
        s = self.sin * np.float32(sign)
        return np.concatenate([a * self.cos - b * s, b * self.cos + a * s], -1)

    @staticmethod
    def rms(x, w):
        r = 1.0 / np.sqrt((x * x).mean(-1, keepdims=True) + np.float32(1e-6))
        return x * r * w, r

    @staticmethod
    def rms_back(dy, x, r, w):
        g = dy * w
        dw = (dy * x * r).reshape(-1, x.shape[-1]).sum(0)
        dx = r * g - x * r ** 3 * (g * x).mean(-1, keepdims=True)
        return dx, dw

    def forward(self, x):
        w, H, K, hd = self.w, self.H, self.K, self.hd
        B, L, d = x.shape
        c = {"x": x}
        c["h1"], c["r1n"] = self.rms(x, w["ln1"])
        q = self.rope((c["h1"] @ w["q"].T).reshape(B, L, H, hd)).transpose(0, 2, 1, 3)
        k = self.rope((c["h1"] @ w["k"].T).reshape(B, L, K, hd)).transpose(0, 2, 1, 3)
        v = (c["h1"] @ w["v"].T).reshape(B, L, K, hd).transpose(0, 2, 1, 3)
        kk, vv = np.repeat(k, H // K, axis=1), np.repeat(v, H // K, axis=1)
        s = (q @ kk.transpose(0, 1, 3, 2)) * np.float32(1 / np.sqrt(hd))
        s += np.triu(np.full((L, L), -np.inf, np.float32), 1)
        p = np.exp(s - s.max(-1, keepdims=True))
        p /= p.sum(-1, keepdims=True)
        ctx = (p @ vv).transpose(0, 2, 1, 3).reshape(B, L, H * hd)
        r1 = x + ctx @ w["o"].T
        h2, r2n = self.rms(r1, w["ln2"])
        g = h2 @ w["gate"].T
        u = h2 @ w["up"].T
        sg = 1 / (1 + np.exp(-g))
        a = g * sg
        c.update(q=q, kk=kk, vv=vv, p=p, ctx=ctx, r1=r1, h2=h2, r2n=r2n, g=g, u=u, sg=sg, a=a, m=a * u)
        return r1 + c["m"] @ w["down"].T, c

    def backward(self, dy, c):
        w, H, K, hd = self.w, self.H, self.K, self.hd
        B, L, d = dy.shape
        M = B * L
        grads = {"down": dy.reshape(M, d).T @ c["m"].reshape(M, -1)}
        dm = dy @ w["down"]
        dg = dm * c["u"] * c["sg"] * (1 + c["g"] * (1 - c["sg"]))
        du = dm * c["a"]
        grads["gate"] = dg.reshape(M, -1).T @ c["h2"].reshape(M, d)
        grads["up"] = du.reshape(M, -1).T @ c["h2"].reshape(M, d)
        dr1, grads["ln2"] = self.rms_back(dg @ w["gate"] + du @ w["up"], c["r1"], c["r2n"], w["ln2"])
        dr1 += dy
        grads["o"] = dr1.reshape(M, d).T @ c["ctx"].reshape(M, -1)
        dctx = (dr1 @ w["o"]).reshape(B, L, H, hd).transpose(0, 2, 1, 3)
        p = c["p"]
        dp = dctx @ c["vv"].transpose(0, 1, 3, 2)
        ds = p * (dp - (dp * p).sum(-1, keepdims=True)) * np.float32(1 / np.sqrt(hd))
        dq = ds @ c["kk"]
        dk = (ds.transpose(0, 1, 3, 2) @ c["q"]).reshape(B, K, H // K, L, hd).sum(2)
        dv = (p.transpose(0, 1, 3, 2) @ dctx).reshape(B, K, H // K, L, hd).sum(2)
        dq = self.rope(dq.transpose(0, 2, 1, 3), -1.0).reshape(M, H * hd)
        dk = self.rope(dk.transpose(0, 2, 1, 3), -1.0).reshape(M, K * hd)
        dv = dv.transpose(0, 2, 1, 3).reshape(M, K * hd)
        h1 = c["h1"].reshape(M, d)
        grads["q"], grads["k"], grads["v"] = dq.T @ h1, dk.T @ h1, dv.T @ h1
        dh1 = (dq @ w["q"] + dk @ w["k"] + dv @ w["v"]).reshape(B, L, d)
        dx, grads["ln1"] = self.rms_back(dh1, c["x"], c["r1n"], w["ln1"])
        return dx + dr1, grads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    a = ap.parse_args()
    B, L, d, H, K, hd, inter = (4, 256, 512, 8, 2, 64, 1408) if a.small else (16, 512, 1024, 16, 4, 64, 2816)
    rng = np.random.default_rng(0)
    w = weights(rng, d, H, K, hd, inter)
    x = rng.standard_normal((B, L, d), dtype=np.float32)
    dy = rng.standard_normal((B, L, d), dtype=np.float32)
    grads = [np.zeros_like(x)] + [np.zeros_like(w[n]) for n in NAMES]
    print(f"load average {os.getloadavg()}; B={B} L={L} d_model={d} heads={H}/{K} head_dim={hd} intermediate={inter}")

    addrs = [x.ctypes.data] + [w[n].ctypes.data for n in NAMES] + [dy.ctypes.data] + [g.ctypes.data for g in grads]
    t = time.perf_counter()
    ta.transformer_backward(addrs, [B, L, d, H, K, hd, inter, 0])
    stateless = time.perf_counter() - t
    ref_dx = grads[0].copy()

    out = np.zeros_like(x)
    s = ta.transformer_session_create()
    t = time.perf_counter()
    ticket = ta.transformer_session_forward_tape(s, [x.ctypes.data] + [w[n].ctypes.data for n in NAMES] +
                                                 [out.ctypes.data], [B, L, d, H, K, hd, inter, 0, 1 << 62, 0])
    tape_fwd = time.perf_counter() - t
    t = time.perf_counter()
    ta.transformer_session_backward_tape(s, [dy.ctypes.data] + [g.ctypes.data for g in grads], ticket[:2])
    tape_bwd = time.perf_counter() - t
    assert ticket[2] == 1 and grads[0].tobytes() == ref_dx.tobytes()

    blk = NumpyBlock(w, H, K, hd, L)
    t = time.perf_counter()
    y, cache = blk.forward(x)
    np_fwd = time.perf_counter() - t
    t = time.perf_counter()
    dx, _ = blk.backward(dy, cache)
    np_bwd = time.perf_counter() - t
    gap = np.abs(dx - ref_dx).max() / np.abs(dx).max()
    tok = B * L
    print(f"numpy float32: forward {np_fwd:.2f} s, backward {np_bwd:.2f} s ({tok / (np_fwd + np_bwd):,.0f} tok/s)")
    print(f"stateless backward: {stateless:.2f} s ({tok / stateless:,.0f} tok/s); ratio to numpy forward+backward "
          f"{stateless / (np_fwd + np_bwd):.2f}x (target 2.5x)")
    print(f"session: forward tape {tape_fwd:.2f} s, taped backward {tape_bwd:.2f} s ({tok / tape_bwd:,.0f} tok/s); "
          f"ratio to numpy backward {tape_bwd / np_bwd:.2f}x (target 2x)")
    print(f"d_x gap to numpy, relative to its scale: {gap:.1e}; load average after {os.getloadavg()}")


if __name__ == "__main__":
    main()
