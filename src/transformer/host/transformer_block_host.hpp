#pragma once
// Assembly of a checked TransformerWeights record from owned lists: the weights of a block
// are copied out of caller memory once, then only these records are read.
#include <cstdint>
#include <vector>

#include "transformer/checks/transformer_fixture.hpp"

namespace deruzo::transformer::host::transformer_block_host {

using checks::transformer_fixture::TransformerWeights;
using block_options::BlockOptions;

// The twenty lists in field order: the nine required ones, then the eleven optional.
struct WeightLists {
  std::vector<float> input_layernorm_weight, post_attention_layernorm_weight, q_proj_weight, k_proj_weight,
      v_proj_weight, o_proj_weight, gate_proj_weight, up_proj_weight, down_proj_weight;
  std::vector<float> q_proj_bias, k_proj_bias, v_proj_bias, o_proj_bias, input_layernorm_bias,
      post_attention_layernorm_bias, up_proj_bias, down_proj_bias, gate_proj_bias, q_norm_weight, k_norm_weight;
};

// Validates the six sizes, moves the lists into a record and runs refuse_bad_weights on
// it; the first refusal is raised unchanged.
TransformerWeights transformer_host_weights_opts(std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads,
                                                 std::int64_t head_dim, std::int64_t intermediate_size,
                                                 std::int64_t rope_positions, const BlockOptions& options,
                                                 WeightLists lists);

// The same with the default options (RMSNorm, SwiGLU, no biases) and the nine required
// lists in field order; the optional tensors are empty.
TransformerWeights transformer_host_weights(std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads,
                                            std::int64_t head_dim, std::int64_t intermediate_size,
                                            std::int64_t rope_positions, std::vector<float> input_layernorm_weight,
                                            std::vector<float> post_attention_layernorm_weight,
                                            std::vector<float> q_proj_weight, std::vector<float> k_proj_weight,
                                            std::vector<float> v_proj_weight, std::vector<float> o_proj_weight,
                                            std::vector<float> gate_proj_weight, std::vector<float> up_proj_weight,
                                            std::vector<float> down_proj_weight);

}  // namespace deruzo::transformer::host::transformer_block_host
