"""deruzo_nets: one transformer block run over a prompt, then continued one position at a
time with the KV cache held in caller buffers; the decoded outputs match a single forward
over every position."""
import numpy as np

import deruzo_nets as dn


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(11)
    d, heads, kv, hd, inter, B, prompt, steps = 64, 4, 2, 16, 128, 2, 12, 6
    total = prompt + steps
    r = lambda *s: (0.1 * rng.standard_normal(s)).astype(np.float32)
    weights = [1 + r(d), 1 + r(d), r(heads * hd, d), r(kv * hd, d), r(kv * hd, d), r(d, heads * hd), r(inter, d),
               r(inter, d), r(d, inter)]
    x = rng.standard_normal((B, total, d)).astype(np.float32)
    shape = [d, heads, kv, hd, inter, total]

    def caches():
        return np.zeros((B, kv, total, hd), np.float32), np.zeros((B, kv, total, hd), np.float32)

    k_all, v_all = caches()
    y_all = np.zeros((B, total, d), np.float32)
    dn.transformer_forward([addr(x)] + [addr(w) for w in weights] + [addr(k_all), addr(v_all), addr(y_all)],
                           [B, total] + shape + [0, 0])
    k, v = caches()
    head = np.ascontiguousarray(x[:, :prompt])
    y = np.zeros((B, prompt, d), np.float32)
    n = dn.transformer_forward([addr(head)] + [addr(w) for w in weights] + [addr(k), addr(v), addr(y)],
                               [B, prompt] + shape + [0, 0])
    worst = float(np.abs(y - y_all[:, :prompt]).max())
    for t in range(prompt, total):
        xt = np.ascontiguousarray(x[:, t])
        yt = np.zeros((B, d), np.float32)
        n = dn.transformer_decode_step([addr(xt)] + [addr(w) for w in weights] + [addr(k), addr(v), addr(yt)],
                                       [B] + shape + [n, 0])
        worst = max(worst, float(np.abs(yt - y_all[:, t]).max()))
    print(f"deruzo_nets: transformer block d_model {d}, {heads} heads ({kv} KV), prompt {prompt} + {steps} decode "
          f"steps, {n} cached positions")
    print(f"  largest |decode - one forward| over all outputs: {worst:.2e} (outputs of size ~{np.abs(y_all).mean():.2f})")
    print(f"  caches equal bit for bit: {k.tobytes() == k_all.tobytes() and v.tobytes() == v_all.tobytes()}")
