#pragma once
// The small records of one decoder block (sizes, options, the carried key/value cache) and
// the checks that accept or refuse them before any tensor work. Every refusal is a
// deruzo::Refusal naming the rule and the offending value.
#include <cstdint>
#include <vector>

#include "core/f32_list.hpp"

namespace deruzo::transformer::block_options {

// The six sizes of a block.
struct TransformerDims {
  std::int64_t d_model = 0;
  std::int64_t n_heads = 0;
  std::int64_t n_kv_heads = 0;
  std::int64_t head_dim = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t rope_positions = 0;

  // Refuses the first failing rule: positive sizes, d_model = n_heads · head_dim (compared
  // exactly, never through a wrapped product), n_heads divisible by n_kv_heads, an even
  // head_dim, positive rope_positions.
  static void validate(const TransformerDims& dims);
};

// The seventeen per-block options, in the order of the params tail.
struct BlockOptions {
  float rope_theta = 10000.0f;
  std::int64_t rope_scaling = 0;  // 0 none, 1 linear, 2 llama3
  float rope_factor = 1.0f;
  float rope_low_freq_factor = 1.0f;
  float rope_high_freq_factor = 4.0f;
  std::int64_t original_max_position_embeddings = 8192;
  std::int64_t rope_dim = 0;  // 0 means head_dim
  std::int64_t max_positions = 8192;
  bool qkv_bias = false;
  bool o_bias = false;
  std::int64_t norm_kind = 0;  // 0 rmsnorm, 1 layernorm, 2 rmsnorm_offset
  float norm_eps = 1e-6f;
  bool norm_bias = false;
  std::int64_t mlp_kind = 0;  // 0 swiglu, 1 gelu, 2 gelu_tanh, 3 geglu, 4 geglu_tanh
  bool mlp_bias = false;
  bool qk_norm = false;
  float attn_softcap = 0.0f;  // +0.0: no cap

  // Refuses the first failing option rule against the block's head width.
  static void validate(const BlockOptions& options, std::int64_t head_dim);

  // params holds `base` call scalars, optionally followed by the 17 tail values (floats as
  // float32 bit patterns in [0, 2^32), flags non-zero for True). Exactly `base` values give
  // the defaults. Decodes only; refuses a wrong length or a float slot out of range.
  static BlockOptions from_params(const std::vector<std::int64_t>& params, std::int64_t base);

  // True for the MLP kinds that use gate_proj (0, 3, 4).
  bool gated() const { return mlp_kind == 0 || mlp_kind == 3 || mlp_kind == 4; }
  // The rotated columns per head: rope_dim when positive, else head_dim.
  std::int64_t effective_rope_dim(std::int64_t head_dim) const { return rope_dim > 0 ? rope_dim : head_dim; }
};

// The float32 with bit pattern `value`; refuses a value outside [0, 2^32) naming the slot.
float f32_from_bits_int(std::int64_t value, const char* name);

// The carried cache of one block: k_cache and v_cache hold B × n_kv_heads × slots × head_dim
// values, element [b][kvh][slot][e]; position p lives in slot p mod window (window ≥ 1),
// else in slot p.
struct TransformerKVCache {
  std::int64_t B = 0;
  std::int64_t n_kv_heads = 0;
  std::int64_t head_dim = 0;
  std::int64_t capacity = 0;
  std::int64_t filled = 0;
  std::int64_t window = 0;
  std::int64_t slots = 0;
  core::F32List k_cache;
  core::F32List v_cache;

  // A zeroed cache. Refuses B or capacity below 1, then a negative window. The dims are
  // taken as given (not validated); the caller guarantees the list size fits memory.
  static TransformerKVCache create(std::int64_t B, const TransformerDims& dims, std::int64_t capacity,
                                   std::int64_t window);
  // The slot of absolute position p.
  std::int64_t slot_of(std::int64_t p) const { return window > 0 ? p % window : p; }
};

// 1 / portable_sqrtf(head_dim) in float32 (64 gives 0.125); 0 gives +inf, negatives NaN.
float attention_scale(std::int64_t head_dim);

}  // namespace deruzo::transformer::block_options
