"""deruzo_attention forward calls: exact refusal texts, layer by layer; a refused call
writes nothing to its output or caches."""
import numpy as np
import pytest

import deruzo_attention as m
from attention_reference import OPTIONAL, REQUIRED, Block, f32_bits, tail

SENTINEL = 1234.5


class Call:
    """A valid transformer_forward call whose pieces a case can change."""

    def __init__(self, opts=None, B=1, L=3, max_tokens=8, cached=0, window=0, dims=None):
        self.blk = Block(opts=opts, seed=2, **(dims or {}))
        self.B, self.L, self.max_tokens, self.cached, self.window = B, L, max_tokens, cached, window
        rng = np.random.default_rng(0)
        self.x = rng.standard_normal((B, L, self.blk.d)).astype(np.float32)
        slots = window if window > 0 else max_tokens
        n = B * self.blk.Hkv * slots * self.blk.hd
        self.kc = np.full(n, 0.5, np.float32)
        self.vc = np.full(n, 0.5, np.float32)
        self.out = np.full(self.x.shape, SENTINEL, np.float32)

    def addrs(self):
        req, opt = self.blk.weight_addrs()
        return [self.x.ctypes.data] + req + [self.kc.ctypes.data, self.vc.ctypes.data, self.out.ctypes.data] + opt

    def params(self):
        return ([self.B, self.L] + self.blk.sizes() + [self.max_tokens, self.cached, self.window] +
                tail(self.blk.opts))

    def run(self, addrs=None, params=None):
        snap = (self.kc.tobytes(), self.vc.tobytes())
        try:
            return m.transformer_forward(self.addrs() if addrs is None else addrs,
                                         self.params() if params is None else params)
        finally:
            self.untouched = (np.all(self.out == SENTINEL) and snap == (self.kc.tobytes(), self.vc.tobytes()))


def refused(call, message, addrs=None, params=None):
    with pytest.raises(Exception) as e:
        call.run(addrs, params)
    assert str(e.value) == message
    assert call.untouched


# ---- readers -------------------------------------------------------------------------------

def test_reader_refusals():
    c = Call()
    refused(c, "transformer_forward: addrs must contain 13 addresses, or 13 + 11 with the block options tail, got 12",
            addrs=c.addrs()[:12], params=[1])
    a = c.addrs()
    a[0] = 0
    refused(c, "transformer_forward: null buffer address at slot 0", addrs=a)
    a = c.addrs()
    a[3] = False
    refused(c, "transformer_forward: null buffer address at slot 3", addrs=a)
    refused(c, "transformer_forward: params must contain 10 values (B, L, d_model, n_heads, n_kv_heads, head_dim, "
               "intermediate, max_tokens, cached_tokens, window), optionally followed by the 17-value block options "
               "tail, got 11", params=c.params()[:11])
    with pytest.raises(Exception, match="invalid literal|int"):
        c.run(params=["x"] + c.params()[1:])
    with pytest.raises(Exception, match="too large|overflow|int"):
        c.run(params=[2 ** 64] + c.params()[1:])


def test_reader_conversion_and_tuples():
    c = Call()
    p = c.params()
    p[0] = 1.9          # int() truncates
    p[18] = True        # a bool reads as 1: qkv_bias on, its slots are then missing
    with pytest.raises(Exception, match="q_proj.bias is required by its option and its address is null"):
        c.run(params=p)
    c2 = Call()
    assert c2.run(addrs=tuple(c2.addrs()), params=tuple(c2.params())) == 3
    c3 = Call()
    a = c3.addrs()
    assert c3.run(addrs=a[:13], params=c3.params()[:10]) == 3


def test_other_calls_reader_messages():
    c = Call()
    with pytest.raises(Exception, match=r"^transformer_forward_fresh: params must contain 8 values, or 8 \+ 17 with "
                                        r"the block options tail, got 9$"):
        m.transformer_forward_fresh(c.addrs()[:10] + [c.out.ctypes.data], [1] * 9)
    with pytest.raises(Exception, match=r"^transformer_decode_step: params must contain 9 values \(B, d_model, "):
        m.transformer_decode_step(c.addrs(), [1] * 10)
    with pytest.raises(Exception, match=r"^transformer_decode_step: addrs must contain 13 addresses"):
        m.transformer_decode_step(c.addrs()[:5], [1] * 10)


# ---- options tail and options --------------------------------------------------------------

