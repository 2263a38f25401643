/*
 * Holds the rules that a decoder block's sizes and options must meet, and builds its options and
 * cache. BlockOptions::from_params only decodes the integer tail, so a decoded record can still
 * break a rule until BlockOptions::validate has run with the head width. That width comes from the
 * sizes, which TransformerDims::validate checks on its own. TransformerKVCache::create checks just
 * its own arguments and relies on the sizes it is given.
 */
#include "transformer/block_options.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::transformer::block_options {

namespace {

// Finite and above zero; a positive subnormal counts.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

std::string d(std::int64_t v) { return std::to_string(v); }

}  // namespace

void TransformerDims::validate(const TransformerDims& dims) {
  if (dims.d_model < 1) throw Refusal("transformer: d_model must be positive");
  if (dims.n_heads < 1 || dims.n_kv_heads < 1) throw Refusal("transformer: head counts must be positive");
  if (dims.head_dim < 1) throw Refusal("transformer: head_dim must be positive");
  if (dims.intermediate_size < 1) throw Refusal("transformer: intermediate_size must be positive");
  // Two 64-bit factors always fit in 128 bits, so a product that would wrap in 64 bits cannot
  // match d_model by accident.
  const __int128 qdim = static_cast<__int128>(dims.n_heads) * dims.head_dim;
  if (qdim != dims.d_model) {
    throw Refusal("transformer: d_model " + d(dims.d_model) + " != n_heads * head_dim = " + fmt_i128(qdim) +
                  " REFUSED (contract section 3)");
  }
  // Each key/value head serves a whole number of query heads: 8 heads with 2 key/value heads gives
  // groups of 4, while 8 with 3 is refused. The earlier head count check keeps the divisor above
  // zero.
  if (dims.n_heads % dims.n_kv_heads != 0) {
    throw Refusal("transformer: n_heads " + d(dims.n_heads) + " not divisible by n_kv_heads " + d(dims.n_kv_heads) +
                  " REFUSED (contract section 3; repeat_kv's reshape needs it)");
  }
  if (dims.head_dim % 2 != 0) {
    throw Refusal("transformer: head_dim " + d(dims.head_dim) +
                  " is odd; RoPE pairs j with j + head_dim/2 REFUSED (contract section 3)");
  }
  if (dims.rope_positions < 1) {
    throw Refusal("transformer: rope_positions " + d(dims.rope_positions) + " must be positive REFUSED");
  }
}

void BlockOptions::validate(const BlockOptions& o, std::int64_t head_dim) {
  const std::string p = "transformer options: ";
  if (!finite_positive(o.rope_theta)) {
    throw Refusal(p + "rope_theta must be a finite positive float, got " + fmt_f32(o.rope_theta));
  }
  // Type 0 skips the scaling fields altogether, and type 1 checks only the factor. Out-of-range
  // llama3 values therefore pass unless type 2 is chosen.
  if (o.rope_scaling != 0) {
    if (o.rope_scaling != 1 && o.rope_scaling != 2) {
      throw Refusal(p + "rope_scaling type " + d(o.rope_scaling) + " is not supported (0 none, 1 linear, 2 llama3)");
    }
    if (!finite_positive(o.rope_factor)) {
      throw Refusal(p + "rope_scaling factor must be a finite positive float, got " + fmt_f32(o.rope_factor));
    }
    if (o.rope_scaling == 2) {
      if (!finite_positive(o.rope_low_freq_factor)) {
        throw Refusal(p + "rope_scaling llama3 low_freq_factor must be a finite positive float, got " +
                      fmt_f32(o.rope_low_freq_factor));
      }
      if (!finite_positive(o.rope_high_freq_factor)) {
        throw Refusal(p + "rope_scaling llama3 high_freq_factor must be a finite positive float, got " +
                      fmt_f32(o.rope_high_freq_factor));
      }
      // Equal factors are refused too, since their difference would be a zero divisor.
      if (!(o.rope_high_freq_factor > o.rope_low_freq_factor)) {
        throw Refusal(p + "rope_scaling llama3 needs high_freq_factor > low_freq_factor, got " +
                      fmt_f32(o.rope_high_freq_factor) + " <= " + fmt_f32(o.rope_low_freq_factor) +
                      " (the smoothing divides by their difference)");
      }
      if (o.original_max_position_embeddings < 1) {
        throw Refusal(p + "rope_scaling llama3 original_max_position_embeddings must be positive, got " +
                      d(o.original_max_position_embeddings));
      }
    }
  }
  // Partial rotation is allowed: with head_dim 64, a rope_dim of 32 passes, 0 stands for all 64,
  // and 66 is refused.
  if (o.rope_dim < 0 || o.rope_dim > head_dim) {
    throw Refusal(p + "rope_dim " + d(o.rope_dim) + " must be 0 (= head_dim) or in (0, head_dim=" + d(head_dim) + "]");
  }
  if (o.rope_dim % 2 != 0) throw Refusal(p + "rope_dim " + d(o.rope_dim) + " must be even (RoPE pairs halves)");
  if (o.max_positions < 1) throw Refusal(p + "max_positions must be positive, got " + d(o.max_positions));
  if (o.norm_kind < 0 || o.norm_kind > 2) {
    throw Refusal(p + "norm kind " + d(o.norm_kind) + " is not supported (0 rmsnorm, 1 layernorm, 2 rmsnorm_offset)");
  }
  if (!finite_positive(o.norm_eps)) {
    throw Refusal(p + "norm_eps must be a finite positive float, got " + fmt_f32(o.norm_eps));
  }
  if (o.norm_bias && o.norm_kind != 1) {
    throw Refusal(p + "norm_bias=True needs norm='layernorm'; norm kind " + d(o.norm_kind) + " carries no bias");
  }
  if (o.mlp_kind < 0 || o.mlp_kind > 4) {
    throw Refusal(p + "mlp kind " + d(o.mlp_kind) +
                  " is not supported (0 swiglu, 1 gelu, 2 gelu_tanh, 3 geglu, 4 geglu_tanh)");
  }
  if (o.qk_norm && o.norm_kind == 1) {
    throw Refusal(p +
                  "qk_norm=True with norm='layernorm' is not supported (no reference family normalizes q and k "
                  "with LayerNorm; use rmsnorm or rmsnorm_offset)");
  }
  // The bits are tested because -0.0 == 0.0 holds for floats. Only +0.0, with all bits clear,
  // means no cap; -0.0 has its sign bit set, is not above zero and so is refused.
  const std::uint32_t cap_bits = std::bit_cast<std::uint32_t>(o.attn_softcap);
  if (cap_bits != 0 && !finite_positive(o.attn_softcap)) {
    throw Refusal(p + "attn_softcap must be None or a finite positive float, got " + fmt_f32(o.attn_softcap));
  }
}

