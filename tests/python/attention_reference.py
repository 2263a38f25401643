"""Helpers for the deruzo_attention tests: weight sets, the address and parameter lists of
the forward calls, and a float64 numpy decoder block to compare against."""
import numpy as np

DEFAULT_OPTS = dict(rope_theta=10000.0, rope_scaling=0, rope_factor=1.0, rope_low_freq_factor=1.0,
                    rope_high_freq_factor=4.0, original_max_position_embeddings=8192, rope_dim=0,
                    max_positions=8192, qkv_bias=False, o_bias=False, norm_kind=0, norm_eps=1e-6,
                    norm_bias=False, mlp_kind=0, mlp_bias=False, qk_norm=False, attn_softcap=0.0)
_FLOATS = ("rope_theta", "rope_factor", "rope_low_freq_factor", "rope_high_freq_factor", "norm_eps",
           "attn_softcap")
_ORDER = list(DEFAULT_OPTS)

# Weight slots 1-9 and 13-23 of the 24-slot list, by tensor name.
REQUIRED = ["input_layernorm.weight", "post_attention_layernorm.weight", "q_proj.weight", "k_proj.weight",
            "v_proj.weight", "o_proj.weight", "gate_proj.weight", "up_proj.weight", "down_proj.weight"]
OPTIONAL = ["q_proj.bias", "k_proj.bias", "v_proj.bias", "o_proj.bias", "input_layernorm.bias",
            "post_attention_layernorm.bias", "up_proj.bias", "down_proj.bias", "gate_proj.bias",
            "q_norm.weight", "k_norm.weight"]


def f32_bits(v):
    return int(np.array([v], dtype=np.float32).view(np.uint32)[0])


def tail(opts):
    full = dict(DEFAULT_OPTS, **opts)
    return [f32_bits(full[k]) if k in _FLOATS else int(full[k]) for k in _ORDER]


def gated(kind):
    return kind in (0, 3, 4)


def tensor_shapes(d, H, Hkv, hd, inter, opts):
    o = dict(DEFAULT_OPTS, **opts)
    shapes = {
        "input_layernorm.weight": (d,), "post_attention_layernorm.weight": (d,),
        "q_proj.weight": (H * hd, d), "k_proj.weight": (Hkv * hd, d), "v_proj.weight": (Hkv * hd, d),
        "o_proj.weight": (d, H * hd), "up_proj.weight": (inter, d), "down_proj.weight": (d, inter),
    }
    if gated(o["mlp_kind"]):
        shapes["gate_proj.weight"] = (inter, d)
    if o["qkv_bias"]:
        shapes.update({"q_proj.bias": (H * hd,), "k_proj.bias": (Hkv * hd,), "v_proj.bias": (Hkv * hd,)})
    if o["o_bias"]:
        shapes["o_proj.bias"] = (d,)
    if o["norm_bias"]:
        shapes.update({"input_layernorm.bias": (d,), "post_attention_layernorm.bias": (d,)})
    if o["mlp_bias"]:
        shapes.update({"up_proj.bias": (inter,), "down_proj.bias": (d,)})
        if gated(o["mlp_kind"]):
            shapes["gate_proj.bias"] = (inter,)
    if o["qk_norm"]:
        shapes.update({"q_norm.weight": (hd,), "k_norm.weight": (hd,)})
    return shapes


def make_weights(rng, d, H, Hkv, hd, inter, opts=None):
    opts = opts or {}
    out = {}
    for name, shape in tensor_shapes(d, H, Hkv, hd, inter, opts).items():
        if name.endswith("norm.weight") or name.endswith("layernorm.weight"):
            a = 1.0 + 0.1 * rng.standard_normal(shape)
        elif name.endswith(".bias"):
            a = 0.1 * rng.standard_normal(shape)
        else:
            a = rng.standard_normal(shape) / np.sqrt(shape[-1])
        out[name] = np.ascontiguousarray(a, dtype=np.float32)
    return out


class Block:
    """One block's sizes, options and weights, with the buffers of its calls kept alive."""

    def __init__(self, d=16, H=4, Hkv=2, hd=4, inter=24, opts=None, seed=0, weights=None):
        self.d, self.H, self.Hkv, self.hd, self.inter = d, H, Hkv, hd, inter
        self.opts = dict(opts or {})
        rng = np.random.default_rng(seed)
        self.w = weights if weights is not None else make_weights(rng, d, H, Hkv, hd, inter, self.opts)

    def weight_addrs(self):
        req = [self.w[n].ctypes.data if n in self.w else 0 for n in REQUIRED]
        opt = [self.w[n].ctypes.data if n in self.w else 0 for n in OPTIONAL]
        return req, opt

    def sizes(self):
        return [self.d, self.H, self.Hkv, self.hd, self.inter]

    def forward(self, mod, x, kc, vc, out, max_tokens, cached, window, with_tail=True):
        req, opt = self.weight_addrs()
        B, L = x.shape[0], x.shape[1]
        addrs = [x.ctypes.data] + req + [kc.ctypes.data, vc.ctypes.data, out.ctypes.data] + opt
        params = [B, L] + self.sizes() + [max_tokens, cached, window]
        if with_tail:
            params += tail(self.opts)
        else:
            addrs = addrs[:13]
        return mod.transformer_forward(addrs, params)

    def decode(self, mod, x, kc, vc, out, max_tokens, cached, window):
        req, opt = self.weight_addrs()
        addrs = [x.ctypes.data] + req + [kc.ctypes.data, vc.ctypes.data, out.ctypes.data] + opt
        params = [x.shape[0]] + self.sizes() + [max_tokens, cached, window] + tail(self.opts)
        return mod.transformer_decode_step(addrs, params)

    def fresh(self, mod, x, out, window):
        req, opt = self.weight_addrs()
        B, L = x.shape[0], x.shape[1]
        addrs = [x.ctypes.data] + req + [out.ctypes.data] + opt
        params = [B, L] + self.sizes() + [window] + tail(self.opts)
        return mod.transformer_forward_fresh(addrs, params)

    def cache_buffers(self, B, slots, fill=0.0):
        n = B * self.Hkv * slots * self.hd
        return np.full(n, fill, np.float32), np.full(n, fill, np.float32)