TAIL_CASES = [
    (11, -1, "transformer options: norm_eps_bits must be a Float32 bit pattern in [0, 2^32), got -1"),
    (11, 2 ** 32, "transformer options: norm_eps_bits must be a Float32 bit pattern in [0, 2^32), got 4294967296"),
    (11, 2 ** 32 - 1, "transformer options: norm_eps must be a finite positive float, got nan"),
    (0, 0, "transformer options: rope_theta must be a finite positive float, got 0.0"),
    (2, -1, "transformer options: rope_factor_bits must be a Float32 bit pattern in [0, 2^32), got -1"),
    (16, 2 ** 31, "transformer options: attn_softcap must be None or a finite positive float, got -0.0"),
    (1, 3, "transformer options: rope_scaling type 3 is not supported (0 none, 1 linear, 2 llama3)"),
    (1, -1, "transformer options: rope_scaling type -1 is not supported (0 none, 1 linear, 2 llama3)"),
    (6, 6, "transformer options: rope_dim 6 must be 0 (= head_dim) or in (0, head_dim=4]"),
    (6, -2, "transformer options: rope_dim -2 must be 0 (= head_dim) or in (0, head_dim=4]"),
    (7, 0, "transformer options: max_positions must be positive, got 0"),
    (10, 3, "transformer options: norm kind 3 is not supported (0 rmsnorm, 1 layernorm, 2 rmsnorm_offset)"),
    # An unknown MLP kind counts as ungated for the gate slot, which is checked first.
    (13, 7, "transformer: gate_proj.weight was passed but the MLP is ungated (mlp gelu / gelu_tanh)"),
]


@pytest.mark.parametrize("slot,value,message", TAIL_CASES)
def test_tail_and_option_refusals(slot, value, message):
    c = Call()
    p = c.params()
    p[10 + slot] = value
    refused(c, message, params=p)


def test_all_default_tail_equals_no_tail():
    assert tail({}) == [1176256512, 0, 1065353216, 1065353216, 1082130432, 8192, 0, 8192, 0, 0, 0, 897988541, 0, 0,
                        0, 0, 0]


@pytest.mark.parametrize("opts,message", [
    (dict(rope_scaling=1, rope_factor=float("nan")), "transformer options: rope_scaling factor must be a finite "
                                                      "positive float, got nan"),
    (dict(rope_scaling=2, rope_low_freq_factor=2.0, rope_high_freq_factor=1.0),
     "transformer options: rope_scaling llama3 needs high_freq_factor > low_freq_factor, got 1.0 <= 2.0 (the "
     "smoothing divides by their difference)"),
    (dict(rope_scaling=2, original_max_position_embeddings=0),
     "transformer options: rope_scaling llama3 original_max_position_embeddings must be positive, got 0"),
    (dict(rope_dim=2 + 1), "transformer options: rope_dim 3 must be even (RoPE pairs halves)"),
    (dict(norm_kind=2, norm_bias=True), "transformer options: norm_bias=True needs norm='layernorm'; norm kind 2 "
                                        "carries no bias"),
    (dict(norm_kind=1, qk_norm=True), "transformer options: qk_norm=True with norm='layernorm' is not supported (no "
                                      "reference family normalizes q and k with LayerNorm; use rmsnorm or "
                                      "rmsnorm_offset)"),
    (dict(attn_softcap=float("inf")), "transformer options: attn_softcap must be None or a finite positive float, "
                                      "got inf"),
])
def test_option_rules(opts, message):
    # The block carries every tensor its options name, so only the option rule can refuse.
    refused(Call(opts=opts), message)


# ---- dims, runner and cache ----------------------------------------------------------------

@pytest.mark.parametrize("index,value,message", [
    (0, 0, "transformer: B and L must be positive"),
    (1, 0, "transformer: B and L must be positive"),
    (7, 0, "transformer: max_tokens must be positive"),
    (9, -1, "transformer: window must be >= 0 (0 = full causal)"),
    (8, -1, "transformer: cached_tokens must be in [0, 8] (the cache capacity, max_tokens), got -1; the two sides of "
            "this boundary disagree about the state"),
    (8, 9, "transformer: cached_tokens must be in [0, 8] (the cache capacity, max_tokens), got 9; the two sides of "
           "this boundary disagree about the state"),
    (8, 8, "transformer: this call would use 11 KV slots and the cache holds 8 REFUSED"),
    (8, 6, "transformer: this call would use 9 KV slots and the cache holds 8 REFUSED"),
    (4, 0, "transformer: head counts must be positive"),
    (6, 0, "transformer: intermediate_size must be positive"),
])
def test_runner_refusals(index, value, message):
    c = Call()
    p = c.params()
    p[index] = value
    refused(c, message, params=p)


def test_dims_refusals():
    c = Call(dims=dict(d=12, H=3, Hkv=2, hd=4, inter=8))
    refused(c, "transformer: n_heads 3 not divisible by n_kv_heads 2 REFUSED (contract section 3; repeat_kv's "
               "reshape needs it)")
    c = Call(dims=dict(d=15, H=5, Hkv=5, hd=3, inter=8))
    refused(c, "transformer: head_dim 3 is odd; RoPE pairs j with j + head_dim/2 REFUSED (contract section 3)")
    c = Call()
    p = c.params()
    p[5] = 2   # head_dim 2: d_model 16 != 4 * 2
    refused(c, "transformer: d_model 16 != n_heads * head_dim = 8 REFUSED (contract section 3)", params=p)


