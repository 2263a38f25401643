#pragma once
// The Mamba-2 reference block: pre-norm, projections, causal convolution, clamped step
// sizes, the chunked state-space-duality scan in chunks of 256 rows with an open-chunk
// carry, D skip, gated RMS norm, output projection and residual.
#include <cstdint>
#include <span>
#include <vector>

#include "mamba/checks/mamba2_fixture.hpp"

namespace deruzo::mamba::checks {

inline constexpr std::int64_t kMamba2Chunk = 256;

// Carried between calls. The scan state h moves only at complete chunks; the rows of the
// unfinished chunk wait in the buffers (rows at and beyond buf_len are stale, never read).
struct Mamba2State {
  Mamba2State(std::int64_t B, const Mamba2Dims& dims);  // buf_len 0, every list +0
  std::int64_t B, d_model, d_inner, nheads;
  std::int64_t buf_len = 0;           // 0 .. 255
  std::vector<float> conv_win;        // [B, conv_dim, 4] raw xBC inputs, oldest in slot 0
  std::vector<float> h;               // [B, nheads, 64, 128] at the last committed boundary
  std::vector<float> buf_xbc;         // [B, 256, conv_dim] convolution output after SiLU
  std::vector<float> buf_dtraw;       // [B, 256, nheads] raw step sizes (before dt_bias)
};

// Every intermediate of one call (BL = B·L new rows, row b·L + t; T = t_work working rows
// per sequence; nc = n_chunks). seg_decay, cb, chunk_states and states_in are large and
// read by nobody but inspection: they are kept only when the call asks for them, else empty.
struct Mamba2Stages {
  std::int64_t buf_len_in = 0;  // the state's buf_len on entry; kept in the record, nothing reads it
  std::int64_t t_work = 0, n_chunks = 0;
  std::vector<float> norm_sumsq;     // [BL]
  std::vector<float> norm_out;       // [BL, d_model]
  std::vector<float> in_proj_out;    // [BL, d_proj]
  std::vector<float> A;              // [nheads]
  std::vector<float> conv_pre;       // [BL, conv_dim]
  std::vector<float> conv_out;       // [BL, conv_dim]
  std::vector<float> conv_win_new;   // [B, conv_dim, 4]
  std::vector<float> dt;             // [BL, nheads]
  std::vector<float> x_dt;           // [BL, d_inner] (the scan leaves [B·T, d_inner])
  std::vector<float> dA_cumsum;      // [B, nheads, nc, 256]
  std::vector<float> seg_decay;      // [B, nc, nheads, 256, 256]
  std::vector<float> cb;             // [B, nc, 256, 256]
  std::vector<float> y_diag;         // [BL, d_inner]
  std::vector<float> decay_states;   // [B, nheads, nc, 256]
  std::vector<float> chunk_states;   // [B, nc, nheads, 64, 128]
  std::vector<float> states_in;      // [B, nc, nheads, 64, 128]
  std::vector<float> y_off;          // [BL, d_inner]
  std::vector<float> y_ssd;          // [BL, d_inner]
  std::vector<float> skip_out;       // [BL, d_inner]
  std::vector<float> gate_out;       // [BL, d_inner]
  std::vector<float> gate_sumsq;     // [BL]
  std::vector<float> gate_norm_out;  // [BL, d_inner]
  std::vector<float> out_proj_out;   // [BL, d_model]
  std::vector<float> out;            // [BL, d_model]
  std::vector<float> h_final;        // [B, nheads, 64, 128] after the last working row
  std::vector<float> h_committed;    // [B, nheads, 64, 128] the carried h after the call
};

// The step size of a raw projection value w of a head: softplus(w + bias) clamped to
// [dt_lo, dt_hi] in the float32 total order (-0 < +0; dt_lo > dt_hi gives dt_hi), the
// quiet NaN 0x7fc00000 when any operand is NaN, flushed. dt_lo, dt_hi already flushed.
float mamba2_step_size(float w, float bias, float dt_lo, float dt_hi);

// The chunked scan over a working window of T rows per sequence. x: [B, T, conv_dim]
// (after SiLU), dt: [B, T, nheads] clamped, A: [nheads], h: [B, nheads, 64, 128] in/out.
// Fills n_chunks, x_dt, dA_cumsum, y_diag, decay_states, y_off, y_ssd, h_final of
// `stages` for all B·T rows (and the four large lists when keep_large); on return h[b] is
// the state at the end of the last complete chunk of sequence b (unchanged when T < 256).
// Sequences and heads run as parallel tasks, each walking its chunks in order; the bits do
// not depend on the task count. Preconditions (abort otherwise): B, T ≥ 1, exact lengths.
void ssd_core_oracle(std::span<const float> x, std::span<const float> dt, std::span<const float> A, std::int64_t B,
                     std::int64_t T, const Mamba2Dims& dims, std::vector<float>& h, Mamba2Stages& stages,
                     bool keep_large);

// One Mamba-2 block over L new rows of B sequences (x is [B·L, d_model]) continuing
// `state`. Refuses, in this order and before anything is computed or written: a non-finite
// value in "x", each weight by its dotted name, "state.conv_win", "state.h",
// "state.buf_xbc", "state.buf_dtraw" (stale rows included); then a length of x other than
// B·L·d_model: "mamba2_block_oracle: <len> input values for B = <B>, l = <L>, d_model = <dm>".
// On success the state is replaced by the advanced one. Preconditions (abort otherwise):
// B, L ≥ 1, 0 ≤ buf_len ≤ 255, dims as Mamba2Dims says, exact weight and state lengths.
// The bits do not depend on the worker count.
Mamba2Stages mamba2_block_oracle(const Mamba2Weights& w, std::span<const float> x, std::int64_t B, std::int64_t L,
                                 float dt_lo, float dt_hi, Mamba2State& state, bool keep_large = false);

}  // namespace deruzo::mamba::checks
