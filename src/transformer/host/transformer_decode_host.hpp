#pragma once
// One decode step of a decoder block (one new position per batch row) over caller-held KV
// caches, with the bits of transformer_host_forward and the block oracle for L = 1. x, the
// small tensors and the carried cache positions are copied into the call's own storage once.
// The projection weights are read from caller memory once: with one batch row each range is
// multiplied where it lies, and with more each range is copied and multiplied while it is
// still in cache. The storage is kept by the calling thread and its workers for the next
// step, so a step takes no page faults.
#include <cstdint>
#include <span>

#include "transformer/block_options.hpp"

namespace deruzo::transformer::host::transformer_decode_host {

// The caller buffers and sizes of one step, laid out as the 24-slot list: x (B × d_model),
// the nine weights (slot 7, gate_proj, null for an ungated MLP), the two caches (B ×
// n_kv_heads × capacity × head_dim each, capacity = window when window > 0, else
// max_tokens; read, then rewritten), y (B × d_model) and the eleven optional tensors of
// slots 13 to 23 (null when absent).
struct DecodeStep {
  const float* x = nullptr;
  const float* weights[9] = {};  // slots 1 to 9
  float* k_cache = nullptr;
  float* v_cache = nullptr;
  float* y = nullptr;
  const float* tail[11] = {};  // slots 13 to 23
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
// their checks, no value read is a NaN or an infinity, and y and the two caches are three
// separate buffers. Otherwise it returns false having written nothing, and the general
// path must run (it gives the refusal, or the result for overlapping outputs). y, then the
// K cache, then the V cache are written only after every value has been read and checked.
bool transformer_decode_fast(const DecodeStep& step, std::int64_t& filled);

}  // namespace deruzo::transformer::host::transformer_decode_host
