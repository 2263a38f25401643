#pragma once
// Backward stages of the Mamba-3 block on the device shim. Cells take one flat grid index
// gid, float32 pointers and 32-bit sizes, return at once at or past their work count, write
// only their own outputs and flush every value they read and every result.
#include <cstdint>

#include "mamba/checks/mamba3_fixture.hpp"
#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::mamba3_backward {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

// One (row, head) item of the output gate and D skip, rows·heads items: for its 64 channels
// d_y = g·SiLU(z), d_z = (g·y)·(σ(z)·(1 + z·(1 − σ(z)))), d_v_skip = d_y·(D + qkdot), and
// d_qkdot = d_D_rows = Σ_p x·d_y by fused steps in increasing p. z and x are projection
// columns z_column + 64·h + p and x_column + 64·h + p of a row of row_width values.
void mamba3_gate_skip_backward_kernel(std::int64_t gid, float* d_y, float* d_z, float* d_v_skip, float* d_qkdot,
                                      float* d_D_rows, const float* d_gated, const float* y, const float* qkdot,
                                      const float* in_proj_out, const float* D, std::int32_t rows, std::int32_t heads,
                                      std::int32_t row_width, std::int32_t z_column, std::int32_t x_column);

// The gate and skip backward of M rows ([M, d_inner] and [M, H] buffers; in_proj_out [M, W]):
// one launch of the cell above with z column 0 and x column d_inner. No refusal.
void mamba3_backward_gate_skip_into(const DeviceContext& ctx, const DeviceBuffer& d_y, const DeviceBuffer& d_z,
                                    const DeviceBuffer& d_v_skip, const DeviceBuffer& d_qkdot,
                                    const DeviceBuffer& d_D_rows, const DeviceBuffer& d_gated, const DeviceBuffer& y,
                                    const DeviceBuffer& qkdot, const DeviceBuffer& in_proj_out, const DeviceBuffer& D,
                                    const checks::Mamba3Dims& dims, std::int64_t M);

// Angle gradients back through π·tanh(a)·dt, one index of a launch covering rows·32 (and
// rows·H when `mode` ≠ 0), rows = B·L, row r = b·L + t. d_angle_raw[r·32 + j] =
// (Σ_h angle_suffix[r][h][j]) · (1 − tanh²(a))·π with a = in_proj_out[r·W + A + j]; with
// mode ≠ 0 also d_dt_angle[r·H + h] = Σ_j fma(π·tanh(a_j), Σ_{t' ≥ t} d_theta[b][t'][h][j]),
// the suffix summed afresh in increasing t'. Sequential sums; d_dt_angle untouched for mode 0.
void mamba3_angle_reduce_kernel(std::int64_t gid, float* d_angle_raw, float* d_dt_angle, const float* angle_suffix,
                                const float* d_theta, const float* in_proj_out, std::int32_t B, std::int32_t L,
                                std::int32_t nheads, std::int32_t W, std::int32_t A, std::int32_t mode);

}  // namespace deruzo::mamba::host::gen::mamba3_backward
