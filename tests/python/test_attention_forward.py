"""deruzo_attention forward calls: module entry, outputs against a float64 numpy block,
prefill against prefill plus decode steps, worker counts and stage timing."""
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_attention as m
from attention_reference import Block, reference_block

NAMES = [
    "transformer_arithmetic_profile_changed", "transformer_arithmetic_profile", "transformer_session_create",
    "transformer_session_close", "transformer_session_discard_tape", "transformer_session_invalidate_tape",
    "transformer_session_forward_tape", "transformer_session_backward_tape", "transformer_host_numeric_mode",
    "transformer_host_vendor", "transformer_host_column", "transformer_host_sabotage", "transformer_vendor",
    "transformer_numeric_mode", "transformer_attention_profile", "transformer_forward", "transformer_forward_fresh",
    "transformer_decode_step", "transformer_backward",
]


def test_registers_nineteen_names_in_order():
    assert [n for n in vars(m) if n.startswith("transformer_")] == NAMES


@pytest.mark.parametrize("name,value", [
    ("transformer_arithmetic_profile_changed", 0),
    ("transformer_arithmetic_profile", "deruzo.identical.transformer.fp32.attn-v1.norm-v1.gemm-leaf128-chains1"),
    ("transformer_host_numeric_mode", 1), ("transformer_numeric_mode", 1),
    ("transformer_host_vendor", "cpu"), ("transformer_vendor", "cpu"), ("transformer_host_column", "cpu"),
    ("transformer_host_sabotage", False), ("transformer_attention_profile", "attention-eager.fp32.v1"),
])
def test_probes(name, value):
    got = getattr(m, name)()
    assert got == value and type(got) is type(value)
    with pytest.raises(Exception, match="takes 0 positional arguments but 1 were given"):
        getattr(m, name)(0)


@pytest.mark.parametrize("name,nargs", [
    ("transformer_session_create", 0), ("transformer_session_close", 1), ("transformer_session_discard_tape", 2),
    ("transformer_session_invalidate_tape", 1), ("transformer_session_forward_tape", 3),
    ("transformer_session_backward_tape", 3), ("transformer_backward", 2), ("transformer_forward", 2),
    ("transformer_forward_fresh", 2), ("transformer_decode_step", 2),
])
def test_exact_argument_counts(name, nargs):
    with pytest.raises(Exception, match=f"takes {nargs} positional argument"):
        getattr(m, name)(*([0] * (nargs + 1)))


# One table of option sets; each runs a fresh prefill against the float64 block.
CASES = [
    ("defaults", dict(), {}, 0),
    ("gqa_4_to_1", dict(H=4, Hkv=1), {}, 0),
    ("window_1", dict(), {}, 1),
    ("window_3", dict(), {}, 3),
    ("rope_none_theta", dict(), dict(rope_theta=500.0), 0),
    ("rope_linear", dict(), dict(rope_scaling=1, rope_factor=2.0), 0),
    ("rope_llama3", dict(hd=8, d=32), dict(rope_scaling=2, rope_factor=8.0, rope_low_freq_factor=1.0,
                                           rope_high_freq_factor=4.0, original_max_position_embeddings=64,
                                           rope_theta=10.0), 0),
    ("rope_dim_partial", dict(hd=8, d=32), dict(rope_dim=4), 0),
    ("all_biases", dict(), dict(qkv_bias=True, o_bias=True, mlp_bias=True), 0),
    ("layernorm_bias", dict(), dict(norm_kind=1, norm_bias=True), 0),
    ("rms_offset_qk_norm", dict(), dict(norm_kind=2, qk_norm=True), 0),
    ("rms_qk_norm", dict(), dict(qk_norm=True), 2),
    ("mlp_gelu", dict(), dict(mlp_kind=1), 0),
    ("mlp_gelu_tanh", dict(), dict(mlp_kind=2, mlp_bias=True), 0),
    ("mlp_geglu", dict(), dict(mlp_kind=3, mlp_bias=True), 0),
    ("mlp_geglu_tanh", dict(), dict(mlp_kind=4), 0),
    ("softcap", dict(), dict(attn_softcap=0.5), 0),
    ("softcap_window", dict(), dict(attn_softcap=2.0), 2),
]


