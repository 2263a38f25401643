#pragma once
// The Mamba-3 block on the device shim: the weight, carried-state and stage records, the
// forward's input refusal, the trace of working-sequence rows and the A and step-size cell.
// Cells take one flat grid index gid, raw float32 pointers and 32-bit sizes; they return at
// once for gid at or past their work count and write only their own outputs.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mamba/checks/mamba3_fixture.hpp"
#include "mamba/host/device_shim.hpp"
#include "mamba/host/gen/identity_trace.hpp"

namespace deruzo::mamba::host::gen::mamba3 {

using checks::Mamba3Dims;
using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

// The nine weights of Mamba3Weights, uploaded in field order (H = nheads, W = in_proj width).
struct Mamba3DeviceWeights {
  Mamba3DeviceWeights(const DeviceContext& ctx, const checks::Mamba3Weights& w);
  Mamba3Dims dims;
  DeviceBuffer norm_weight;      // [dm]
  DeviceBuffer in_proj_weight;   // [W, dm]
  DeviceBuffer dt_bias;          // [H]
  DeviceBuffer B_norm_weight;    // [128]
  DeviceBuffer C_norm_weight;    // [128]
  DeviceBuffer B_bias;           // [H, 128]
  DeviceBuffer C_bias;           // [H, 128]
  DeviceBuffer D;                // [H]
  DeviceBuffer out_proj_weight;  // [dm, di]
};

// The carried state of one block; a fresh state (buf_len 0, not pending, every element +0).
struct Mamba3DeviceState {
  Mamba3DeviceState(std::int64_t B, const Mamba3Dims& dims);
  std::int64_t B;
  Mamba3Dims dims;
  std::int64_t buf_len = 0;
  bool pending = false;
  DeviceBuffer theta;     // [B, H, 32]
  DeviceBuffer h;         // [B, H, 64, 128]
  DeviceBuffer buf_qrot;  // [B, 64, H, 128]
  DeviceBuffer buf_krot;  // [B, 64, H, 128]
  DeviceBuffer buf_v;     // [B, 64, H, 64]
  DeviceBuffer buf_dt;    // [B, 64, H]
  DeviceBuffer buf_sig;   // [B, 64, H]
  DeviceBuffer buf_adt;   // [B, 64, H]
  DeviceBuffer input_k;   // [B, H, 128]
  DeviceBuffer input_v;   // [B, H, 64]
};

// Every activation of one forward over B sequences of L new rows after q0 carried rows
// (T = q0 + L working rows, nchunks = max(1, ceil(T / 64))); zero-filled, each buffer at
// least one element. "ext" buffers run over the working sequence, row q0 + l is new row l.
struct Mamba3DeviceStages {
  Mamba3DeviceStages(std::int64_t B, std::int64_t L, std::int64_t q0, const Mamba3Dims& dims);
  std::int64_t B, L, q0, T, nchunks;
  Mamba3Dims dims;
  DeviceBuffer norm_sumsq;    // [B·L]
  DeviceBuffer norm_out;      // [B·L, dm]
  DeviceBuffer in_proj_out;   // [B·L, W]
  DeviceBuffer A_out;         // [B·L, H]
  DeviceBuffer dt_out;        // [B·L, H]
  DeviceBuffer adt_ext;       // [B, T, H]
  DeviceBuffer sigma_ext;     // [B, T, H]
  DeviceBuffer dt_ext;        // [B, T, H]
  DeviceBuffer alpha;         // [B, T, H]
  DeviceBuffer beta;          // [B, T, H]
  DeviceBuffer gamma;         // [B, T, H]
  DeviceBuffer bn;            // [B·L, 128]
  DeviceBuffer cn;            // [B·L, 128]
  DeviceBuffer angles;        // [B, L, H, 32]
  DeviceBuffer qrot_ext;      // [B, T, H, 128]
  DeviceBuffer krot_ext;      // [B, T, H, 128]
  DeviceBuffer qkdot;         // [B, L, H]
  DeviceBuffer kscaled;       // [B, T, H, 128]
  DeviceBuffer v_ext;         // [B, T, H, 64]
  DeviceBuffer dacs;          // [B, H, nc, 64]
  DeviceBuffer seg_l;         // [B, nc, H, 64, 64]
  DeviceBuffer scores;        // [B, nc, H, 64, 64]
  DeviceBuffer chunk_states;  // [B, nc, H, 64, 128]
  DeviceBuffer yintra;        // [B, L, H, 64]
  DeviceBuffer ystate;        // [B, L, H, 64]
  DeviceBuffer y;             // [B, L, H, 64]
  DeviceBuffer gated;         // [B, L, H, 64]
  DeviceBuffer out_proj_out;  // [B·L, dm]
  DeviceBuffer residual_out;  // [B·L, dm]
  DeviceBuffer h_last;        // [B, H, 64, 128]
  DeviceBuffer k_last;        // [B, H, 128]
  DeviceBuffer v_last;        // [B, H, 64]
  DeviceBuffer theta_last;    // [B, H, 32]
};

// Refuses the first NaN or infinity ("mamba: NaN in <name> at flat index <i> ..."), in
// order: "x" (B·L·dm), the nine weights by dotted name, the eight state buffers over all 64
// open-chunk rows, and only while pending "input_states.k", "input_states.v". A buffer
// shorter than its count gets the sub-buffer text and stops the scan. Nothing is written.
void mamba3_refuse_bad_inputs(const DeviceContext& ctx, const Mamba3DeviceWeights& weights, const DeviceBuffer& x,
                              const Mamba3DeviceState& state, std::int64_t B, std::int64_t L);

// The rows skip .. skip + rows − 1 of each of nb blocks of a [nb, skip + rows, width] list.
std::vector<float> _work_slice_rows(std::span<const float> values, std::int64_t nb, std::int64_t rows,
                                    std::int64_t skip, std::int64_t width);

// This call's rows of a working-sequence buffer, to the trace; returns at once without
// reading the buffer while the trace is off (every trace of this build).
void _record_work_slice(const DeviceContext& ctx, const identity_trace::IdentityTrace& trace, const std::string& tag,
                        const DeviceBuffer& buf, std::int64_t nb, std::int64_t rows, std::int64_t skip,
                        std::int64_t width);

// One (row, head) cell, n = B·L·H: A = clamp(−m) between a_lo and a_hi in the float32
// total order (m = a + 1 for a ≥ 0, else 1 / (1 − a); a NaN gives 0x7fc00000) and
// dt = softplus(raw dt + dt_bias) (x > 20 or NaN passes x through), every value flushed.
void m3_a_dt_kernel(std::int64_t gid, float* A, float* dt, const float* in_proj_out, const float* dt_bias,
                    std::int32_t n, std::int32_t nheads, std::int32_t row_stride, std::int32_t dt_col,
                    std::int32_t a_col, float a_lo, float a_hi);

// RMS norm of the 128-wide B and C blocks of each projection row, each with its own weight,
// no bias: out = flush(weight · flush(rinv · x)), rinv = 1 / sqrt(eps + Σx² · 2^-7); n = rows.
void m3_bcnorm_kernel(std::int64_t gid, float* bn, float* cn, const float* in_proj_out, const float* B_weight,
                      const float* C_weight, std::int32_t rows, std::int32_t row_stride, std::int32_t b_col,
                      std::int32_t c_col, float eps);
// Open-chunk rows in front of the new rows: one of the 323 values (q 128, k 128, v 64, dt,
// sigma, A·dt) of buffer row r to working row r; n = B·q0·H·323. Bit copies.
void m3_assemble_buf_kernel(std::int64_t gid, float* qrot_ext, float* krot_ext, float* v_ext, float* dt_ext,
                            float* sigma_ext, float* adt_ext, const float* buf_qrot, const float* buf_krot,
                            const float* buf_v, const float* buf_dt, const float* buf_sig, const float* buf_adt,
                            std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t nheads, std::int32_t cap);
// The last chunk's keep working rows back into buffer rows 0 .. keep − 1; n = B·keep·H·323.
void m3_buffer_update_kernel(std::int64_t gid, float* buf_qrot, float* buf_krot, float* buf_v, float* buf_dt,
                             float* buf_sig, float* buf_adt, const float* qrot_ext, const float* krot_ext,
                             const float* v_ext, const float* dt_ext, const float* sigma_ext, const float* adt_ext,
                             std::int32_t B, std::int32_t T, std::int32_t keep, std::int32_t nheads, std::int32_t cap);

// One block over L new rows of B sequences (x is [B·L, d_model]) continuing `state`, every
// activation into `stages`. Refuses, in order, before any work: "mamba3_block_forward: B and
// L must be positive, got B=<B> L=<L>"; "mamba3_block_forward: stages were built for B=<b>
// L=<l> q0=<q> but the call is B=<B> L=<L> q0=<buf_len>"; "mamba3_block_forward: the
// state's shape is not the call's"; "mamba3_block_forward: the weights' d_model is not the
// stages'"; then the input refusal. Records shorter than their counts abort. Afterwards the
// state carries theta, h at the last chunk's start, the last chunk's rows and buf_len;
// pending is cleared. Bits do not depend on the worker count.
void mamba3_block_forward(const DeviceContext& ctx, Mamba3DeviceStages& stages, Mamba3DeviceState& state,
                          const Mamba3DeviceWeights& weights, const DeviceBuffer& x, std::int64_t B, std::int64_t L,
                          const identity_trace::IdentityTrace& trace, const std::string& tag);

}  // namespace deruzo::mamba::host::gen::mamba3
