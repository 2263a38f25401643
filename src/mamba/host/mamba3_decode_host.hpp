#pragma once
// One Mamba-3 decode step (one new token per sequence) over caller-held state, with the bits
// of mamba3_block_oracle for L = 1: only the new token's outputs and the open chunk's states
// are formed. The weights are read from caller memory once: with one batch row each range is
// multiplied where it lies, and with more each range is copied and multiplied while it is
// still in cache. The call's working lists are kept by its thread for the next step.
#include <cstdint>
#include <span>

#include "core/step_slots.hpp"

namespace deruzo::mamba::host::mamba3_decode_host {

// The caller buffers of one step in the order of the 25-slot list: x [B, d_model], the nine
// weights, the ten state lists (read, then written back), y and the four output states.
#define DERUZO_MAMBA3_DECODE_SLOTS(X) \
  X(const float*, x)                  \
  X(const float*, norm_weight)        \
  X(const float*, in_proj_weight)     \
  X(const float*, dt_bias)            \
  X(const float*, B_norm_weight)      \
  X(const float*, C_norm_weight)      \
  X(const float*, B_bias)             \
  X(const float*, C_bias)             \
  X(const float*, D)                  \
  X(const float*, out_proj_weight)    \
  X(float*, theta)                    \
  X(float*, h)                        \
  X(float*, buf_qrot)                 \
  X(float*, buf_krot)                 \
  X(float*, buf_v)                    \
  X(float*, buf_dt)                   \
  X(float*, buf_sig)                  \
  X(float*, buf_adt)                  \
  X(float*, input_states_k)           \
  X(float*, input_states_v)           \
  X(float*, y)                        \
  X(float*, h_last)                   \
  X(float*, k_last)                   \
  X(float*, v_last)                   \
  X(float*, theta_last)

// The buffers and sizes of one step.
struct Mamba3DecodeStep {
  DERUZO_STEP_SLOTS(Mamba3DecodeStep, DERUZO_MAMBA3_DECODE_SLOTS)
  std::int64_t B = 0, d_model = 0, buf_len = 0, pending = 0;

  static Mamba3DecodeStep from_slots(std::span<const std::int64_t> slots, std::int64_t B, std::int64_t d_model,
                                     std::int64_t buf_len, std::int64_t pending);
};

// Runs the step and returns true with the new buf_len when the general run would accept it
// with no input states pending (d_model a positive multiple of 32, buf_len in [0, 64],
// pending 0, B positive, sizes that fit), no value it scans is a NaN or an infinity, and
// the fifteen written buffers share no byte with each other. Otherwise returns false having
// written nothing; the general run then gives the refusal or the result. Every write comes
// after every read and check, so an output over an input keeps this path and its workers;
// `shared` says that the step's twenty-five buffers meet by the placement rule all the same
// (two of the fifteen state and output buffers written share a byte), and the general run
// then goes under the one-worker scope. The state lists are written where the step changes
// them (the rest holds its values).
bool mamba3_decode_fast(const Mamba3DecodeStep& step, std::int64_t& buf_len_out, bool& shared);
bool mamba3_decode_fast(const Mamba3DecodeStep& step, std::int64_t& buf_len_out);

}  // namespace deruzo::mamba::host::mamba3_decode_host