@pytest.mark.parametrize("label,dims,opts,window", CASES, ids=[c[0] for c in CASES])
def test_fresh_forward_matches_float64_block(label, dims, opts, window):
    blk = Block(opts=opts, seed=hash(label) % 1000, **dims)
    rng = np.random.default_rng(7)
    B, L = 2, 37   # two query tiles
    x = rng.standard_normal((B, L, blk.d)).astype(np.float32)
    out = np.full((B, L, blk.d), np.nan, np.float32)
    assert blk.fresh(m, x, out, window) == L
    ref = reference_block(blk, x, window)
    scale = np.abs(ref).max()
    assert np.abs(out - ref).max() <= 1e-4 * scale


def _prefill_then_decode(blk, x, window, max_tokens, split):
    """Runs x through a prefill of `split` tokens then single decode steps; returns outputs and caches."""
    B, L, d = x.shape
    slots = window if window > 0 else max_tokens
    kc, vc = blk.cache_buffers(B, slots)
    outs = []
    out = np.zeros((B, split, d), np.float32)
    assert blk.forward(m, np.ascontiguousarray(x[:, :split]), kc, vc, out, max_tokens, 0, window) == split
    outs.append(out)
    for t in range(split, L):
        step = np.zeros((B, 1, d), np.float32)
        assert blk.decode(m, np.ascontiguousarray(x[:, t:t + 1]), kc, vc, step, max_tokens, t, window) == t + 1
        outs.append(step)
    return np.concatenate(outs, axis=1), kc, vc


@pytest.mark.parametrize("window", [0, 1, 3])
@pytest.mark.parametrize("opts", [{}, dict(attn_softcap=1.5, qkv_bias=True)], ids=["fused", "staged"])
def test_prefill_equals_shorter_prefill_plus_decode_steps(window, opts):
    blk = Block(opts=opts, seed=3)
    x = np.random.default_rng(1).standard_normal((2, 9, blk.d)).astype(np.float32)
    full, kf, vf = _prefill_then_decode(blk, x, window, 16, 9)
    part, kp, vp = _prefill_then_decode(blk, x, window, 16, 4)
    assert full.tobytes() == part.tobytes()
    assert kf.tobytes() == kp.tobytes() and vf.tobytes() == vp.tobytes()
    fresh = np.zeros_like(full)
    assert blk.fresh(m, x, fresh, window) == 9
    assert fresh.tobytes() == full.tobytes()


def test_compact_cache_layout_and_ring_slots():
    blk = Block(seed=5)
    B, d, Hkv, hd = 1, blk.d, blk.Hkv, blk.hd
    x = np.random.default_rng(2).standard_normal((B, 6, d)).astype(np.float32)
    kc, vc = blk.cache_buffers(B, 16, fill=7.0)
    out = np.zeros((B, 4, d), np.float32)
    assert blk.forward(m, np.ascontiguousarray(x[:, :4]), kc, vc, out, 16, 0, 0) == 4
    # Compact: T = 4 positions per head back to back, the rest zero.
    assert np.all(kc[B * Hkv * 4 * hd:] == 0) and np.any(kc[:B * Hkv * 4 * hd] != 0)
    # Ring of 3 slots: a decode at position 5 rewrites slot 2 only.
    kr, vr = blk.cache_buffers(B, 3)
    o5 = np.zeros((B, 5, d), np.float32)
    blk.forward(m, np.ascontiguousarray(x[:, :5]), kr, vr, o5, 16, 0, 3)
    before = kr.reshape(B, Hkv, 3, hd).copy()
    step = np.zeros((B, 1, d), np.float32)
    assert blk.decode(m, np.ascontiguousarray(x[:, 5:6]), kr, vr, step, 16, 5, 3) == 6
    after = kr.reshape(B, Hkv, 3, hd)
    assert np.array_equal(after[:, :, :2], before[:, :, :2]) and not np.array_equal(after[:, :, 2], before[:, :, 2])


