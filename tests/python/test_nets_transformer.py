"""deruzo_nets: transformer block forward, decode with caller-held KV caches, fresh and int15 forms."""
import math

import numpy as np
import pytest

import deruzo_nets as dn
from testutil import worker_counts  # noqa: F401 (fixture)

D, H, HKV, HD, F = 16, 4, 2, 4, 24
NAMES13 = ["q_proj.bias", "k_proj.bias", "v_proj.bias", "o_proj.bias", "input_layernorm.bias",
           "post_attention_layernorm.bias", "up_proj.bias", "down_proj.bias", "gate_proj.bias", "q_norm.weight",
           "k_norm.weight"]


def a(x):
    return x.ctypes.data


def bits(v):
    return int(np.float32(v).view(np.uint32))


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    return str(e.value)


def weights(seed=0, opts=None):
    opts = opts or {}
    rng = np.random.default_rng(seed)
    r = lambda *s: (rng.standard_normal(s) * 0.3).astype(np.float32)
    w = {"in_ln": 1 + r(D), "post_ln": 1 + r(D), "q": r(H * HD, D), "k": r(HKV * HD, D), "v": r(HKV * HD, D),
         "o": r(D, H * HD), "gate": r(F, D), "up": r(F, D), "down": r(D, F)}
    if opts.get("mlp", 0) in (1, 2):
        w["gate"] = None
    tail = {}
    if opts.get("qkv_bias"):
        tail.update({"q_proj.bias": r(H * HD), "k_proj.bias": r(HKV * HD), "v_proj.bias": r(HKV * HD)})
    if opts.get("o_bias"):
        tail["o_proj.bias"] = r(D)
    if opts.get("mlp_bias"):
        tail.update({"up_proj.bias": r(F), "down_proj.bias": r(D)})
        if w["gate"] is not None:
            tail["gate_proj.bias"] = r(F)
    if opts.get("qk_norm"):
        tail.update({"q_norm.weight": 1 + r(HD), "k_norm.weight": 1 + r(HD)})
    w["tail"] = tail
    return w


def opt_tail(opts):
    o = opts or {}
    return [bits(10000.0), 0, bits(1.0), bits(1.0), bits(4.0), 8192, 0, 8192, int(bool(o.get("qkv_bias"))),
            int(bool(o.get("o_bias"))), 0, bits(1e-6), 0, o.get("mlp", 0), int(bool(o.get("mlp_bias"))),
            int(bool(o.get("qk_norm"))), 0]


def weight_addrs(w):
    return [a(w["in_ln"]), a(w["post_ln"]), a(w["q"]), a(w["k"]), a(w["v"]), a(w["o"]),
            0 if w["gate"] is None else a(w["gate"]), a(w["up"]), a(w["down"])]


def tail_addrs(w):
    return [a(w["tail"][n]) if n in w["tail"] else 0 for n in NAMES13]


def forward(w, x, K, V, max_tokens, cached, window=0, opts=None, entry="transformer_forward"):
    B, L = x.shape[:2]
    y = np.full((B, L, D), 13, np.float32)
    addrs = [a(x)] + weight_addrs(w) + [a(K), a(V), a(y)]
    params = [B, L, D, H, HKV, HD, F, max_tokens, cached, window]
    if opts is not None or entry == "transformer_forward_int15":
        addrs += tail_addrs(w)
        params += opt_tail(opts)
    n = getattr(dn, entry)(addrs, params)
    return n, y


def decode(w, x, K, V, max_tokens, cached, window=0):
    B = x.shape[0]
    y = np.full((B, D), 13, np.float32)
    n = dn.transformer_decode_step([a(x)] + weight_addrs(w) + [a(K), a(V), a(y)],
                                   [B, D, H, HKV, HD, F, max_tokens, cached, window])
    return n, y


def fresh(w, x, window=0, opts=None):
    B, L = x.shape[:2]
    y = np.full((B, L, D), 13, np.float32)
    addrs = [a(x)] + weight_addrs(w) + [a(y)]
    params = [B, L, D, H, HKV, HD, F, window]
    if opts is not None:
        addrs += tail_addrs(w)
        params += opt_tail(opts)
    n = dn.transformer_forward_fresh(addrs, params)
    return n, y


def caches(B, cap):
    return np.zeros((B, HKV, cap, HD), np.float32), np.zeros((B, HKV, cap, HD), np.float32)


# ---- float64 reference block ------------------------------------------------------------------

def rms(x, w, eps=np.float32(1e-6)):
    return w * x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + np.float64(eps))


def rope(t, pos):
    half = HD // 2
    inv = 10000.0 ** (-np.arange(half) * 2.0 / HD)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = t[..., :half], t[..., half:]
    return np.concatenate([x1 * c - x2 * s, x2 * c + x1 * s], axis=-1)


