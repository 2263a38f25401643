#pragma once
// One Mamba-2 decode step (one new row per sequence) over caller-held state, with the bits
// of mamba2_block_oracle for L = 1: only the new row's outputs and the open chunk's state
// are formed. The weights are read from caller memory once: with one batch row each range is
// multiplied where it lies, and with more each range is copied and multiplied while it is
// still in cache. The call's working lists are kept by its thread for the next step.
#include <cstdint>
#include <span>

#include "core/step_slots.hpp"

namespace deruzo::mamba::host::mamba2_decode_host {

// The caller buffers of one step in the order of the 16-slot list: x [B, d_model], the nine
// weights, conv_win, h, buf_xbc, buf_dtraw (read, then written back), y [B, d_model] and
// h_last [B, nheads, 64, 128].
#define DERUZO_MAMBA2_DECODE_SLOTS(X) \
  X(const float*, x)                  \
  X(const float*, norm_weight)        \
  X(const float*, in_proj_weight)     \
  X(const float*, conv1d_weight)      \
  X(const float*, conv1d_bias)        \
  X(const float*, dt_bias)            \
  X(const float*, A_log)              \
  X(const float*, D)                  \
  X(const float*, norm_gated_weight)  \
  X(const float*, out_proj_weight)    \
  X(float*, conv_win)                 \
  X(float*, h)                        \
  X(float*, buf_xbc)                  \
  X(float*, buf_dtraw)                \
  X(float*, y)                        \
  X(float*, h_last)

// The buffers and sizes of one step.
struct Mamba2DecodeStep {
  DERUZO_STEP_SLOTS(Mamba2DecodeStep, DERUZO_MAMBA2_DECODE_SLOTS)
  std::int64_t B = 0, d_model = 0, buf_len = 0;
  float dt_lo = 0.0f, dt_hi = 0.0f;

  static Mamba2DecodeStep from_slots(std::span<const std::int64_t> slots, std::int64_t B, std::int64_t d_model,
                                     std::int64_t buf_len, float dt_lo, float dt_hi);
};

// Runs the step and returns true with the new buf_len ((buf_len + 1) mod 256) when the
// general run would accept it (d_model a positive multiple of 32, buf_len in [0, 256), B
// positive, sizes that fit), no value read is a NaN or an infinity, and the six written
// buffers share no byte with each other. Otherwise returns false having written nothing;
// the general run then gives the refusal or the result. Every write comes after every read
// and check, so an output over an input keeps this path and its workers; `shared` says
// that the step's sixteen buffers meet by the placement rule all the same (two of the six
// state and output buffers written share a byte), and the general run then goes under the
// one-worker scope. The state buffers are written where the step changes them (the rest
// holds its values).
bool mamba2_decode_fast(const Mamba2DecodeStep& step, std::int64_t& buf_len_out, bool& shared);
bool mamba2_decode_fast(const Mamba2DecodeStep& step, std::int64_t& buf_len_out);

}  // namespace deruzo::mamba::host::mamba2_decode_host
