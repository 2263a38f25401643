#pragma once
// The Mamba-2 block on the device shim: the weight and carried-state records, the input
// refusal, and the forward's grid cells (A, convolution, window, open-chunk row joins, dt,
// open-chunk refresh, D skip, SiLU gate, residual). Each cell is one flat grid index gid
// followed by raw float32 pointers and 32-bit sizes; it returns at once for gid at or past
// its own work count and writes only its own outputs. Every result is flushed.
#include <cstdint>

#include <string>

#include "mamba/host/device_shim.hpp"
#include "mamba/host/gen/identity_trace.hpp"

namespace deruzo::mamba::host::gen::mamba2 {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

// The nine weights in the order of Mamba2Weights; skip_weight_scan false makes the input
// refusal scan them.
struct Mamba2DeviceWeights {
  std::int64_t d_model = 0, d_inner = 0, nheads = 0;
  bool skip_weight_scan = false;
  DeviceBuffer norm_weight{0};        // [dm]
  DeviceBuffer in_proj_weight{0};     // [2·di + 256 + nh, dm]
  DeviceBuffer conv1d_weight{0};      // [di + 256, 4]
  DeviceBuffer conv1d_bias{0};        // [di + 256]
  DeviceBuffer dt_bias{0};            // [nh]
  DeviceBuffer A_log{0};              // [nh]
  DeviceBuffer D{0};                  // [nh]
  DeviceBuffer norm_gated_weight{0};  // [di]
  DeviceBuffer out_proj_weight{0};    // [dm, di]
};

// The carried state: window, state at the last chunk boundary, open-chunk rows.
struct Mamba2DeviceState {
  std::int64_t B = 0, d_model = 0, d_inner = 0, nheads = 0, buf_len = 0;
  DeviceBuffer conv_win{0};   // [B, conv_dim, 4]
  DeviceBuffer h{0};          // [B, nh, 64, 128]
  DeviceBuffer buf_xbc{0};    // [B, 256, conv_dim]
  DeviceBuffer buf_dtraw{0};  // [B, 256, nh]
};

// Every activation of one forward over B sequences of L new rows continuing q0 open-chunk
// rows (T = q0 + L working rows per sequence, nc = max(1, ceil(T / 256)) chunks).
struct Mamba2DeviceStages {
  // Zero-filled buffers of the element counts below (at least one element each).
  Mamba2DeviceStages(std::int64_t B, std::int64_t L, std::int64_t q0, std::int64_t d_model, std::int64_t d_inner,
                     std::int64_t nheads);
  std::int64_t B, L, q0, T, nc, d_model, d_inner, nheads;
  DeviceBuffer norm_sumsq;    // [B·L]
  DeviceBuffer norm_out;      // [B·L, dm]
  DeviceBuffer in_proj_out;   // [B·L, row_stride]: z, xBC, dt_raw
  DeviceBuffer A;             // [nh]
  DeviceBuffer conv_out;      // [B·L, conv_dim] before SiLU
  DeviceBuffer silu_out;      // [B·L, conv_dim]
  DeviceBuffer conv_window;   // [B, conv_dim, 4]
  DeviceBuffer dt_raw;        // [B, T, nh] open-chunk rows, then this call's
  DeviceBuffer dt;            // [B, T, nh]
  DeviceBuffer xbc;           // [B, T, conv_dim]
  DeviceBuffer xd;            // [B, T, di]
  DeviceBuffer adt;           // [B, T, nh]
  DeviceBuffer dacs;          // [B, nh, nc, 256]
  DeviceBuffer seg_L;         // [B, nc, nh, 256, 256]
  DeviceBuffer cb_G;          // [B, nc, 256, 256]
  DeviceBuffer ydiag;         // [B, T, di]
  DeviceBuffer decay_states;  // [B, nh, nc, 256]
  DeviceBuffer cstate;        // [B, nc, nh, 64, 128]
  DeviceBuffer pass_states;   // [B, nc, nh, 64, 128]
  DeviceBuffer yoff;          // [B, T, di]
  DeviceBuffer y;             // [B, T, di]
  DeviceBuffer h_last;        // [B, nh, 64, 128]
  DeviceBuffer skip_out;      // [B·L, di]
  DeviceBuffer gnorm_gate;    // [B·L, di]
  DeviceBuffer gnorm_sumsq;   // [B·L]
  DeviceBuffer gnorm_out;     // [B·L, di]
  DeviceBuffer out_proj_out;  // [B·L, dm]
  DeviceBuffer residual_out;  // [B·L, dm] block output
};

// This call's rows of a [B, q0 + L, width] work buffer, to the trace (nothing while it is off).
void _record_work_slice(const DeviceContext& ctx, const identity_trace::IdentityTrace& trace, const std::string& tag,
                        const DeviceBuffer& buf, std::int64_t B, std::int64_t L, std::int64_t q0, std::int64_t width);

// One block over L new rows of B sequences continuing `state` (advanced in place: window,
// h at the last chunk boundary, open-chunk rows, buf_len). Refuses, in order, before any
// work: "mamba2_block_forward: B and L must be positive, got B=<B> L=<L>"; "mamba2_block_
// forward: stages were built for B=<b> L=<l> q0=<q> but the call is B=<B> L=<L> q0=<buf_len>";
// "mamba2_block_forward: the state's shape is not the call's"; "mamba2_block_forward: the
// weights' d_model is not the stages'"; then the input refusal. Bits equal the reference block's.
void mamba2_block_forward(const DeviceContext& ctx, Mamba2DeviceStages& stages, Mamba2DeviceState& state,
                          const Mamba2DeviceWeights& weights, const DeviceBuffer& x, std::int64_t B, std::int64_t L,
                          float dt_lo, float dt_hi, const identity_trace::IdentityTrace& trace,
                          const std::string& prefix);

// Refuses the first NaN or infinity, scanning in order "x" (B·L·dm), the nine weights by
// their dotted names (unless skip_weight_scan), "state.conv_win", "state.h",
// "state.buf_xbc", "state.buf_dtraw"; a buffer shorter than its count is the download's
// sub-buffer refusal. Nothing is written.
void mamba2_refuse_bad_inputs(const DeviceContext& ctx, const Mamba2DeviceWeights& weights, const DeviceBuffer& x,
                              const Mamba2DeviceState& state, std::int64_t B, std::int64_t L);

// ---- The forward's cells (n the work count of each). ----

// A[g] = −flush(exp(flush(A_log[g]))), n = nheads.
void m2_a_cell(std::int64_t gid, float* out, const float* a_log, std::int32_t n);
// One (batch, channel) pair walks its L positions: bias + Σ_k w_k·x(t − 3 + k) by flushed
// FMAs, before position 0 from window slots 1..3; conv_out and SiLU into silu_out.
void m2_conv_kernel(std::int64_t gid, float* conv_out, float* silu_out, const float* in_proj_out, const float* weight,
                    const float* bias, const float* conv_win, std::int32_t B, std::int32_t L, std::int32_t x_col,
                    std::int32_t conv_dim, std::int32_t row_stride);
// The new window, n = 4·B·conv_dim: the old window shifted by L, then the newest inputs.
void m2_window_cell(std::int64_t gid, float* conv_window, const float* in_proj_out, const float* conv_win,
                    std::int32_t B, std::int32_t L, std::int32_t x_col, std::int32_t conv_dim,
                    std::int32_t row_stride);
// xbc rows [B·S][conv_dim], S = q0 + L: the q0 open-chunk rows, then silu_out's rows.
void m2_xbc_rows_cell(std::int64_t gid, float* xbc, const float* buf_xbc, const float* silu_out, std::int32_t B,
                      std::int32_t L, std::int32_t q0, std::int32_t conv_dim, std::int32_t cap);
// dt_raw rows [B·S][nheads]: the open-chunk rows, then in_proj_out's dt columns.
void m2_dt_raw_rows_cell(std::int64_t gid, float* dt_raw, const float* buf_dtraw, const float* in_proj_out,
                         std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t nheads, std::int32_t d_inner,
                         std::int32_t conv_dim, std::int32_t row_stride, std::int32_t cap);
// dt = clamp(softplus(dt_raw + dt_bias), dt_lo, dt_hi) in the float32 total order; NaN gives 0x7fc00000.
void m2_dt_kernel(std::int64_t gid, float* dt, const float* dt_raw, const float* dt_bias, std::int32_t n,
                  std::int32_t nheads, float dt_lo, float dt_hi);
// The last q0' joined rows back into the open-chunk buffers, n = B·q0'·(conv_dim + nheads).
void m2_open_chunk_cell(std::int64_t gid, float* buf_xbc, float* buf_dtraw, const float* xbc, const float* dt_raw,
                        std::int32_t B, std::int32_t S, std::int32_t q0n, std::int32_t conv_dim, std::int32_t nheads,
                        std::int32_t cap);
// skip_out = y(new row) + x·D, n = B·L·64·nheads.
void m2_skip_kernel(std::int64_t gid, float* skip_out, const float* y, const float* silu_out, const float* D,
                    std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t nheads, std::int32_t conv_dim);
// gnorm_gate = skip_out · SiLU(z), n = B·L·d_inner.
void m2_gate_kernel(std::int64_t gid, float* gnorm_gate, const float* skip_out, const float* in_proj_out,
                    std::int32_t n, std::int32_t d_inner, std::int32_t row_stride);
// out = flush(flush(x) + flush(out_proj_out)).
void m2_residual_cell(std::int64_t gid, float* out, const float* x, const float* out_proj_out, std::int32_t n);

}  // namespace deruzo::mamba::host::gen::mamba2