def ref_block(w, x, window=0, opts=None):
    """All positions of x ([B, T, D]) from position 0, in float64."""
    o = opts or {}
    g = {k: (None if v is None else v.astype(np.float64)) for k, v in w.items() if k != "tail"}
    t = {k: v.astype(np.float64) for k, v in w["tail"].items()}
    x = x.astype(np.float64)
    B, T, _ = x.shape
    pos = np.arange(T, dtype=np.float64)
    out = np.zeros_like(x)
    for b in range(B):
        h = rms(x[b], g["in_ln"])
        q, k, v = h @ g["q"].T, h @ g["k"].T, h @ g["v"].T
        if o.get("qkv_bias"):
            q, k, v = q + t["q_proj.bias"], k + t["k_proj.bias"], v + t["v_proj.bias"]
        q, k, v = q.reshape(T, H, HD), k.reshape(T, HKV, HD), v.reshape(T, HKV, HD)
        if o.get("qk_norm"):
            q, k = rms(q, t["q_norm.weight"]), rms(k, t["k_norm.weight"])
        q, k = rope(q, pos), rope(k, pos)
        ctx = np.zeros((T, H, HD))
        for hh in range(H):
            kv = hh // (H // HKV)
            s = q[:, hh] @ k[:, kv].T / math.sqrt(HD)
            qi, ki = np.arange(T)[:, None], np.arange(T)[None, :]
            mask = (ki > qi) | ((window > 0) & (qi - ki >= window))
            s = np.where(mask, -np.inf, s)
            p = np.exp(s - s.max(axis=1, keepdims=True))
            ctx[:, hh] = (p / p.sum(axis=1, keepdims=True)) @ v[:, kv]
        att = ctx.reshape(T, H * HD) @ g["o"].T
        if o.get("o_bias"):
            att = att + t["o_proj.bias"]
        r1 = x[b] + att
        h2 = rms(r1, g["post_ln"])
        up = h2 @ g["up"].T + (t["up_proj.bias"] if o.get("mlp_bias") else 0)
        if o.get("mlp", 0) == 0:
            gate = h2 @ g["gate"].T + (t["gate_proj.bias"] if o.get("mlp_bias") else 0)
            act = gate / (1 + np.exp(-gate)) * up
        else:
            act = 0.5 * up * (1 + np.vectorize(math.erf)(up / math.sqrt(2)))
        down = act @ g["down"].T + (t["down_proj.bias"] if o.get("mlp_bias") else 0)
        out[b] = r1 + down
    return out


def close_rows(got, want, tol):
    scale = np.abs(want).max(axis=-1, keepdims=True)
    assert (np.abs(got - want) <= tol * scale).all(), np.abs(got - want).max()


def xs(B, T, seed=1):
    return np.random.default_rng(seed).standard_normal((B, T, D)).astype(np.float32)


# ---- results ------------------------------------------------------------------------------

OPTS = [None, {"qkv_bias": 1, "o_bias": 1, "mlp": 1, "mlp_bias": 1, "qk_norm": 1},
        {"qkv_bias": 1, "mlp": 0, "mlp_bias": 1}]


@pytest.mark.parametrize("opts", OPTS)
def test_forward_against_float64_block(opts):
    w, x = weights(3, opts), xs(2, 7)
    K, V = caches(2, 10)
    n, y = forward(w, x, K, V, 10, 0, opts=opts)
    assert n == 7
    close_rows(y, ref_block(w, x, opts=opts), 1e-4)
    n, yf = fresh(w, x, opts=opts)
    assert n == 7
    close_rows(yf, ref_block(w, x, opts=opts), 1e-4)


def test_fresh_equals_forward_on_zeroed_caches_bit_for_bit():
    w, x = weights(4), xs(3, 5)
    K, V = caches(3, 5)
    _, y = forward(w, x, K, V, 5, 0)
    _, yf = fresh(w, x)
    assert y.tobytes() == yf.tobytes()


def test_prefill_then_decode_matches_one_forward_and_packs_caches():
    B, P, T, MAX = 2, 6, 9, 12
    w, x = weights(5), xs(B, T, 7)
    K1, V1 = caches(B, MAX)
    _, y_all = forward(w, x, K1, V1, MAX, 0)
    K, V = caches(B, MAX)
    n, y = forward(w, np.ascontiguousarray(x[:, :P]), K, V, MAX, 0)
    assert n == P
    # Packed: the P positions of each (row, head) back to back, zeros after them.
    flat = K.reshape(-1)
    packed = K1.reshape(-1)[:B * HKV * T * HD].reshape(B, HKV, T, HD)[:, :, :P].reshape(-1)
    assert flat[:packed.size].tobytes() == packed.tobytes() and not flat[packed.size:].any()
    ys = [y]
    for t in range(P, T):
        n, yt = decode(w, np.ascontiguousarray(x[:, t]), K, V, MAX, n)
        assert n == t + 1
        ys.append(yt[:, None])
    close_rows(np.concatenate(ys, axis=1), y_all, 1e-5)
    close_rows(np.concatenate(ys, axis=1), ref_block(w, x), 1e-4)
    assert K.tobytes() == K1.tobytes() and V.tobytes() == V1.tobytes()


