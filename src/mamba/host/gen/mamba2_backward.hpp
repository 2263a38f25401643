#pragma once
// The gated tail of the Mamba-2 backward on the device shim: its workspace.
#include <cstdint>

#include "mamba/checks/mamba2_fixture.hpp"
#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::mamba2_backward {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

// The gradients of the output projection, gated norm, SiLU gate, D skip, input projection
// and block norm (M = B·L rows). Every buffer holds max(count, 1) elements, zero-filled;
// ones holds 1.0 in all M.
struct Mamba2BackwardTail {
  Mamba2BackwardTail(const DeviceContext& ctx, const mamba::checks::Mamba2Dims& dims, std::int64_t M);
  DeviceBuffer dgnorm_out;      // [M, di]
  DeviceBuffer d_out_proj_w;    // [dm, di]
  DeviceBuffer dgnorm_gate;     // [M, di]
  DeviceBuffer d_norm_gated_w;  // [di]
  DeviceBuffer dskip_out;       // [M, di]
  DeviceBuffer dz;              // [M, di]
  DeviceBuffer dy;              // [M, nh, 64]
  DeviceBuffer dx_skip;         // [M, di]
  DeviceBuffer dD_part;         // [M, nh]
  DeviceBuffer d_D;             // [nh]
  DeviceBuffer d_in_proj;       // [M, row_stride]
  DeviceBuffer dnorm_out;       // [M, dm]
  DeviceBuffer d_in_proj_w;     // [row_stride, dm]
  DeviceBuffer dx;              // [M, dm]
  DeviceBuffer d_norm_w;        // [dm]
  DeviceBuffer dnorm_w_part;    // [M, dm]
  DeviceBuffer dgnorm_w_part;   // [M, di]
  DeviceBuffer ones;            // [M] = 1
  DeviceBuffer spare_1;         // [1]
  DeviceBuffer spare_2;         // [1]
};

// ---- The tail's grid cells (gid, then pointers and 32-bit sizes; nothing past n). ----

// RMS-norm backward of one row r < rows of width W from its stored sum of squares:
// dx = a·rstd − (x·rstd³/W)·Σ x·a with a = dy·w (sequential sum), dw_part = (x·rstd)·dy.
void mamba2_gnorm_backward_kernel(std::int64_t gid, float* dx, float* dw_part, const float* dy, const float* x,
                                  const float* sumsq, const float* weight, std::int32_t rows, std::int32_t width);
// grad_skip = g·SiLU(z), dz = (g·skip)·SiLU'(z), z the first d_inner columns of in_proj_out.
void mamba2_silu_gate_backward_kernel(std::int64_t gid, float* grad_skip, float* dz, const float* g, const float* skip,
                                      const float* in_proj_out, std::int32_t n, std::int32_t d_inner,
                                      std::int32_t row_stride);
// One (row, head): d_scan = g, dx_skip = g·D, dD_part = Σ_p g·x over the head's channels.
void mamba2_d_skip_backward_kernel(std::int64_t gid, float* d_scan, float* dx_skip, float* dD_part, const float* g,
                                   const float* x_src, const float* D, std::int32_t n, std::int32_t d_inner,
                                   std::int32_t conv_dim, std::int32_t head_dim);
// dx += grad_output, in place.
void m2_residual_join_cell(std::int64_t gid, float* dx, const float* grad_output, std::int32_t n);
// d_in_proj rows: dz, then d_xbc, then d_dt_raw (bits copied).
void m2_in_proj_grad_rows_cell(std::int64_t gid, float* d_in_proj, const float* dz, const float* d_xbc,
                               const float* d_dt_raw, std::int32_t M, std::int32_t d_inner, std::int32_t conv_dim,
                               std::int32_t row_stride, std::int32_t nheads);

// ---- Stages of the tail (each launches its cells, then the column-sum GEMMs). ----

// dgnorm_gate, dgnorm_w_part, d_norm_gated_w = ones·dgnorm_w_part.
void mamba2_backward_gnorm_into(const DeviceContext& ctx, Mamba2BackwardTail& tail, const DeviceBuffer& gnorm_gate,
                                const DeviceBuffer& gnorm_sumsq, const DeviceBuffer& norm_gated_weight,
                                const mamba::checks::Mamba2Dims& dims, std::int64_t M);
// dskip_out, dz.
void mamba2_backward_silu_gate_into(const DeviceContext& ctx, Mamba2BackwardTail& tail, const DeviceBuffer& skip_out,
                                    const DeviceBuffer& in_proj_out, const mamba::checks::Mamba2Dims& dims,
                                    std::int64_t M);
// dy, dx_skip, dD_part, d_D = ones·dD_part.
void mamba2_backward_d_skip_into(const DeviceContext& ctx, Mamba2BackwardTail& tail, const DeviceBuffer& silu_out,
                                 const DeviceBuffer& D, const mamba::checks::Mamba2Dims& dims, std::int64_t M);
// d_in_proj rows, dnorm_out = d_in_proj·in_proj.weight, d_in_proj_w = d_in_projᵀ·norm_out.
void mamba2_backward_input_projection_into(const DeviceContext& ctx, Mamba2BackwardTail& tail,
                                           const DeviceBuffer& dxbc_in, const DeviceBuffer& ddt_raw,
                                           const DeviceBuffer& norm_out, const DeviceBuffer& in_proj_weight,
                                           const mamba::checks::Mamba2Dims& dims, std::int64_t M);
// dx and dnorm_w_part of the pre-norm, d_norm_w = ones·dnorm_w_part, then dx += grad_output.
void mamba2_backward_block_norm_into(const DeviceContext& ctx, Mamba2BackwardTail& tail,
                                     const DeviceBuffer& grad_output, const DeviceBuffer& x,
                                     const DeviceBuffer& norm_sumsq, const DeviceBuffer& norm_weight,
                                     const mamba::checks::Mamba2Dims& dims, std::int64_t M);

}  // namespace deruzo::mamba::host::gen::mamba2_backward
