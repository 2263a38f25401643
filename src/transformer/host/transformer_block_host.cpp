#include "transformer/host/transformer_block_host.hpp"

#include <utility>

namespace deruzo::transformer::host::transformer_block_host {

TransformerWeights transformer_host_weights_opts(std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads,
                                                 std::int64_t head_dim, std::int64_t intermediate_size,
                                                 std::int64_t rope_positions, const BlockOptions& options,
                                                 WeightLists l) {
  block_options::TransformerDims dims{d_model, n_heads, n_kv_heads, head_dim, intermediate_size, rope_positions};
  block_options::TransformerDims::validate(dims);
  TransformerWeights w;
  w.dims = dims;
  w.input_layernorm_weight = std::move(l.input_layernorm_weight);
  w.post_attention_layernorm_weight = std::move(l.post_attention_layernorm_weight);
  w.q_proj_weight = std::move(l.q_proj_weight);
  w.k_proj_weight = std::move(l.k_proj_weight);
  w.v_proj_weight = std::move(l.v_proj_weight);
  w.o_proj_weight = std::move(l.o_proj_weight);
  w.gate_proj_weight = std::move(l.gate_proj_weight);
  w.up_proj_weight = std::move(l.up_proj_weight);
  w.down_proj_weight = std::move(l.down_proj_weight);
  w.options = options;
  w.q_proj_bias = std::move(l.q_proj_bias);
  w.k_proj_bias = std::move(l.k_proj_bias);
  w.v_proj_bias = std::move(l.v_proj_bias);
  w.o_proj_bias = std::move(l.o_proj_bias);
  w.input_layernorm_bias = std::move(l.input_layernorm_bias);
  w.post_attention_layernorm_bias = std::move(l.post_attention_layernorm_bias);
  w.up_proj_bias = std::move(l.up_proj_bias);
  w.down_proj_bias = std::move(l.down_proj_bias);
  w.gate_proj_bias = std::move(l.gate_proj_bias);
  w.q_norm_weight = std::move(l.q_norm_weight);
  w.k_norm_weight = std::move(l.k_norm_weight);
  checks::transformer_fixture::refuse_bad_weights(w);
  return w;
}

TransformerWeights transformer_host_weights(std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads,
                                            std::int64_t head_dim, std::int64_t intermediate_size,
                                            std::int64_t rope_positions, std::vector<float> input_layernorm_weight,
                                            std::vector<float> post_attention_layernorm_weight,
                                            std::vector<float> q_proj_weight, std::vector<float> k_proj_weight,
                                            std::vector<float> v_proj_weight, std::vector<float> o_proj_weight,
                                            std::vector<float> gate_proj_weight, std::vector<float> up_proj_weight,
                                            std::vector<float> down_proj_weight) {
  WeightLists l;
  l.input_layernorm_weight = std::move(input_layernorm_weight);
  l.post_attention_layernorm_weight = std::move(post_attention_layernorm_weight);
  l.q_proj_weight = std::move(q_proj_weight);
  l.k_proj_weight = std::move(k_proj_weight);
  l.v_proj_weight = std::move(v_proj_weight);
  l.o_proj_weight = std::move(o_proj_weight);
  l.gate_proj_weight = std::move(gate_proj_weight);
  l.up_proj_weight = std::move(up_proj_weight);
  l.down_proj_weight = std::move(down_proj_weight);
  return transformer_host_weights_opts(d_model, n_heads, n_kv_heads, head_dim, intermediate_size, rope_positions,
                                       BlockOptions{}, std::move(l));
}

}  // namespace deruzo::transformer::host::transformer_block_host