def test_ring_window_slots_and_attention():
    B, W, T, MAX = 1, 4, 7, 16
    w, x = weights(6), xs(B, T, 8)
    K, V = caches(B, W)
    n = 0
    ys = []
    for t in range(T):
        n, yt = decode(w, np.ascontiguousarray(x[:, t]), K, V, MAX, n, window=W)
        ys.append(yt[:, None])
        if t == 5:
            Kp, Vp = caches(B, MAX)
            forward(w, np.ascontiguousarray(x[:, :6]), Kp, Vp, MAX, 0)
            ring = K.reshape(B, HKV, W, HD)
            packed = Kp.reshape(-1)[:B * HKV * 6 * HD].reshape(B, HKV, 6, HD)
            assert ring[:, :, 1].tobytes() == packed[:, :, 5].tobytes()
            assert ring[:, :, 2].tobytes() == packed[:, :, 2].tobytes()
    assert n == T
    close_rows(np.concatenate(ys, axis=1), ref_block(w, x, window=W), 1e-4)
    _, yf = fresh(w, x, window=W)
    close_rows(yf, ref_block(w, x, window=W), 1e-4)


def test_int15_close_to_float32():
    w, x = weights(7), xs(2, 6)
    K, V = caches(2, 8)
    _, y = forward(w, x, K, V, 8, 0, opts={})
    K2, V2 = caches(2, 8)
    n, yi = forward(w, x, K2, V2, 8, 0, opts={}, entry="transformer_forward_int15")
    assert n == 6
    close_rows(yi, y, 1e-3)
    assert yi.tobytes() != y.tobytes()


# ---- refusals -----------------------------------------------------------------------------

BUF = np.zeros(4096, np.float32)
A13 = [a(BUF)] * 13


def p10(**kw):
    v = dict(B=1, L=2, d=D, h=H, kv=HKV, e=HD, f=F, mt=4, ct=0, win=0)
    v.update(kw)
    return list(v.values())


FWD = "transformer_forward: params must contain 10 values (B, L, d_model, n_heads, n_kv_heads, head_dim, " \
      "intermediate, max_tokens, cached_tokens, window), optionally followed by the 17-value block options tail"
DEC = "transformer_decode_step: params must contain 9 values (B, d_model, n_heads, n_kv_heads, head_dim, " \
      "intermediate, max_tokens, cached_tokens, window), optionally followed by the 17-value block options tail"
INT15 = "transformer_forward_int15: addrs must hold 24 addresses and params 27 values (both tails always)"


@pytest.mark.parametrize("entry,addrs,params,msg", [
    ("transformer_forward", A13 + [0], p10(), "transformer_forward: expected 13 addresses, or 13 + 11 with the "
                                               "block options tail, got 14"),
    ("transformer_forward", [8] * 7 + [0] * 6, p10(), "transformer_forward: address 8 is null"),
    ("transformer_forward", A13, p10()[:9] + [0, 0], FWD),
    ("transformer_decode_step", A13, p10(), DEC),
    ("transformer_forward_int15", A13, p10() + [0] * 17, INT15),
    ("transformer_forward_int15", A13 + [0] * 11, p10(), INT15),
    ("transformer_forward_fresh", [8] * 11, p10()[:9], "transformer_forward_fresh: expected 8 scalars, or 8 + 17 "
                                                      "with the block options tail, got 9"),
    ("transformer_forward_fresh", [8] * 10 + [0], p10()[:8], "transformer_forward_fresh: address 10 is null"),
    ("transformer_forward", A13, p10() + [bits(1e4)] * 11 + [2**32] + [0] * 5,
     "transformer options: norm_eps_bits must be a Float32 bit pattern in [0, 2^32), got 4294967296"),
    ("transformer_forward", [8] * 13, p10(B=0), "transformer: B and L must be positive"),
    ("transformer_forward", [8] * 13, p10(mt=0), "transformer: max_tokens must be positive"),
    ("transformer_forward", [8] * 13, p10(win=-1), "transformer: window must be >= 0 (0 = full causal)"),
    ("transformer_forward", [8] * 13, p10(f=0), "transformer: d_model, n_heads, n_kv_heads, head_dim and "
                                                "intermediate must be positive"),
    ("transformer_forward_fresh", [8] * 11, p10(win=-1, f=0)[:7] + [-1],
     "transformer: window must be >= 0 (0 = full causal)"),
    ("transformer_forward_fresh", [8] * 11, [0] + p10()[1:8], "transformer: B and L must be positive"),
    ("transformer_forward", [8] * 7 + [0] + [8] * 5, p10(), "transformer: gate_proj.weight address is null (a "
                                                            "gated MLP needs it)"),
    ("transformer_forward_fresh", [8] * 7 + [0] + [8] * 3, p10()[:8],
     "transformer_forward_fresh: gate_proj.weight address is null (a gated MLP needs it)"),
    ("transformer_forward", [8] * 13, p10() + opt_tail({"mlp": 1}),
     "transformer: gate_proj.weight was passed but the MLP is ungated (mlp gelu / gelu_tanh)"),
    ("transformer_forward", [8] * 13, p10(B=2**40, L=2**40), "transformer_forward: size product overflows int64"),
    ("transformer_forward", [8] * 13, p10(mt=2**61), "transformer_forward: size product overflows int64"),
    ("transformer_decode_step", [8] * 13, p10(h=2**62)[0:1] + p10(h=2**62)[2:],
     "transformer_decode_step: size product overflows int64"),
])
def test_refusals_before_any_read(entry, addrs, params, msg):
    assert raises(getattr(dn, entry), addrs, params) == msg