def test_rotary_limits():
    c = Call(max_tokens=8193)
    refused(c, "transformer: rope table of 8193 positions exceeds the model's declared max_positions 8192 REFUSED "
               "(DEVIATION 2933)")
    c = Call(max_tokens=8193, opts=dict(max_positions=8193))
    refused(c, "transformer: a rotary table of 8193 positions puts the RoPE angle at column 0 at 8192.0, at or beyond "
               "the Cody-Waite domain of _cephes_sincosf_core (8192.0; DEVIATION 812 restated as DEVIATION 2933). "
               "Fewer positions, a rope_scaling factor, or a wider reduction in checks/numerics are the exits; a "
               "clamped angle is a wrong answer that looks like a right one")
    c = Call(max_tokens=8192)
    assert c.run() == 3


def test_nonfinite_input_and_cache():
    c = Call()
    c.x.reshape(-1)[5] = np.inf
    refused(c, "transformer: infinity in x at flat index 5 REFUSED (row 39)")
    c = Call(cached=2)
    c.kc[3] = np.nan
    refused(c, "transformer: NaN in k_cache at flat index 3 REFUSED (row 39: NaN payloads are vendor-shaped; no stage "
               "may record one)")


# ---- weights ---------------------------------------------------------------------------------

def test_gate_rule_and_optional_slots():
    c = Call()
    a = c.addrs()
    a[7] = 0
    refused(c, "transformer: gate_proj.weight address is null (a gated MLP needs it)", addrs=a)
    c = Call(opts=dict(mlp_kind=1))
    a = c.addrs()
    a[7] = c.x.ctypes.data
    refused(c, "transformer: gate_proj.weight was passed but the MLP is ungated (mlp gelu / gelu_tanh)", addrs=a)
    c = Call(opts=dict(mlp_kind=7))
    a = c.addrs()
    a[7] = 0
    refused(c, "transformer options: mlp kind 7 is not supported (0 swiglu, 1 gelu, 2 gelu_tanh, 3 geglu, "
               "4 geglu_tanh)", addrs=a)
    c = Call()
    a = c.addrs()
    a[13] = c.x.ctypes.data
    refused(c, "transformer: q_proj.bias was passed but its option is off; pass the option or drop the tensor", addrs=a)
    c = Call(opts=dict(mlp_kind=1, mlp_bias=True))
    a = c.addrs()
    a[21] = c.x.ctypes.data
    refused(c, "transformer: gate_proj.bias was passed but its option is off; pass the option or drop the tensor",
            addrs=a)
    c = Call(opts=dict(mlp_kind=1, mlp_bias=True))
    assert c.run() == 3


@pytest.mark.parametrize("inter,index,value,message", [
    (7, 6, np.inf, "transformer: infinity in up_proj.bias at flat index 6 REFUSED (row 39)"),
    (17, 16, np.nan, "transformer: NaN in up_proj.bias at flat index 16 REFUSED (row 39: NaN payloads are "
                     "vendor-shaped; no stage may record one)"),
    (17, 3, -np.inf, "transformer: infinity in up_proj.bias at flat index 3 REFUSED (row 39)"),
])
def test_nonfinite_weights_at_odd_lengths(inter, index, value, message):
    c = Call(opts=dict(mlp_bias=True), dims=dict(inter=inter))
    c.blk.w["up_proj.bias"][index] = value
    refused(c, message)


def test_values_scanned_in_tensor_order():
    c = Call(opts=dict(o_bias=True))
    c.blk.w["o_proj.bias"][1] = np.nan
    c.blk.w["down_proj.weight"].reshape(-1)[2] = np.inf
    refused(c, "transformer: infinity in down_proj.weight at flat index 2 REFUSED (row 39)")


# ---- the overflow mend -------------------------------------------------------------------

@pytest.mark.parametrize("index,value", [
    (0, 2 ** 61),                 # B: x count B·L·d
    (1, 2 ** 62),                 # L
    (3, 2 ** 58),                 # n_heads: q_proj count head_dim·n_heads·d_model
    (5, 2 ** 62),                 # head_dim
    (6, 2 ** 61 + 1),             # intermediate
    (4, -2 ** 62),                # a negative head count times positive sizes
])
def test_size_products_past_int64_are_refused(index, value):
    c = Call()
    p = c.params()
    p[index] = value
    refused(c, "transformer: size product overflows int64", params=p)


def test_wrapped_product_cannot_match_a_short_copy():
    # n_heads · head_dim wraps to d_model in int64; the exact check refuses it.
    c = Call()
    p = c.params()
    p[3] = 2 ** 62 + 4
    p[5] = 4
    with pytest.raises(Exception, match="size product overflows int64|!= n_heads \\* head_dim"):
        c.run(params=p)
    assert c.untouched


def test_fresh_call_with_a_window_past_its_tokens_is_unwindowed():
    # The fresh call keeps no cache: a window of 2^61 + 1 masks nothing and allocates no ring.
    c = Call()
    a = c.addrs()
    fresh = a[:10] + [c.out.ctypes.data] + a[13:]
    assert m.transformer_forward_fresh(fresh, [1, 3] + c.blk.sizes() + [2 ** 61 + 1] + tail({})) == 3
    wide = c.out.copy()
    assert m.transformer_forward_fresh(fresh, [1, 3] + c.blk.sizes() + [0] + tail({})) == 3
    assert wide.tobytes() == c.out.tobytes()
