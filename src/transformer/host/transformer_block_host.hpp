#pragma once
// Assembly of a checked TransformerWeights record from owned lists: the weights of a block
// are copied out of caller memory once, then only these records are read.
#include <cstdint>
#include <span>
#include <vector>

#include "transformer/checks/transformer_backward_oracle.hpp"
#include "transformer/checks/transformer_fixture.hpp"

namespace deruzo::transformer::host::transformer_block_host {

using checks::transformer_fixture::TransformerWeights;
using block_options::BlockOptions;

// The twenty lists in field order: the nine required ones, then the eleven optional.
struct WeightLists {
  core::F32List input_layernorm_weight, post_attention_layernorm_weight, q_proj_weight, k_proj_weight,
      v_proj_weight, o_proj_weight, gate_proj_weight, up_proj_weight, down_proj_weight;
  core::F32List q_proj_bias, k_proj_bias, v_proj_bias, o_proj_bias, input_layernorm_bias,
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

// The window of a cache that never leaves the call: one of at least `capacity` positions
// masks nothing and keeps every position in its own slot, exactly as no window (0) does,
// so it is stored as 0 rather than as a ring of `window` slots.
std::int64_t internal_cache_window(std::int64_t window, std::int64_t capacity);

// True when the options match the defaults in every field the block passes read (floats
// by bit pattern; the rotary scaling factors are not compared).
bool default_block_options(const BlockOptions& options);

// The ten gradients a caller receives, moved out of a backward's record: d_x, the two norm
// weights, then q, k, v, o, gate, up and down projection weights.
std::vector<std::vector<float>> caller_gradients(checks::transformer_backward_oracle::TransformerGrads&& g);

// The stateless backward of a default-options block as a full prefill from position 0:
// refuses a negative window, then non-default options (listing the record's values); then
// builds the rotary table (rope_positions positions), a fresh cache of capacity L, reruns
// the forward and returns d_x, d_input_layernorm_weight, d_post_attention_layernorm_weight,
// d_q_proj_weight, d_k_proj_weight, d_v_proj_weight, d_o_proj_weight, d_gate_proj_weight,
// d_up_proj_weight, d_down_proj_weight. x and d_out hold B × L × d_model values.
std::vector<std::vector<float>> transformer_host_backward(const TransformerWeights& weights, std::span<const float> x,
                                                          std::span<const float> d_out, std::int64_t B,
                                                          std::int64_t L, std::int64_t window);

// The result of transformer_host_forward: the block output (B·L·d_model), the block's own
// caches when asked for (else empty; `slots` positions per (batch row, KV head), of which
// the first `out_positions` go back to the caller) and the positions held afterwards.
struct HostForwardResult {
  std::vector<float> y;
  core::F32List k_cache;
  core::F32List v_cache;
  std::int64_t rows = 0, slots = 0, out_positions = 0, head_dim = 0;
  std::int64_t count = 0;
};

// Writes the returned caches in the caller's layout, the K buffer, then the V buffer (each
// k_cache.size() values): with window 0 the packed layout for `count` positions followed by
// zeros, with window > 0 the ring storage as it is. In parallel ranges; nothing when the
// caches were not asked for.
void write_caches(const HostForwardResult& r, float* k_dst, float* v_dst);

// One block forward over caller-carried caches. The carried lists are both empty or both
// B·n_kv_heads·capacity·head_dim values (capacity = window when window > 0, else
// max_tokens): with window 0 the first cached_tokens positions packed as
// [B][n_kv_heads][cached_tokens][head_dim], with window > 0 the ring storage itself.
// Refuses, in order: cached_tokens outside [0, max_tokens], a negative window, carried
// lists of the wrong size, then the cache, dims, options, rotary table (max_tokens rows)
// and block refusals. The carried lists are only read (they may be the caller's buffers).
// When return_caches, the result holds the block's own caches, which write_caches puts
// back in the same layouts, the packed one for cached_tokens + L positions.
HostForwardResult transformer_host_forward(const TransformerWeights& weights, std::span<const float> x,
                                           std::int64_t B, std::int64_t L, std::int64_t max_tokens,
                                           std::int64_t cached_tokens, std::int64_t window,
                                           std::span<const float> k_cache, std::span<const float> v_cache,
                                           bool return_caches, bool int15);

}  // namespace deruzo::transformer::host::transformer_block_host
