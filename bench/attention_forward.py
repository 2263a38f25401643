"""Throughput of deruzo_attention's block forward beside a numpy float32 block in the same run:
a prefill of B sequences of L tokens, then decode steps token by token over the carried KV
cache (compact layout, max_tokens positions). numpy runs the same block (RMSNorm, rotary
grouped-query attention, SwiGLU) with its float32 matmul; the prefill's attention is causal
and per head. Prints tokens per second of both and their ratio, with the load average.

    PYTHONPATH=build/python /usr/bin/python3 bench/attention_forward.py [--small] [--steps N]

--small runs a reduced shape (for a loaded machine); the default is B 16, L 512, d_model 2048,
16 heads, 4 KV heads, head_dim 128, intermediate 5632, 64 decode steps, max_tokens 1024.
"""
import argparse
import os
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_attention as ta


def numpy_weights(rng, d, H, Hkv, hd, inter):
    shapes = {"ln1": (d,), "ln2": (d,), "q": (H * hd, d), "k": (Hkv * hd, d), "v": (Hkv * hd, d),
              "o": (d, H * hd), "gate": (inter, d), "up": (inter, d), "down": (d, inter)}
    return {n: (1.0 + 0.1 * rng.standard_normal(s, dtype=np.float32) if len(s) == 1
                else rng.standard_normal(s, dtype=np.float32) / np.float32(np.sqrt(s[1]))) for n, s in shapes.items()}


class NumpyBlock:
    """The block in float32 numpy, with a KV cache for decode."""

    def __init__(self, w, H, Hkv, hd, max_tokens):
        self.w, self.H, self.Hkv, self.hd = w, H, Hkv, hd
        inv = 1.0 / 10000.0 ** (np.arange(0, hd, 2) / hd)
        ang = np.arange(max_tokens)[:, None] * inv[None, :]
        self.cos, self.sin = np.cos(ang).astype(np.float32), np.sin(ang).astype(np.float32)
        self.k = self.v = None

    @staticmethod
    def rms(x, w):
        return x / np.sqrt((x * x).mean(-1, keepdims=True) + np.float32(1e-6)) * w

    def rope(self, x, p0):
        n, half = x.shape[1], self.hd // 2
        c, s = self.cos[p0:p0 + n, None, :], self.sin[p0:p0 + n, None, :]
        a, b = x[..., :half], x[..., half:]
        return np.concatenate([a * c - b * s, b * c + a * s], -1)

    def __call__(self, x, p0):
        w, H, Hkv, hd = self.w, self.H, self.Hkv, self.hd
        B, n, d = x.shape
        h1 = self.rms(x, w["ln1"])
        q = self.rope((h1 @ w["q"].T).reshape(B, n, H, hd), p0).transpose(0, 2, 1, 3)
        k = self.rope((h1 @ w["k"].T).reshape(B, n, Hkv, hd), p0).transpose(0, 2, 1, 3)
        v = (h1 @ w["v"].T).reshape(B, n, Hkv, hd).transpose(0, 2, 1, 3)
        self.k = k if self.k is None else np.concatenate([self.k, k], 2)
        self.v = v if self.v is None else np.concatenate([self.v, v], 2)
        S = self.k.shape[2]
        kk = np.repeat(self.k, H // Hkv, axis=1)
        vv = np.repeat(self.v, H // Hkv, axis=1)
        s = (q @ kk.transpose(0, 1, 3, 2)) * np.float32(1 / np.sqrt(hd))
        if n > 1:
            s += np.triu(np.full((n, S), -np.inf, np.float32), S - n + 1)
        s = np.exp(s - s.max(-1, keepdims=True))
        ctx = (s / s.sum(-1, keepdims=True)) @ vv
        r1 = x + ctx.transpose(0, 2, 1, 3).reshape(B, n, H * hd) @ w["o"].T
        h2 = self.rms(r1, w["ln2"])
        g = h2 @ w["gate"].T
        return r1 + (g / (1 + np.exp(-g)) * (h2 @ w["up"].T)) @ w["down"].T


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--steps", type=int, default=64)
    a = ap.parse_args()
    if a.small:
        B, L, d, H, Hkv, hd, inter, T = 4, 256, 1024, 8, 2, 128, 2816, 512
    else:
        B, L, d, H, Hkv, hd, inter, T = 16, 512, 2048, 16, 4, 128, 5632, 1024
    steps = a.steps
    rng = np.random.default_rng(0)
    w = numpy_weights(rng, d, H, Hkv, hd, inter)
    weights = [w[n].ctypes.data for n in ("ln1", "ln2", "q", "k", "v", "o", "gate", "up", "down")]
    x = rng.standard_normal((B, L + steps, d), dtype=np.float32)
    dims = [d, H, Hkv, hd, inter, T]
    kc = np.zeros(B * Hkv * T * hd, np.float32)
    vc = np.zeros_like(kc)
    x0 = np.ascontiguousarray(x[:, :L])
    y0 = np.zeros_like(x0)
    print(f"load average {os.getloadavg()}; B={B} L={L} d_model={d} heads={H}/{Hkv} head_dim={hd} "
          f"intermediate={inter} steps={steps} max_tokens={T}")
    t = time.perf_counter()
    filled = ta.transformer_forward([x0.ctypes.data] + weights + [kc.ctypes.data, vc.ctypes.data, y0.ctypes.data],
                                    [B, L] + dims + [0, 0])
    ours_prefill = time.perf_counter() - t
    t = time.perf_counter()
    for s in range(steps):
        xt = np.ascontiguousarray(x[:, L + s:L + s + 1])
        yt = np.zeros_like(xt)
        filled = ta.transformer_decode_step([xt.ctypes.data] + weights + [kc.ctypes.data, vc.ctypes.data,
                                                                          yt.ctypes.data], [B] + dims + [filled, 0])
    ours_decode = time.perf_counter() - t

    blk = NumpyBlock(w, H, Hkv, hd, T)
    t = time.perf_counter()
    ref0 = blk(x0, 0)
    np_prefill = time.perf_counter() - t
    t = time.perf_counter()
    for s in range(steps):
        blk(np.ascontiguousarray(x[:, L + s:L + s + 1]), L + s)
    np_decode = time.perf_counter() - t
    gap = np.abs(y0 - ref0).max() / np.abs(ref0).max()
    print(f"prefill: deruzo {B * L / ours_prefill:,.0f} tok/s ({ours_prefill:.2f} s), numpy float32 "
          f"{B * L / np_prefill:,.0f} tok/s ({np_prefill:.2f} s); ratio {ours_prefill / np_prefill:.2f}x; "
          f"gap to numpy {gap:.1e}")
    print(f"decode:  deruzo {B * steps / ours_decode:,.0f} tok/s ({ours_decode:.2f} s), numpy float32 "
          f"{B * steps / np_decode:,.0f} tok/s ({np_decode:.2f} s); ratio {ours_decode / np_decode:.2f}x")
    print(f"load average after {os.getloadavg()}")


if __name__ == "__main__":
    main()
