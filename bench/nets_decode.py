"""deruzo_nets decode throughput: a transformer block prefill, then decode steps with the KV
cache in caller buffers, beside a numpy float32 block with resident weights and cache.

    PYTHONPATH=build/python python3 bench/nets_decode.py [--full]

The default shapes are reduced; --full runs d_model 2048, 16 heads (4 KV), head_dim 128,
intermediate 5632, max_tokens 4096, prefill 1024 and 256 decode steps."""
import sys
import time

import numpy as np

import deruzo_nets as dn


def addr(a):
    return a.ctypes.data


def np_decode(w, x, kc, vc, n, H, HKV, HD):
    """One float32 decode step of the same block for B rows; kc/vc hold n positions."""
    def rms(v, g):
        return (g * v / np.sqrt((v * v).mean(-1, keepdims=True) + np.float32(1e-6))).astype(np.float32)
    h = rms(x, w[0])
    q, k, v = h @ w[2].T, h @ w[3].T, h @ w[4].T
    half = HD // 2
    inv = (10000.0 ** (-np.arange(half) * 2.0 / HD)).astype(np.float32)
    c, s = np.cos(n * inv), np.sin(n * inv)

    def rope(t):
        a, b = t[..., :half], t[..., half:]
        return np.concatenate([a * c - b * s, b * c + a * s], -1)
    B = x.shape[0]
    q, k = rope(q.reshape(B, H, HD)), rope(k.reshape(B, HKV, HD))
    kc[:, :, n], vc[:, :, n] = k, v.reshape(B, HKV, HD)
    g = H // HKV
    sc = np.einsum("bkgd,bktd->bkgt", q.reshape(B, HKV, g, HD), kc[:, :, :n + 1]) / np.float32(np.sqrt(HD))
    p = np.exp(sc - sc.max(-1, keepdims=True))
    ctx = np.einsum("bkgt,bktd->bkgd", p / p.sum(-1, keepdims=True), vc[:, :, :n + 1]).reshape(B, H * HD)
    r1 = x + ctx @ w[5].T
    h2 = rms(r1, w[1])
    gate, up = h2 @ w[6].T, h2 @ w[7].T
    return r1 + (gate / (1 + np.exp(-gate)) * up) @ w[8].T


def main():
    full = "--full" in sys.argv
    d, H, HKV, HD, I, MAX, P, S = (2048, 16, 4, 128, 5632, 4096, 1024, 256) if full else \
        (512, 8, 2, 64, 1408, 512, 128, 16)
    B = 1
    rng = np.random.default_rng(0)
    r = lambda *s: (0.02 * rng.standard_normal(s)).astype(np.float32)
    w = [1 + r(d), 1 + r(d), r(H * HD, d), r(HKV * HD, d), r(HKV * HD, d), r(d, H * HD), r(I, d), r(I, d), r(d, I)]
    x = rng.standard_normal((B, P + S, d)).astype(np.float32)
    k, v = np.zeros((B, HKV, MAX, HD), np.float32), np.zeros((B, HKV, MAX, HD), np.float32)
    y = np.zeros((B, P, d), np.float32)
    shape = [d, H, HKV, HD, I, MAX]
    t0 = time.perf_counter()
    n = dn.transformer_forward([addr(np.ascontiguousarray(x[:, :P]))] + [addr(a) for a in w] +
                               [addr(k), addr(v), addr(y)], [B, P] + shape + [0, 0])
    t_prefill = time.perf_counter() - t0
    t0 = time.perf_counter()
    for t in range(P, P + S):
        xt, yt = np.ascontiguousarray(x[:, t]), np.zeros((B, d), np.float32)
        n = dn.transformer_decode_step([addr(xt)] + [addr(a) for a in w] + [addr(k), addr(v), addr(yt)],
                                       [B] + shape + [n, 0])
    t_ours = (time.perf_counter() - t0) / S
    kc, vc = np.zeros((B, HKV, MAX, HD), np.float32), np.zeros((B, HKV, MAX, HD), np.float32)
    kc[:, :, :P] = k.reshape(-1)[:B * HKV * (P + S) * HD].reshape(B, HKV, P + S, HD)[:, :, :P]
    vc[:, :, :P] = v.reshape(-1)[:B * HKV * (P + S) * HD].reshape(B, HKV, P + S, HD)[:, :, :P]
    t0 = time.perf_counter()
    for t in range(P, P + S):
        np_decode(w, x[:, t], kc, vc, t, H, HKV, HD)
    t_np = (time.perf_counter() - t0) / S
    print(f"transformer d_model {d}, heads {H}/{HKV}, head_dim {HD}, intermediate {I}, max_tokens {MAX}: "
          f"prefill {P} in {t_prefill:.3f} s; decode step {t_ours * 1e3:.2f} ms, numpy {t_np * 1e3:.2f} ms, "
          f"ratio {t_ours / t_np:.2f}")


if __name__ == "__main__":
    main()
