"""Throughput of deruzo_charmodel beside a numpy float32 model of the same shape in the same
run: threaded logits, the threaded loss and one AdamW training step at batch 16, length 256;
next-byte prediction of one sequence of 2048 positions (the token split) on the model
configured for 2048 positions. numpy runs the same decoder (embedding, pre-norm blocks of
RMSNorm, rotary grouped-query causal attention and SwiGLU, separate head): a forward for the
logits, loss and next byte, a forward plus backward for the step. Prints seconds, the ratios
the targets name and the load average.

    PYTHONPATH=build/python /usr/bin/python3 bench/byte_lm.py [--small]

Default shape: layers 6, d_model 384, heads 6, kv 2, head_dim 64, ffn 1536, vocab 256.
"""
import argparse
import os
import struct
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_charmodel as cm

sys.path.insert(0, os.path.dirname(__file__))
from attention_backward import NAMES, NumpyBlock  # noqa: E402

# The registry order of one block's tensors, by the names of the numpy block.
BLOCK = ("ln1", "q", "k", "v", "o", "ln2", "gate", "up", "down")


def registry(rng, layers, d, H, K, hd, ff, vocab):
    """The flat float32 parameter buffer and per-tensor views of it."""
    shapes = [("emb", (vocab, d))]
    for l in range(layers):
        shapes += [((l, n), s) for n, s in zip(BLOCK, [(d,), (H * hd, d), (K * hd, d), (K * hd, d), (d, H * hd), (d,),
                                                        (ff, d), (ff, d), (d, ff)])]
    shapes.append(("head", (vocab, d)))
    flat = np.empty(sum(int(np.prod(s)) for _, s in shapes), np.float32)
    views, at = {}, 0
    for name, s in shapes:
        n = int(np.prod(s))
        v = flat[at:at + n].reshape(s)
        v[...] = (1.0 + 0.1 * rng.standard_normal(s)) if len(s) == 1 else rng.standard_normal(s) / np.sqrt(s[1])
        views[name] = v
        at += n
    return flat, views


class NumpyModel:
    def __init__(self, views, layers, H, K, hd, L):
        self.views, self.layers = views, layers
        self.blocks = [NumpyBlock({n: views[(l, n)] for n in NAMES}, H, K, hd, L) for l in range(layers)]

    def forward(self, ids, last_only=False):
        x = self.views["emb"][ids]
        caches = []
        for blk in self.blocks:
            x, c = blk.forward(x)
            caches.append(c)
        h = x[:, -1:] if last_only else x
        return h @ self.views["head"].T, x, caches

    def loss_and_grad(self, ids, targets):
        z, x, caches = self.forward(ids)
        V = z.shape[-1]
        z = z.reshape(-1, V)
        p = np.exp(z - z.max(-1, keepdims=True))
        p /= p.sum(-1, keepdims=True)
        t = targets.ravel()
        loss = -np.log(p[np.arange(len(t)), t]).mean()
        p[np.arange(len(t)), t] -= 1
        dz = p / np.float32(len(t))
        B, L, d = x.shape
        g_head = dz.T @ x.reshape(-1, d)
        dx = (dz @ self.views["head"]).reshape(B, L, d)
        for blk, c in zip(reversed(self.blocks), reversed(caches)):
            dx, _ = blk.backward(dx, c)
        g_emb = np.zeros_like(self.views["emb"])
        np.add.at(g_emb, ids.ravel(), dx.reshape(-1, d))
        return loss, g_head, g_emb


def timed(f, reps=1):
    best = float("inf")
    for _ in range(reps):
        t = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    a = ap.parse_args()
    layers, d, H, K, hd, ff, vocab = 6, 384, 6, 2, 64, 1536, 256
    B, L, L_next = (4, 64, 512) if a.small else (16, 256, 2048)
    rng = np.random.default_rng(0)
    print(f"load average {os.getloadavg()}; layers={layers} d_model={d} heads={H}/{K} head_dim={hd} ffn={ff} "
          f"vocab={vocab}; batch {B}, length {L}; next byte at length {L_next}")
    shape = [B, L, d, H, K, hd, ff, layers, vocab]
    flat, views = registry(rng, layers, d, H, K, hd, ff, vocab)
    tokens = rng.integers(0, vocab, (B, L + 1)).astype(np.int32)
    ids = np.ascontiguousarray(tokens[:, :-1])
    logits = np.zeros((B, L, vocab), np.float32)
    model = NumpyModel(views, layers, H, K, hd, L)

    t_np_fwd, (z_np, _, _) = timed(lambda: model.forward(ids), 2)
    t_logits, _ = timed(lambda: cm.byte_lm_host_logits([flat.ctypes.data, ids.ctypes.data, logits.ctypes.data],
                                                       [B, L], shape, 1, 0), 2)
    gap = np.abs(logits - z_np).max() / np.abs(z_np).max()
    print(f"numpy float32 forward {t_np_fwd:.3f} s; threaded logits {t_logits:.3f} s: "
          f"{t_np_fwd / t_logits:.2f}x numpy (target >= 2x); gap {gap:.1e}")

    t_loss, bits = timed(lambda: cm.byte_lm_host_loss([flat.ctypes.data, tokens.ctypes.data], shape, 1, 0), 2)
    print(f"threaded loss {t_loss:.3f} s ({struct.unpack('<f', struct.pack('<I', bits))[0]:.4f}): "
          f"{t_np_fwd / t_loss:.2f}x numpy forward")

    t_np_step, _ = timed(lambda: model.loss_and_grad(ids, tokens[:, 1:]))
    m1, v1 = np.zeros_like(flat), np.zeros_like(flat)
    outs = [np.zeros_like(flat) for _ in range(4)]
    addrs = [flat.ctypes.data, m1.ctypes.data, v1.ctypes.data, tokens.ctypes.data] + [o.ctypes.data for o in outs]
    t_step, _ = timed(lambda: cm.byte_lm_host_train_step(addrs, shape, [1e-3, 0.9, 0.999, 1e-8, 0.01], 0))
    print(f"numpy float32 forward + backward {t_np_step:.3f} s; training step {t_step:.3f} s: "
          f"{t_step / t_np_step:.2f}x numpy time (target <= 3x)")

    shape_next = [1, L_next, d, H, K, hd, ff, layers, vocab]
    seq = rng.integers(0, vocab, (1, L_next)).astype(np.int32)
    nxt = np.zeros(1, np.int32)
    model_next = NumpyModel(views, layers, H, K, hd, L_next)
    t_np_next, (z_last, _, _) = timed(lambda: model_next.forward(seq, last_only=True))
    t_next, _ = timed(lambda: cm.byte_lm_host_next([flat.ctypes.data, seq.ctypes.data, nxt.ctypes.data], [1, L_next],
                                                   shape_next, 0), 2)
    print(f"next byte at length {L_next}: numpy forward {t_np_next:.3f} s, ours {t_next:.3f} s: "
          f"{t_np_next / t_next:.2f}x numpy (argmax {int(z_last[0, -1].argmax())} vs {int(nxt[0])})")
    print(f"load average after {os.getloadavg()}")


if __name__ == "__main__":
    main()
