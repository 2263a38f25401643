#pragma once
// The parameter set of one decoder block and its refusals: sizes, option-gated presence,
// then finiteness. Matrices are stored output-major ([out, in]).
#include <cstdint>
#include <span>
#include <vector>

#include "transformer/block_options.hpp"

namespace deruzo::transformer::checks::transformer_fixture {

using block_options::BlockOptions;
using block_options::TransformerDims;

// Nine tensors always present (gate_proj only for a gated MLP), eleven optional ones
// present only when their option asks; an absent tensor is an empty list.
struct TransformerWeights {
  TransformerDims dims;
  std::vector<float> input_layernorm_weight;           // d_model
  std::vector<float> post_attention_layernorm_weight;  // d_model
  std::vector<float> q_proj_weight;                    // n_heads·head_dim × d_model
  std::vector<float> k_proj_weight;                    // n_kv_heads·head_dim × d_model
  std::vector<float> v_proj_weight;                    // n_kv_heads·head_dim × d_model
  std::vector<float> o_proj_weight;                    // d_model × n_heads·head_dim
  std::vector<float> gate_proj_weight;                 // intermediate × d_model (gated kinds)
  std::vector<float> up_proj_weight;                   // intermediate × d_model
  std::vector<float> down_proj_weight;                 // d_model × intermediate
  BlockOptions options;
  std::vector<float> q_proj_bias;                    // qkv_bias
  std::vector<float> k_proj_bias;                    // qkv_bias
  std::vector<float> v_proj_bias;                    // qkv_bias
  std::vector<float> o_proj_bias;                    // o_bias
  std::vector<float> input_layernorm_bias;           // norm_bias
  std::vector<float> post_attention_layernorm_bias;  // norm_bias
  std::vector<float> up_proj_bias;                   // mlp_bias
  std::vector<float> down_proj_bias;                 // mlp_bias
  std::vector<float> gate_proj_bias;                 // mlp_bias and a gated MLP
  std::vector<float> q_norm_weight;                  // qk_norm
  std::vector<float> k_norm_weight;                  // qk_norm
};

// Options against head_dim, then every element count (required, then optional in field
// order), then the NaN/infinity scan of all twenty tensors; the first failure is refused.
// The dims are not validated here (callers have done it).
void refuse_bad_weights(const TransformerWeights& weights);

// Refuses the first NaN ("transformer: NaN in <name> at flat index <i> ...") or infinity.
void refuse_nonfinite(const char* name, std::span<const float> values);

// Refuses a length other than `wanted`.
void _refuse_wrong_length(const char* name, std::int64_t length, __int128 wanted);
// enabled: refuses a length other than `wanted`; otherwise any non-zero length.
void _refuse_optional(const char* name, std::int64_t length, __int128 wanted, bool enabled);

}  // namespace deruzo::transformer::checks::transformer_fixture
