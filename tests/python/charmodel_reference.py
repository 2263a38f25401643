"""Helpers for the deruzo_charmodel tests: a byte LM in the registry layout (float32 flat
buffer), the address lists of the four model calls, and a float64 numpy forward and loss
built on the decoder block of attention_reference."""
import struct
from types import SimpleNamespace

import numpy as np

from attention_reference import reference_block

BLOCK = ["input_layernorm.weight", "q_proj.weight", "k_proj.weight", "v_proj.weight", "o_proj.weight",
         "post_attention_layernorm.weight", "gate_proj.weight", "up_proj.weight", "down_proj.weight"]


def bits_to_f32(b):
    assert 0 <= b < 2 ** 32
    return struct.unpack("<f", struct.pack("<I", b))[0]


class Model:
    """Shape, registry layout and one random float32 parameter buffer."""

    def __init__(self, B=2, L=8, d=16, H=2, KV=1, hd=8, ff=32, layers=1, vocab=16, chunked=None, seed=0):
        self.B, self.L, self.d, self.H, self.KV, self.hd, self.ff = B, L, d, H, KV, hd, ff
        self.layers, self.vocab, self.chunked = layers, vocab, chunked
        self.shape = [B, L, d, H, KV, hd, ff, layers, vocab] + ([] if chunked is None else [int(chunked)])
        shapes = [("embedding", (vocab, d))]
        for l in range(layers):
            shapes += [(f"{l}.{n}", s) for n, s in zip(BLOCK, [
                (d,), (H * hd, d), (KV * hd, d), (KV * hd, d), (d, H * hd), (d,), (ff, d), (ff, d), (d, ff)])]
        shapes.append(("lm_head", (vocab, d)))
        self.shapes = shapes
        self.offsets = np.cumsum([0] + [int(np.prod(s)) for _, s in shapes])
        self.n_total = int(self.offsets[-1])
        rng = np.random.default_rng(seed)
        parts = []
        for name, s in shapes:
            if name.endswith("layernorm.weight"):
                a = 1.0 + 0.1 * rng.standard_normal(s)
            elif name == "embedding":
                a = rng.standard_normal(s)
            else:
                a = rng.standard_normal(s) / np.sqrt(s[-1])
            parts.append(a.ravel())
        self.params = np.ascontiguousarray(np.concatenate(parts), dtype=np.float32)

    def tensors(self, flat):
        return {name: flat[self.offsets[i]:self.offsets[i + 1]].reshape(s) for i, (name, s) in enumerate(self.shapes)}

    def ids(self, seed, B=None, L=None, extra=0):
        rng = np.random.default_rng(seed)
        return rng.integers(0, self.vocab, (B or self.B, (L or self.L) + extra)).astype(np.int32)

    # ---- float64 reference ------------------------------------------------------------------
    def hidden64(self, flat, ids):
        t = self.tensors(np.asarray(flat, dtype=np.float64))
        x = t["embedding"][ids]
        for l in range(self.layers):
            blk = SimpleNamespace(opts={}, H=self.H, Hkv=self.KV, hd=self.hd,
                                  w={n: t[f"{l}.{n}"] for n in BLOCK})
            x = reference_block(blk, x, 0)
        return x

    def logits64(self, flat, ids):
        return self.hidden64(flat, ids) @ self.tensors(np.asarray(flat, dtype=np.float64))["lm_head"].T

    def loss64(self, flat, ids):
        """Mean next-byte cross-entropy over the targets that are not -100; ids: B × (L + 1)."""
        z = self.logits64(flat, ids[:, :-1]).reshape(-1, self.vocab)
        t = ids[:, 1:].ravel()
        keep = t != -100
        m = z.max(-1, keepdims=True)
        lse = (np.log(np.exp(z - m).sum(-1, keepdims=True)) + m)[:, 0]
        nll = lse[keep] - z[keep, t[keep]]
        return nll.mean()

    # ---- calls -----------------------------------------------------------------------------
    def logits(self, mod, params, ids, threaded=0, threads=1, shape=None):
        out = np.full(ids.size * self.vocab, 7.5, np.float32)
        n = mod.byte_lm_host_logits([params.ctypes.data, ids.ctypes.data, out.ctypes.data], list(ids.shape),
                                    shape or self.shape, threaded, threads)
        assert n == out.size
        return out.reshape(ids.shape[0], ids.shape[1], self.vocab)

    def next(self, mod, params, ids, threads=1):
        out = np.full(ids.shape[0], -7, np.int32)
        assert mod.byte_lm_host_next([params.ctypes.data, ids.ctypes.data, out.ctypes.data], list(ids.shape),
                                     self.shape, threads) == ids.shape[0]
        return out

    def loss(self, mod, params, ids, threaded=0, threads=1, shape=None):
        return bits_to_f32(mod.byte_lm_host_loss([params.ctypes.data, ids.ctypes.data], shape or self.shape,
                                                 threaded, threads))

    def step_buffers(self, sentinel=7.5):
        return [np.full(self.n_total, sentinel, np.float32) for _ in range(4)]

    def train_step(self, mod, params, m, v, ids, outs, scalars=(1e-2, 0.9, 0.999, 1e-8, 0.01), completed=0):
        addrs = [params.ctypes.data, m.ctypes.data, v.ctypes.data, ids.ctypes.data] + [o.ctypes.data for o in outs]
        return bits_to_f32(mod.byte_lm_host_train_step(addrs, self.shape, list(scalars), completed))
