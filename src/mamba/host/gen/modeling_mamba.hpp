#pragma once
// The Mamba-1 block on the device shim: its weights, carried state and every activation of
// a forward as device buffers, the transfers and input refusals, the tree-ordered RMS norm,
// and the staged forward (norm, projections, causal convolution, selective scan, gate,
// residual) that the backward reruns. Bits equal the reference block's.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mamba/host/device_shim.hpp"
#include "mamba/host/gen/identity_trace.hpp"

namespace deruzo::mamba::host::gen::modeling_mamba {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;
using identity_trace::IdentityTrace;

// The block's parameters (row-major, the reference block's layouts); finite_checked turns
// true once the ten tensors passed the non-finite scan and is never cleared.
struct MambaDeviceWeights {
  std::int64_t d_model = 0, d_inner = 0, dt_rank = 0;
  bool finite_checked = false;
  DeviceBuffer norm_weight{0};      // [dm]
  DeviceBuffer in_proj_weight{0};   // [2·di, dm]
  DeviceBuffer conv1d_weight{0};    // [di, 4], tap 3 on the current input
  DeviceBuffer conv1d_bias{0};      // [di]
  DeviceBuffer x_proj_weight{0};    // [r + 32, di]
  DeviceBuffer dt_proj_weight{0};   // [di, r]
  DeviceBuffer dt_proj_bias{0};     // [di]
  DeviceBuffer A_log{0};            // [di, 16]
  DeviceBuffer D{0};                // [di]
  DeviceBuffer out_proj_weight{0};  // [dm, di]
};

// Carried between calls: the last four convolution inputs (oldest in slot 0) and the scan state.
struct MambaDeviceState {
  std::int64_t B = 0, d_inner = 0;
  DeviceBuffer conv_win{0};  // [B, di, 4]
  DeviceBuffer h{0};         // [B, di, 16]
};

// Every activation of one forward over (B, L); M = B·L rows, row b·L + t.
struct MambaDeviceStages {
  // Zero-filled buffers of the element counts below (at least one element each).
  MambaDeviceStages(std::int64_t B, std::int64_t L, std::int64_t d_model, std::int64_t d_inner, std::int64_t dt_rank);
  std::int64_t B, L, d_model, d_inner, dt_rank;
  DeviceBuffer norm_sumsq;    // [M]
  DeviceBuffer norm_out;      // [M, dm]
  DeviceBuffer xz;            // [M, 2·di]: x, then z
  DeviceBuffer A;             // [di, 16] = -exp(A_log)
  DeviceBuffer conv_out;      // [M, di] before SiLU
  DeviceBuffer u;             // [M, di] = SiLU(conv_out)
  DeviceBuffer conv_window;   // [B, di, 4] after the call
  DeviceBuffer x_proj_out;    // [M, r + 32]
  DeviceBuffer dt_raw;        // [M, di] before bias and softplus
  DeviceBuffer delta;         // [M, di]
  DeviceBuffer scan_y;        // [M, di]
  DeviceBuffer h_last;        // [B, di, 16]
  DeviceBuffer skip_out;      // [M, di]
  DeviceBuffer gate_out;      // [M, di]
  DeviceBuffer out_proj_out;  // [M, dm]
  DeviceBuffer residual_out;  // [M, dm] block output
  DeviceBuffer dt_in;         // [M, r]
  DeviceBuffer ssm_B;         // [M, 16]
  DeviceBuffer ssm_C;         // [M, 16]
};

// A zero-filled buffer of max(n, 1) elements and length n.
DeviceBuffer zeros(std::int64_t n);

// A new owning buffer holding the values (length = their count).
DeviceBuffer mamba_upload(const DeviceContext& ctx, std::span<const float> values);
// The first n values; n = length copies the whole buffer, 0 < n < length goes through a
// view, so n < 0 or n > length is the view's refusal ("mamba host: sub-buffer [0, <n>) ...").
std::vector<float> mamba_download(const DeviceContext& ctx, const DeviceBuffer& buffer, std::int64_t n);
// The first NaN or infinity in index order, refused by name (the reference blocks' texts).
void _refuse_nonfinite_named_host(std::string_view name, std::span<const float> values);
// Refuses, in order: "x" (B·L·dm values), then unless finite_checked the ten weights by
// their dotted names (finite_checked set when all pass), "state.conv_win", "state.h". A
// buffer shorter than its count is the download's refusal.
void mamba_refuse_bad_inputs(const DeviceContext& ctx, MambaDeviceWeights& weights, const DeviceBuffer& x,
                             const MambaDeviceState& state, std::int64_t B, std::int64_t L);

// RMS norm of M rows of width dm: sumsq[m] the row's sum of squares (32 strided lanes,
// balanced tree), out = flush(flush(weight) · flush(flush(x) · scale)). No refusal; buffer
// lengths are the caller's.
void mamba_rms_norm(const DeviceContext& ctx, const DeviceBuffer& sumsq, const DeviceBuffer& out,
                    const DeviceBuffer& x, const DeviceBuffer& weight, std::int64_t M, std::int64_t dm);

// The softplus step, the selective scan over L positions (state h advanced in place), the
// D skip and the SiLU(z) gate. Refuses negative sizes ("selective_scan_fn: negative shape
// (batch=<B> seqlen=<L> dim=<di>)") and short buffers ("selective_scan_fn: buffer '<name>'
// holds <n> floats, needs <need> for <shape>") after the softplus has run.
void mamba_selective_scan(const DeviceContext& ctx, MambaDeviceStages& stages, MambaDeviceState& state,
                          const MambaDeviceWeights& weights, std::int64_t B, std::int64_t L,
                          const IdentityTrace& trace, const std::string& prefix);

// The mixer: in_proj, A, convolution with the carried window and SiLU, x_proj, split,
// dt_proj, selective scan, out_proj. Called by the block forward.
void mamba_mixer_forward(const DeviceContext& ctx, MambaDeviceStages& stages, MambaDeviceState& state,
                         MambaDeviceWeights& weights, std::int64_t B, std::int64_t L, const IdentityTrace& trace,
                         const std::string& prefix);

// One block over B sequences of L positions from `state`: every activation into `stages`,
// the state advanced, the block output in stages.residual_out. Refuses, in order and before
// anything is written: "mamba_block_forward: B and L must be positive, got B=<B> L=<L>";
// "mamba_block_forward: stages were built for B=<b> L=<l> but the call is B=<B> L=<L>";
// "mamba_block_forward: the state's shape is not the call's (state B=<b> d_inner=<di>)";
// "mamba_block_forward: the weights' d_model is not the stages'"; then the input refusals.
void mamba_block_forward(const DeviceContext& ctx, MambaDeviceStages& stages, MambaDeviceState& state,
                         MambaDeviceWeights& weights, const DeviceBuffer& x, std::int64_t B, std::int64_t L,
                         const IdentityTrace& trace, const std::string& prefix);

}  // namespace deruzo::mamba::host::gen::modeling_mamba
