#pragma once
// The float32 rules and checks shared by the Mamba reference blocks (the non-finite
// refusal, SiLU, softplus, the inverse RMS of a row, the task count of a row stage) and the
// Mamba-1 reference block with its carried state.
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "checks/numerics.hpp"
#include "core/parallel.hpp"

namespace deruzo::mamba::checks {

// The eps of every RMS norm of the blocks (bits 0x3727c5ac).
inline const float kRmsEps = std::bit_cast<float>(0x3727c5acu);

// Refuses the first non-finite value (flat order) of the tensor `name`:
//   "mamba: NaN in <name> at flat index <i> REFUSED (row 39: NaN payloads are vendor-shaped;
//    no stage may record one)"   or   "mamba: infinity in <name> at flat index <i> REFUSED (row 39)".
void refuse_nonfinite(std::string_view name, std::span<const float> values);

// flush(flush(v) / flush(1 + e^-v)) with the portable exponential; NaN passes.
float silu(float v);
// v when v > 20 or NaN, else flush(log1p(e^v)) through the portable routines.
using deruzo::checks::numerics::softplus;
// 1 / sqrt(flush(flush(ss) / d) + eps) with the portable square root: +inf when the root
// is 0, +0 when it is +inf, NaN when NaN, else flush(1 / root).
float inv_rms(float ss, std::int64_t d, float eps);

// Tasks of a row stage of `items` items costing `cost` each: 1 below 131072 units (or
// fewer than 2 items), else min(workers, items, floor(items·cost / 65536), 1024) with
// workers the requested DERUZO_CPU_THREADS or the physical core count.
std::int64_t stage_tasks(std::int64_t items, std::int64_t cost);

// Runs body(begin, end) over [0, items) split into `tasks` contiguous ranges of
// ceil(items / tasks) (inline when tasks is 1); empty ranges are skipped.
template <class Body>
void run_stage(std::int64_t items, std::int64_t tasks, Body&& body) {
  if (items < 1) return;
  if (tasks <= 1) {
    body(std::int64_t{0}, items);
    return;
  }
  core::host_parallelize(
      [&](std::int64_t i) {
        auto [b, e] = core::task_range(i, items, tasks);
        if (b < e) body(b, e);
      },
      tasks);
}

// RMS norm of M rows of width d: sumsq[m] = mamba_rms_row_sumsq_list of row m, and
// out[m·d + j] = flush(flush(inv · flush(x)) · flush(weight[j])) with inv = inv_rms(sumsq, d,
// eps); rows split over stage tasks of cost `cost` each. sumsq and out are resized.
void rms_norm_rows(std::span<const float> x, std::int64_t M, std::int64_t d, std::span<const float> weight,
                   std::int64_t cost, std::vector<float>& sumsq, std::vector<float>& out);

// The same into lists the caller sized (sumsq: M, out: M·d).
void rms_norm_rows_into(std::span<const float> x, std::int64_t M, std::int64_t d, std::span<const float> weight,
                        std::int64_t cost, std::span<float> sumsq, std::span<float> out);

// Causal depthwise convolution of width 4 over L rows of B sequences, per (sequence,
// channel) task: the raw input of channel c at row t is src[(b·L + t)·stride + offset + c],
// at t = -3..-1 the window win[(b·C + c)·4 + 4 + t]. acc starts at flush(bias[c]) and takes
// flush(fma(flush(weight[c·4 + k]), flush(input at t - 3 + k), acc)) for k = 0..3; pre gets acc,
// post SiLU(acc) ([B·L, C] each), win_new the raw inputs at L-4..L-1 ([B, C, 4], unflushed).
void causal_conv4(std::span<const float> src, std::int64_t stride, std::int64_t offset, std::int64_t B,
                  std::int64_t L, std::int64_t C, std::span<const float> win, std::span<const float> weight,
                  std::span<const float> bias, std::vector<float>& pre, std::vector<float>& post,
                  std::vector<float>& win_new);

// The residual: out[i] = flush(flush(x[i]) + add[i]) over every element, split into stage
// tasks of cost 3. out is resized to x's length.
void residual_add(std::span<const float> x, std::span<const float> add, std::vector<float>& out);
// The same into a list of x's length.
void residual_add_into(std::span<const float> x, std::span<const float> add, std::span<float> out);

struct MambaDims {
  std::int64_t d_model;  // dm
  std::int64_t d_inner;  // di = 2·dm
  std::int64_t dt_rank;  // r = ceil(dm / 16)
};

// Row-major tensors with exactly these lengths (the entries build them).
struct MambaWeights {
  MambaDims dims;
  std::vector<float> norm_weight;      // [dm]
  std::vector<float> in_proj_weight;   // [2·di, dm]
  std::vector<float> conv1d_weight;    // [di, 4], tap 0 the oldest position
  std::vector<float> conv1d_bias;      // [di]
  std::vector<float> x_proj_weight;    // [r + 32, di]
  std::vector<float> dt_proj_weight;   // [di, r]
  std::vector<float> dt_proj_bias;     // [di]
  std::vector<float> A_log;            // [di, 16]
  std::vector<float> D;                // [di]
  std::vector<float> out_proj_weight;  // [dm, di]
};

// Carried per sequence: the last four convolution inputs (oldest in slot 0) and the scan state.
struct MambaState {
  MambaState(std::int64_t B, const MambaDims& dims);  // all +0
  std::vector<float> conv_win;  // [B, di, 4]
  std::vector<float> h;         // [B, di, 16]
};

// Every stage of one forward (M = B·L rows, row b·L + t).
struct MambaStages {
  std::vector<float> norm_sumsq;    // [M]
  std::vector<float> norm_out;      // [M, dm]
  std::vector<float> in_proj_out;   // [M, 2·di]
  std::vector<float> A;             // [di, 16]
  std::vector<float> conv_pre;      // [M, di]
  std::vector<float> conv_out;      // [M, di]
  std::vector<float> x_proj_out;    // [M, r + 32]
  std::vector<float> dt_proj_out;   // [M, di]
  std::vector<float> delta;         // [M, di]
  std::vector<float> scan_y;        // [M, di]
  std::vector<float> h_final;       // [B, di, 16]
  std::vector<float> skip_out;      // [M, di]
  std::vector<float> gate_out;      // [M, di]
  std::vector<float> out_proj_out;  // [M, dm]
  std::vector<float> out;           // [M, dm]
  std::vector<float> conv_win_new;  // [B, di, 4]
};

// One Mamba-1 block over B sequences of L positions (x is [B·L, dm]) from `state`, which
// holds the new window and scan state on return. Refuses, in order, a non-finite value in
// "x", each weight by its dotted name, "state.conv_win", "state.h", before anything is
// computed or written. Preconditions (B, L ≥ 1, exact lengths) abort when broken. The bits
// do not depend on the worker count.
MambaStages mamba_block_oracle(const MambaWeights& w, std::span<const float> x, std::int64_t B, std::int64_t L,
                               MambaState& state);

}  // namespace deruzo::mamba::checks
