"""deruzo_attention: one float32 decoder block (RMSNorm, rotary grouped-query attention over a
KV cache held in caller buffers, SwiGLU). A prefill, then decode steps token by token, on random
weights; the outputs are checked against a float64 numpy block, and the decode rate is shown."""
import time

import numpy as np

import deruzo_attention as ta

B, L0, STEPS, D, H, HKV, HD, INTER, MAX_TOKENS = 2, 48, 16, 64, 4, 2, 16, 128, 128


def _rms(x, w):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-6) * w


def _rope(x, n):
    inv = 1.0 / 10000.0 ** (np.arange(0, HD, 2) / HD)
    ang = np.arange(n)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :HD // 2], x[..., HD // 2:]
    return np.concatenate([a * c - b * s, b * c + a * s], -1)


def numpy_block(w, x):
    """The same block in float64 over a whole sequence (causal attention)."""
    n = x.shape[1]
    h1 = _rms(x, w["ln1"])
    q = _rope((h1 @ w["q"].T).reshape(B, n, H, HD), n)
    k = _rope((h1 @ w["k"].T).reshape(B, n, HKV, HD), n)
    v = (h1 @ w["v"].T).reshape(B, n, HKV, HD)
    ctx = np.zeros((B, n, H, HD))
    mask = np.tril(np.ones((n, n), bool))
    for b in range(B):
        for h in range(H):
            s = np.where(mask, q[b, :, h] @ k[b, :, h // (H // HKV)].T / np.sqrt(HD), -np.inf)
            p = np.exp(s - s.max(-1, keepdims=True))
            ctx[b, :, h] = (p / p.sum(-1, keepdims=True)) @ v[b, :, h // (H // HKV)]
    r1 = x + ctx.reshape(B, n, D) @ w["o"].T
    h2 = _rms(r1, w["ln2"])
    g = h2 @ w["gate"].T
    return r1 + (g / (1 + np.exp(-g)) * (h2 @ w["up"].T)) @ w["down"].T


def main():
    rng = np.random.default_rng(0)
    shapes = {"ln1": (D,), "ln2": (D,), "q": (H * HD, D), "k": (HKV * HD, D), "v": (HKV * HD, D), "o": (D, H * HD),
              "gate": (INTER, D), "up": (INTER, D), "down": (D, INTER)}
    w = {n: (1.0 + 0.1 * rng.standard_normal(s) if len(s) == 1 else rng.standard_normal(s) / np.sqrt(s[1]))
         .astype(np.float32) for n, s in shapes.items()}
    weights = [w[n].ctypes.data for n in shapes]
    x = rng.standard_normal((B, L0 + STEPS, D)).astype(np.float32)
    k_cache = np.zeros(B * HKV * MAX_TOKENS * HD, np.float32)
    v_cache = np.zeros_like(k_cache)
    dims = [D, H, HKV, HD, INTER, MAX_TOKENS]

    prefill = np.zeros((B, L0, D), np.float32)
    x0 = np.ascontiguousarray(x[:, :L0])
    filled = ta.transformer_forward([x0.ctypes.data] + weights + [k_cache.ctypes.data, v_cache.ctypes.data,
                                                                   prefill.ctypes.data],
                                    [B, L0] + dims + [0, 0])
    outs = [prefill]
    t0 = time.perf_counter()
    for t in range(L0, L0 + STEPS):
        xt = np.ascontiguousarray(x[:, t:t + 1])
        yt = np.zeros((B, 1, D), np.float32)
        filled = ta.transformer_decode_step([xt.ctypes.data] + weights + [k_cache.ctypes.data, v_cache.ctypes.data,
                                                                          yt.ctypes.data],
                                            [B] + dims + [filled, 0])
        outs.append(yt)
    seconds = time.perf_counter() - t0
    got = np.concatenate(outs, axis=1)
    ref = numpy_block({n: a.astype(np.float64) for n, a in w.items()}, x.astype(np.float64))
    gap = np.abs(got - ref).max() / np.abs(ref).max()
    print(f"deruzo_attention: prefill of {L0} tokens, then {STEPS} decode steps (B={B}, d_model={D}, {H} heads, "
          f"{HKV} KV heads); cache now holds {filled} positions")
    print(f"  largest gap to a float64 numpy block, relative to the output scale: {gap:.1e} (below 1e-4: "
          f"{gap < 1e-4})")
    print(f"  decode: {B * STEPS / seconds:,.0f} tokens per second")


if __name__ == "__main__":
    main()
