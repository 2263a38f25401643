"""deruzo_charmodel: a small byte-level language model trained on a repeated sentence with
the module's AdamW training step, the parameters and both moments updated in place in one
flat buffer each; then the loss of the trained model on the threaded path and a few bytes
predicted greedily, one next-byte call per byte."""
import struct

import numpy as np

import deruzo_charmodel as cm


def addr(a):
    return a.ctypes.data


def f32(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def main():
    text = b"the quick brown fox jumps over the lazy dog. " * 8
    B, L, d, H, KV, hd, ff, layers, vocab = 4, 32, 32, 4, 2, 8, 64, 2, 256
    shape = [B, L, d, H, KV, hd, ff, layers, vocab]
    # The registry: embedding, nine tensors per block, LM head, back to back.
    sizes = [vocab * d] + [d, d * d, KV * hd * d, KV * hd * d, d * d, d, d * ff, d * ff, d * ff] * layers + [vocab * d]
    rng = np.random.default_rng(1)
    params = np.concatenate([
        1.0 + 0.05 * rng.standard_normal(n) if n == d else rng.standard_normal(n) * (1.0 if i == 0 else 0.1)
        for i, n in enumerate(sizes)]).astype(np.float32)
    m, v, grad = (np.zeros_like(params) for _ in range(3))
    print(f"deruzo_charmodel: {cm.byte_lm_host_profile(shape)}, {params.size} parameters")
    starts = [0, 9, 20, 31]
    ids = np.array([list(text[s:s + L + 1]) for s in starts], np.int32)
    step = [addr(params), addr(m), addr(v), addr(ids), addr(grad), addr(params), addr(m), addr(v)]
    for t in range(40):
        loss = f32(cm.byte_lm_host_train_step(step, shape, [3e-3, 0.9, 0.999, 1e-8, 0.0], t))
        if t % 8 == 0 or t == 39:
            print(f"  step {t + 1:2d}: loss {loss:.4f}")
    after = f32(cm.byte_lm_host_loss([addr(params), addr(ids)], shape, 1, 0))
    print(f"  trained model, threaded loss over all cores: {after:.4f}")
    window = list(b"the quick ")
    nxt = np.zeros(1, np.int32)
    for _ in range(30):
        ctx = np.array([window[-L:]], np.int32)
        cm.byte_lm_host_next([addr(params), addr(ctx), addr(nxt)], list(ctx.shape), shape, 0)
        window.append(int(nxt[0]))
    print("  greedy continuation of 'the quick ':", repr(bytes(window).decode("latin-1")))