float f32_from_bits_int(std::int64_t value, const char* name) {
  // The range test must come before the narrowing cast, which would otherwise drop the high bits
  // and turn 2^32 + 1065353216 into the valid pattern of 1.0. Patterns of NaN or infinity pass
  // here and are left to the option checks.
  if (value < 0 || value > 0xFFFFFFFFll) {
    throw Refusal(std::string("transformer options: ") + name + " must be a Float32 bit pattern in [0, 2^32), got " +
                  d(value));
  }
  return std::bit_cast<float>(static_cast<std::uint32_t>(value));
}

BlockOptions BlockOptions::from_params(const std::vector<std::int64_t>& params, std::int64_t base) {
  const auto n = static_cast<std::int64_t>(params.size());
  // A list without the tail is valid and takes the defaults. A negative base never matches here,
  // as n is at least zero, and is refused by the next test before any pointer is formed.
  if (n == base) return BlockOptions{};
  if (base < 0 || n != base + 17) {
    throw Refusal("transformer options: params must hold " + d(base) + " values or " + d(base) +
                  " + 17 (the block options tail), got " + d(n));
  }
  // The slot numbers below are the layout callers must fill: moving one shifts the meaning of the
  // values after it. With base 3, t[0] is params[3] and the last option, t[16], is params[19].
  const std::int64_t* t = params.data() + base;
  BlockOptions o;
  o.rope_theta = f32_from_bits_int(t[0], "rope_theta_bits");
  o.rope_scaling = t[1];
  o.rope_factor = f32_from_bits_int(t[2], "rope_factor_bits");
  o.rope_low_freq_factor = f32_from_bits_int(t[3], "rope_low_freq_factor_bits");
  o.rope_high_freq_factor = f32_from_bits_int(t[4], "rope_high_freq_factor_bits");
  o.original_max_position_embeddings = t[5];
  o.rope_dim = t[6];
  o.max_positions = t[7];
  o.qkv_bias = t[8] != 0;
  o.o_bias = t[9] != 0;
  o.norm_kind = t[10];
  o.norm_eps = f32_from_bits_int(t[11], "norm_eps_bits");
  o.norm_bias = t[12] != 0;
  o.mlp_kind = t[13];
  o.mlp_bias = t[14] != 0;
  o.qk_norm = t[15] != 0;
  o.attn_softcap = f32_from_bits_int(t[16], "attn_softcap_bits");
  return o;
}

// Starts with nothing filled and allocates keys and values at full size, so later steps need no
// growth.
TransformerKVCache TransformerKVCache::create(std::int64_t B, const TransformerDims& dims, std::int64_t capacity,
                                              std::int64_t window) {
  if (B <= 0 || capacity <= 0) throw Refusal("transformer: KV cache needs positive B and capacity");
  if (window < 0) throw Refusal("transformer: KV cache window must be >= 0");
  TransformerKVCache c;
  c.B = B;
  c.n_kv_heads = dims.n_kv_heads;
  c.head_dim = dims.head_dim;
  c.capacity = capacity;
  c.filled = 0;
  c.window = window;
  // A window replaces the capacity as the slot count, since slot_of wraps positions into it. With
  // capacity 4096 and window 128 there are 128 slots, and position 130 lands in slot 2. The
  // capacity itself is still recorded.
  c.slots = window > 0 ? window : capacity;
  const std::int64_t n = B * dims.n_kv_heads * dims.head_dim * c.slots;
  c.k_cache = core::F32List::zeros(n);
  c.v_cache = core::F32List::zeros(n);
  return c;
}

float attention_scale(std::int64_t head_dim) {
  const float v = flush(static_cast<float>(head_dim));
  // A negative width returns a fixed quiet NaN pattern without calling the root, so the result's
  // bits do not depend on how the root treats negatives.
  if (v < 0.0f) return std::bit_cast<float>(0x7FC00000u);
  const float s = checks::numerics::portable_sqrtf(v);
  // Zero is answered directly instead of dividing by it. Ordinary widths reach the last line: 16
  // has root 4 and gives 0.25.
  if (s == 0.0f) return std::numeric_limits<float>::infinity();
  if (std::isinf(s)) return 0.0f;
  return flush(1.0f / s);
}

}  // namespace deruzo::transformer::block_options