# ---- float64 reference ----------------------------------------------------------------------

def _norm(x, w, b, kind, eps):
    if kind == 1:
        mu = x.mean(-1, keepdims=True)
        y = (x - mu) / np.sqrt(((x - mu) ** 2).mean(-1, keepdims=True) + eps) * w
        return y + b if b is not None else y
    y = x / np.sqrt((x * x).mean(-1, keepdims=True) + eps)
    return y * (1.0 + w) if kind == 2 else y * w


def inv_freq(hd, o):
    rd = o["rope_dim"] or hd
    inv = 1.0 / (o["rope_theta"] ** (np.arange(0, rd, 2, dtype=np.float64) / rd))
    if o["rope_scaling"] == 1:
        inv = inv / o["rope_factor"]
    elif o["rope_scaling"] == 2:
        f, lo, hi, orig = (o["rope_factor"], o["rope_low_freq_factor"], o["rope_high_freq_factor"],
                           o["original_max_position_embeddings"])
        wl = 2 * np.pi / inv
        s = (orig / wl - lo) / (hi - lo)
        blend = (1 - s) * inv / f + s * inv
        inv = np.where(wl > orig / lo, inv / f, np.where(wl < orig / hi, inv, blend))
    return inv, rd


def _rope(x, pos, inv, rd):
    half = rd // 2
    ang = pos[:, None] * inv[None, :]                   # [L, half]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:rd]
    out = x.copy()
    out[..., :half] = a * c - b * s
    out[..., half:rd] = b * c + a * s
    return out


def _gelu(x, tanh_form):
    if tanh_form:
        return 0.5 * x * (1 + np.tanh(0.7978845608 * (x + 0.044715 * x ** 3)))
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / np.sqrt(2.0)))


def reference_block(block, x, window):
    """Float64 forward of a prefill at positions 0 .. L-1: x [B, L, d] -> [B, L, d]."""
    o = dict(DEFAULT_OPTS, **block.opts)
    w = {k: v.astype(np.float64) for k, v in block.w.items()}
    B, L, d = x.shape
    H, Hkv, hd = block.H, block.Hkv, block.hd
    eps = float(np.float32(o["norm_eps"]))
    x = x.astype(np.float64)
    h1 = _norm(x, w["input_layernorm.weight"], w.get("input_layernorm.bias"), o["norm_kind"], eps)
    q = h1 @ w["q_proj.weight"].T
    k = h1 @ w["k_proj.weight"].T
    v = h1 @ w["v_proj.weight"].T
    if o["qkv_bias"]:
        q, k, v = q + w["q_proj.bias"], k + w["k_proj.bias"], v + w["v_proj.bias"]
    q = q.reshape(B, L, H, hd)
    k = k.reshape(B, L, Hkv, hd)
    v = v.reshape(B, L, Hkv, hd)
    if o["qk_norm"]:
        kind = 2 if o["norm_kind"] == 2 else 0
        q = _norm(q, w["q_norm.weight"], None, kind, eps)
        k = _norm(k, w["k_norm.weight"], None, kind, eps)
    inv, rd = inv_freq(hd, o)
    pos = np.arange(L, dtype=np.float64)
    q = np.stack([_rope(q[b], pos, inv, rd) for b in range(B)])
    k = np.stack([_rope(k[b], pos, inv, rd) for b in range(B)])
    scale = 1.0 / np.sqrt(hd)
    group = H // Hkv
    ctx = np.zeros((B, L, H, hd))
    i = np.arange(L)[:, None]
    j = np.arange(L)[None, :]
    allowed = j <= i
    if window >= 1:
        allowed &= j > i - window
    for b in range(B):
        for h in range(H):
            s = q[b, :, h] @ k[b, :, h // group].T * scale
            if o["attn_softcap"]:
                c = o["attn_softcap"]
                s = c * np.tanh(s / c)
            s = np.where(allowed, s, -np.inf)
            p = np.exp(s - s.max(-1, keepdims=True))
            p /= p.sum(-1, keepdims=True)
            ctx[b, :, h] = p @ v[b, :, h // group]
    o_out = ctx.reshape(B, L, H * hd) @ w["o_proj.weight"].T
    if o["o_bias"]:
        o_out = o_out + w["o_proj.bias"]
    r1 = x + o_out
    h2 = _norm(r1, w["post_attention_layernorm.weight"], w.get("post_attention_layernorm.bias"), o["norm_kind"], eps)
    up = h2 @ w["up_proj.weight"].T
    if o["mlp_bias"]:
        up = up + w["up_proj.bias"]
    kind = o["mlp_kind"]
    if gated(kind):
        g = h2 @ w["gate_proj.weight"].T
        if o["mlp_bias"]:
            g = g + w["gate_proj.bias"]
        act = g / (1 + np.exp(-g)) if kind == 0 else _gelu(g, kind == 4)
        hidden = act * up
    else:
        hidden = _gelu(up, kind == 2)
    down = hidden @ w["down_proj.weight"].T
    if o["mlp_bias"]:
        down = down + w["down_proj.bias"]
    return r1 + down
