#pragma once
// One decode step of a decoder block (one new position per batch row) over caller-held KV
// caches, with the bits of transformer_host_forward and the block oracle for L = 1. x and
// the small tensors are copied into the call's own storage once; the carried cache
// positions are read where they lie, and the write-back moves them in place.
// The projection weights are read from caller memory once: with one batch row each range is
// multiplied where it lies, and with more each range is copied and multiplied while it is
// still in cache. The storage is kept by the calling thread and its workers for the next
// step, so a step takes no page faults.
#include <cstdint>
#include <span>

#include "core/step_slots.hpp"
#include "transformer/block_options.hpp"

namespace deruzo::transformer::host::transformer_decode_host {

// The caller buffers of one step in the order of the 24-slot list: x (B × d_model), the
// nine weights (gate_proj_weight null for an ungated MLP), the two caches (B × n_kv_heads ×
// capacity × head_dim each, capacity = window when window > 0, else max_tokens; read, then
// rewritten), y (B × d_model) and the eleven optional tensors (null when absent).
#define DERUZO_TRANSFORMER_DECODE_SLOTS(X)         \
  X(const float*, x)                               \
  X(const float*, input_layernorm_weight)          \
  X(const float*, post_attention_layernorm_weight) \
  X(const float*, q_proj_weight)                   \
  X(const float*, k_proj_weight)                   \
  X(const float*, v_proj_weight)                   \
  X(const float*, o_proj_weight)                   \
  X(const float*, gate_proj_weight)                \
  X(const float*, up_proj_weight)                  \
  X(const float*, down_proj_weight)                \
  X(float*, k_cache)                               \
  X(float*, v_cache)                               \
  X(float*, y)                                     \
  X(const float*, q_proj_bias)                     \
  X(const float*, k_proj_bias)                     \
  X(const float*, v_proj_bias)                     \
  X(const float*, o_proj_bias)                     \
  X(const float*, input_layernorm_bias)            \
  X(const float*, post_attention_layernorm_bias)   \
  X(const float*, up_proj_bias)                    \
  X(const float*, down_proj_bias)                  \
  X(const float*, gate_proj_bias)                  \
  X(const float*, q_norm_weight)                   \
  X(const float*, k_norm_weight)

// The buffers and sizes of one step.
struct DecodeStep {
  DERUZO_STEP_SLOTS(DecodeStep, DERUZO_TRANSFORMER_DECODE_SLOTS)
  std::int64_t B = 0, d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0, max_tokens = 0,
               cached_tokens = 0, window = 0;
  block_options::BlockOptions options;

  // The step of a 24-slot address list (0: no buffer) and the call's sizes.
  static DecodeStep from_slots(std::span<const std::int64_t> slots, std::int64_t B, std::int64_t d_model,
                               std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
                               std::int64_t intermediate, std::int64_t max_tokens, std::int64_t cached_tokens,
                               std::int64_t window, const block_options::BlockOptions& options);
};

// Runs the step and returns true with `filled` = cached_tokens + 1 when the general path
// would accept it: shapes, options, optional tensors, rotary table and position all pass
// their checks, no value read is a NaN or an infinity, and y and the two caches share no
// byte with each other. Otherwise it returns false having written nothing, and the general
// path must run (it gives the refusal, or the result). y, then the K cache, then the V
// cache are written only after every value has been read and checked, so an output over an
// input keeps this path and its workers; `shared` says that the step's buffers meet by the
// placement rule all the same (core/placement.hpp: y and the two caches over each other),
// and the general path then runs under the one-worker scope.
bool transformer_decode_fast(const DecodeStep& step, std::int64_t& filled, bool& shared);
bool transformer_decode_fast(const DecodeStep& step, std::int64_t& filled);

}  // namespace deruzo::transformer::host::transformer_decode_host