def test_refusals_after_reading_leave_buffers_alone():
    w = weights(8)
    x = xs(1, 2)
    K, V = caches(1, 4)
    K[:] = 3.0
    y = np.full((1, 2, D), 13, np.float32)
    base = [a(x)] + weight_addrs(w) + [a(K), a(V), a(y)]
    msgs = []
    for params, addrs in [
        (p10(ct=5), base),
        (p10(ct=3), base),
        (p10(ct=-1), base),
        (p10() + opt_tail({"qkv_bias": 1}), base + [0] * 11),
        (p10() + opt_tail({}), base + [a(BUF)] + [0] * 10),
    ]:
        msgs.append(raises(dn.transformer_forward, addrs, params))
    assert msgs[0] == ("transformer: cached_tokens must be in [0, 4] (the cache capacity, max_tokens), got 5; the "
                       "two sides of this boundary disagree about the state")
    assert msgs[1] == "transformer: this call would use 5 KV slots and the cache holds 4 REFUSED"
    assert msgs[2].startswith("transformer: cached_tokens must be in [0, 4]")
    assert msgs[3] == "transformer: q_proj.bias is required by its option and its address is null"
    assert msgs[4] == "transformer: q_proj.bias was passed but its option is off; pass the option or drop the tensor"
    assert (K == 3).all() and not V.any() and (y == 13).all()
    x[0, 1, 3] = np.nan
    assert "x" in raises(dn.transformer_forward, base, p10())
    assert (K == 3).all() and (y == 13).all()


def test_first_nonfinite_of_a_long_input_named_for_any_workers(worker_counts):
    # 4,100 positions of 16 values: long enough that the scan is split over workers.
    w, x = weights(11), xs(1, 4100)
    x.reshape(-1)[[65001, 65599]] = [np.nan, -np.inf]
    y = np.full((1, 4100, D), 13, np.float32)
    msg = raises(dn.transformer_forward_fresh, [a(x)] + weight_addrs(w) + [a(y)], [1, 4100, D, H, HKV, HD, F, 0])
    assert msg == ("transformer: NaN in x at flat index 65001 REFUSED (row 39: NaN payloads are vendor-shaped; no "
                   "stage may record one)")
    assert (y == 13).all()


def run_all():
    w, x = weights(9), xs(3, 40, 2)
    K, V = caches(3, 48)
    _, y = forward(w, x, K, V, 48, 0)
    _, y2 = decode(w, np.ascontiguousarray(x[:, 0]), K, V, 48, 40)
    Ki, Vi = caches(3, 48)
    _, yi = forward(w, x, Ki, Vi, 48, 0, opts={}, entry="transformer_forward_int15")
    return [v.tobytes() for v in (y, y2, K, V, yi, Ki)]


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_bits_do_not_depend_on_workers(monkeypatch, threads):
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    base = run_all()
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    assert run_all() == base


@pytest.mark.parametrize("window", [5, 2**61 + 1])
def test_fresh_window_wider_than_the_sequence_masks_nothing(window):
    w, x = weights(10), xs(2, 5)
    _, y0 = fresh(w, x)
    _, yw = fresh(w, x, window=window)
    assert yw.tobytes() == y0.tobytes()