def test_forward_without_tail_uses_defaults():
    blk = Block(seed=9)
    x = np.random.default_rng(3).standard_normal((1, 5, blk.d)).astype(np.float32)
    a, b = np.zeros_like(x), np.zeros_like(x)
    k1, v1 = blk.cache_buffers(1, 8)
    k2, v2 = blk.cache_buffers(1, 8)
    assert blk.forward(m, x, k1, v1, a, 8, 0, 0, with_tail=False) == 5
    assert blk.forward(m, x, k2, v2, b, 8, 0, 0, with_tail=True) == 5
    assert a.tobytes() == b.tobytes() and k1.tobytes() == k2.tobytes()


_CHILD = r"""
import sys, numpy as np
sys.path.insert(0, {tests!r})
import deruzo_attention as m
from attention_reference import Block
res = []
for opts, window in (({{}}, 0), (dict(attn_softcap=1.0, mlp_kind=1), 5), (dict(mlp_kind=3), 0)):
    blk = Block(d=128, H=4, Hkv=2, hd=32, inter=512, opts=opts, seed=11)
    x = np.random.default_rng(4).standard_normal((2, 96, 128)).astype(np.float32)
    kc, vc = blk.cache_buffers(2, window or 128)
    out = np.zeros_like(x)
    blk.forward(m, x, kc, vc, out, 128, 0, window)
    step = np.zeros((2, 1, 128), np.float32)
    blk.decode(m, np.ascontiguousarray(x[:, :1]), kc, vc, step, 128, 96, window)
    res.append(out.tobytes() + step.tobytes() + kc.tobytes() + vc.tobytes())
import hashlib
print(hashlib.sha256(b"".join(res)).hexdigest())
"""


def _child(env_extra, code):
    env = {k: v for k, v in os.environ.items() if k not in ("DERUZO_CPU_THREADS", "DERUZO_HOST_BLOCK_TIMING")}
    env.update(env_extra)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return r.stdout


def test_bits_do_not_depend_on_worker_count():
    code = _CHILD.format(tests=os.path.dirname(__file__))
    digests = {_child({"DERUZO_CPU_THREADS": "1"}, code), _child({"DERUZO_CPU_THREADS": "3"}, code), _child({}, code)}
    assert len(digests) == 1


_TIMED = r"""
import sys, numpy as np
sys.path.insert(0, {tests!r})
import deruzo_attention as m
from attention_reference import Block
blk = Block(opts={opts!r}, seed=1)
x = np.random.default_rng(4).standard_normal((1, 3, blk.d)).astype(np.float32)
out = np.zeros_like(x)
blk.fresh(m, x, out, 0)
"""

FUSED = ["fwd.norm1", "fwd.qkv_proj", "fwd.rope", "fwd.kv_gather", "fwd.attention", "fwd.o_proj",
         "fwd.residual1_norm2", "fwd.gate_up_proj", "fwd.silu", "fwd.down_proj_residual2"]
STAGED = FUSED[:4] + ["fwd.scores", "fwd.mask", "fwd.softmax", "fwd.value_sum"] + FUSED[5:]


@pytest.mark.parametrize("opts,labels", [({}, FUSED), (dict(attn_softcap=3.0), STAGED)], ids=["fused", "staged"])
def test_stage_timing_lines(opts, labels):
    out = _child({"DERUZO_HOST_BLOCK_TIMING": "1"}, _TIMED.format(tests=os.path.dirname(__file__), opts=opts))
    lines = out.splitlines()
    assert [ln.rsplit(" ", 2)[0] for ln in lines] == ["timing hblk." + x for x in labels]
    assert all(ln.endswith(" ms") for ln in lines)
    assert _child({}, _TIMED.format(tests=os.path.dirname(__file__), opts=opts)) == ""
