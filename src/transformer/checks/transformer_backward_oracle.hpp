#pragma once
// The backward of the default decoder block (RMSNorm, SwiGLU, rotary grouped-query causal
// attention with an optional window, no biases) from the activations its forward saved.
// Every product, sum and flush has a fixed order, so no gradient depends on the worker count.
#include <cstdint>
#include <span>
#include <vector>

#include "transformer/checks/transformer_oracle.hpp"

namespace deruzo::transformer::checks::transformer_backward_oracle {

using transformer_fixture::TransformerWeights;
using transformer_oracle::RopeTable;
using transformer_oracle::TransformerStages;

// dg[i]: gradient of the SiLU input g from the gradient dsi of its output (n values each).
std::vector<float> silu_backward_into(std::span<const float> dsi, std::span<const float> g, std::int64_t n);

// RMS norm (kind 0, eps 1e-6) backward over rows × d: dot[r] = Σ x·dy·w, dx the input
// gradient, dprod the per-element weight-gradient terms (summed over rows by the caller).
void rms_norm_backward_into(std::span<const float> dy, std::span<const float> x, std::span<const float> wnorm,
                            std::span<const float> sumsq, std::int64_t rows, std::int64_t d, std::vector<float>& dot,
                            std::vector<float>& dx, std::vector<float>& dprod);

// Softmax backward over B·H·L rows of S keys; row r's query sits at key q_off + r mod L and
// sees the causal (and windowed) keys only in its dot product; ds is written for every key.
// q_off < 0 means no mask.
void softmax_backward_into(std::span<const float> dy, std::span<const float> y, std::int64_t B, std::int64_t H,
                           std::int64_t L, std::int64_t S, std::vector<float>& zdot, std::vector<float>& ds,
                           std::int64_t q_off, std::int64_t window);

// The transposed rotation of B·L tokens of heads × head_dim at positions pos0 + t mod L,
// over all head_dim columns. Refuses a position outside the table before writing.
std::vector<float> rope_backward_into(std::span<const float> dout, std::int64_t heads, std::int64_t head_dim,
                                      std::int64_t B, std::int64_t L, std::int64_t pos0, const RopeTable& rope);

// Every gradient of one backward, in this order (layouts in the comments).
struct TransformerGrads {
  std::vector<float> d_residual2, d_down_out, dmg, d_down_proj_weight, d_silu, d_up, d_gate, d_gate_proj_weight,
      d_up_proj_weight, d_norm2_out, norm2_dot, d_post_attention_layernorm_weight, d_norm2_in, d_residual1,
      d_o_proj_out, dctx, d_o_proj_weight;
  std::vector<float> d_attn_weights, zdot, ds, dsc, dqk;  // score layout [B][H][L][S]; zdot per row
  std::vector<float> d_q;                                 // [B][L][H·hd]
  std::vector<float> d_k, d_v;                            // [B][K][S][hd]
  std::vector<float> d_k_rot, d_v_proj_out, d_q_proj_out, d_k_proj_out, d_q_proj_weight, d_k_proj_weight,
      d_v_proj_weight, d_norm1_out, norm1_dot, d_input_layernorm_weight, d_norm1_in, d_x;
};

// The backward of the call (B, L, pos0, window) whose forward gave `fwd`. Refuses, before
// allocating anything: dims, B/L/pos0, len(d_out), the saved output's length, the value
// window's length, the weights' length, the table's head_dim, then a non-finite d_out.
// Saved fields whose lengths the forward fixes are checked too: a mismatch is an internal
// error. The options and optional tensors of `weights` are not read.
TransformerGrads transformer_block_backward_oracle(const TransformerWeights& weights, const TransformerStages& fwd,
                                                   std::span<const float> d_out, std::int64_t B, std::int64_t L,
                                                   std::int64_t pos0, const RopeTable& rope, std::int64_t window);

// Query-row and key-row gradients of the attention as single fma chains in a fixed order;
// d_q holds B·L·H·hd and d_k, d_v B·K·S·hd values on entry (contents irrelevant).
void _bwd_attention_chains(std::span<const float> dqk, std::span<const float> k_window, std::span<const float> q_rot,
                           std::span<const float> attn_weights, std::span<const float> dctx, std::vector<float>& d_q,
                           std::vector<float>& d_k, std::vector<float>& d_v, std::int64_t B, std::int64_t L,
                           std::int64_t S, std::int64_t H, std::int64_t K, std::int64_t group, std::int64_t hd,
                           std::int64_t qdim, std::int64_t q_off, std::int64_t window);

}  // namespace deruzo::transformer::checks::transformer_backward_oracle
