#pragma once
// The parameter set of one decoder block and its refusals: sizes, option-gated presence,
// then finiteness. Matrices are stored output-major ([out, in]).
#include <cstdint>
#include <span>
#include <vector>

#include "core/f32_list.hpp"
#include "transformer/block_options.hpp"

namespace deruzo::transformer::checks::transformer_fixture {

using block_options::BlockOptions;
using block_options::TransformerDims;

// Nine tensors always present (gate_proj only for a gated MLP), eleven optional ones
// present only when their option asks; an absent tensor is an empty list. A list copied
// with core::F32List::copy_scanned carries its finiteness, so the checks do not rescan it.
struct TransformerWeights {
  TransformerDims dims;
  core::F32List input_layernorm_weight;           // d_model
  core::F32List post_attention_layernorm_weight;  // d_model
  core::F32List q_proj_weight;                    // n_heads·head_dim × d_model
  core::F32List k_proj_weight;                    // n_kv_heads·head_dim × d_model
  core::F32List v_proj_weight;                    // n_kv_heads·head_dim × d_model
  core::F32List o_proj_weight;                    // d_model × n_heads·head_dim
  core::F32List gate_proj_weight;                 // intermediate × d_model (gated kinds)
  core::F32List up_proj_weight;                   // intermediate × d_model
  core::F32List down_proj_weight;                 // d_model × intermediate
  BlockOptions options;
  core::F32List q_proj_bias;                    // qkv_bias
  core::F32List k_proj_bias;                    // qkv_bias
  core::F32List v_proj_bias;                    // qkv_bias
  core::F32List o_proj_bias;                    // o_bias
  core::F32List input_layernorm_bias;           // norm_bias
  core::F32List post_attention_layernorm_bias;  // norm_bias
  core::F32List up_proj_bias;                   // mlp_bias
  core::F32List down_proj_bias;                 // mlp_bias
  core::F32List gate_proj_bias;                 // mlp_bias and a gated MLP
  core::F32List q_norm_weight;                  // qk_norm
  core::F32List k_norm_weight;                  // qk_norm
};

// Options against head_dim, then every element count (required, then optional in field
// order), then the NaN/infinity scan of all twenty tensors; the first failure is refused.
// The dims are not validated here (callers have done it).
void refuse_bad_weights(const TransformerWeights& weights);

// Refuses the first NaN ("transformer: NaN in <name> at flat index <i> ...") or infinity.
void refuse_nonfinite(const char* name, std::span<const float> values);
// The same, using the index the list carries when it has one.
void refuse_nonfinite(const char* name, const core::F32List& values);

// Refuses a length other than `wanted`.
void _refuse_wrong_length(const char* name, std::int64_t length, __int128 wanted);
// enabled: refuses a length other than `wanted`; otherwise any non-zero length.
void _refuse_optional(const char* name, std::int64_t length, __int128 wanted, bool enabled);

}  // namespace deruzo::transformer::checks::transformer_fixture
