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

// RMS-norm backward of one projection row's 128-wide B (or C) block, rows items. gy[j] is
// the head sum (h ascending from +0) of d_heads[(row·nheads + h)·128 + j]; x the projection
// columns [col, col + 128) of a row of `row_stride` values; rinv as the forward's norm
// (eps 1e-5). d_cols = rinv·(gy·w − c·x) with c = rinv²·(Σ fma(x, gy·w))·2^-7, and
// d_norm_rows = gy·(rinv·x), both [rows, 128].
void mamba3_bcnorm_backward_kernel(std::int64_t gid, float* d_cols, float* d_norm_rows, const float* d_heads,
                                   const float* in_proj_out, const float* norm_weight, std::int32_t rows,
                                   std::int32_t nheads, std::int32_t row_stride, std::int32_t col);
// One launch of the cell above over M rows; col is 2·d_inner for B, 2·d_inner + 128 for C.
void mamba3_backward_bcnorm_into(const DeviceContext& ctx, const DeviceBuffer& d_cols, const DeviceBuffer& d_norm_rows,
                                 const DeviceBuffer& d_heads, const DeviceBuffer& in_proj_out,
                                 const DeviceBuffer& norm_weight, std::int64_t rows, const checks::Mamba3Dims& dims,
                                 std::int64_t col);

// One element of the [rows, W] input-projection gradient, n = rows·W: the flushed value of
// its block's source (z, x [rows, d_inner]; B, C [rows, 128]; dt, A, trap [rows, nheads];
// angles [rows, 32]), in the projection's column order.
void mamba3_pack_in_proj_backward_kernel(std::int64_t gid, float* d_in_proj_out, const float* dz, const float* dx,
                                         const float* dB, const float* dC, const float* d_dt, const float* dA,
                                         const float* d_trap, const float* d_angles, std::int32_t n,
                                         std::int32_t d_inner, std::int32_t nheads, std::int32_t W);
void mamba3_backward_pack_in_proj_into(const DeviceContext& ctx, const DeviceBuffer& d_in_proj_out,
                                       const DeviceBuffer& d_z, const DeviceBuffer& d_xs, const DeviceBuffer& d_B_cols,
                                       const DeviceBuffer& d_C_cols, const DeviceBuffer& d_dt_pre,
                                       const DeviceBuffer& d_A, const DeviceBuffer& d_trap,
                                       const DeviceBuffer& d_angle_raw, std::int64_t rows,
                                       const checks::Mamba3Dims& dims);

// RMS-norm backward of one block input row of d_model values, rows items: rinv from the
// forward's sum of squares (v = sumsq / d_model + 1e-5); dx = rinv·(gy·w − c·x) with
// c = rinv²·(Σ fma(x, gy·w)) / d_model, d_norm_rows = gy·(rinv·x), both [rows, d_model].
void mamba3_block_norm_backward_kernel(std::int64_t gid, float* dx, float* d_norm_rows, const float* d_norm_out,
                                       const float* x, const float* norm_sumsq, const float* norm_weight,
                                       std::int32_t rows, std::int32_t d_model);
// dx[i] += dy[i] (flushed operands and sum), i < n.
void mamba3_residual_grad_kernel(std::int64_t gid, float* dx, const float* dy, std::int32_t n);
// The norm cell over M rows, then the residual path added in a second launch.
void mamba3_backward_block_norm_into(const DeviceContext& ctx, const DeviceBuffer& dx, const DeviceBuffer& d_norm_rows,
                                     const DeviceBuffer& d_norm_out, const DeviceBuffer& dy, const DeviceBuffer& x,
                                     const DeviceBuffer& norm_sumsq, const DeviceBuffer& norm_weight,
                                     std::int64_t rows, const checks::Mamba3Dims& dims);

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

// Product rule of adt = A·dt over `count` (row, head) cells: d_A_rate = d_adt·dt, d_dt_adt = d_adt·A.
void mamba3_backward_adt_product_into(const DeviceContext& ctx, const DeviceBuffer& d_A_rate,
                                      const DeviceBuffer& d_dt_adt, const DeviceBuffer& d_adt, const DeviceBuffer& a,
                                      const DeviceBuffer& dt, std::int64_t count);

// Gradient of the raw A value through A = min(−m, −0.0001): d_A = −(g·d_A_rate) with m, g = a + 1, 1
// (a ≥ 0) or 1 / (1 − a), m² otherwise; +0 where m < 0.0001 (the clamp acted); n = rows·H.
void mamba3_a_heavy_tail_backward_kernel(std::int64_t gid, float* d_A, const float* d_A_rate,
                                         const float* in_proj_out, std::int32_t n, std::int32_t nheads,
                                         std::int32_t row_stride, std::int32_t a_col);
void mamba3_backward_a_heavy_tail_into(const DeviceContext& ctx, const DeviceBuffer& d_A, const DeviceBuffer& d_A_rate,
                                       const DeviceBuffer& in_proj_out, std::int64_t rows,
                                       const checks::Mamba3Dims& dims);

// Gradient of the raw step size through the softplus: s = d_dt_a + d_dt_angle, times σ(x)
// for x = raw + dt_bias ≤ 20, else s; written to both outputs; n = rows·H.
void mamba3_dt_softplus_partial_kernel(std::int64_t gid, float* d_dt_pre, float* d_dt_pre_reduce, const float* d_dt_a,
                                       const float* d_dt_angle, const float* in_proj_out, const float* dt_bias,
                                       std::int32_t n, std::int32_t nheads, std::int32_t row_stride,
                                       std::int32_t dt_col);
void mamba3_backward_dt_partial_into(const DeviceContext& ctx, const DeviceBuffer& d_dt_pre,
                                     const DeviceBuffer& d_dt_pre_reduce, const DeviceBuffer& d_dt_a,
                                     const DeviceBuffer& d_dt_angle, const DeviceBuffer& in_proj_out,
                                     const DeviceBuffer& dt_bias, std::int64_t rows, const checks::Mamba3Dims& dims);

// dseg[b, c, h, i, j] = Σ_p d_y[i][p]·((q_i·k'_j)·v_j[p]) for j < i inside a chunk of Q rows
// (128-term then 64-term fused sums), +0 elsewhere; n = B·nc·H·Q·Q.
void mamba3_s16_dseg_kernel(std::int64_t gid, float* dseg, const float* d_y, const float* qrot_ext,
                            const float* kscaled, const float* v_ext, std::int32_t B, std::int32_t L, std::int32_t H,
                            std::int32_t Q);
// d_adt_seg at chunk position pos = Σ over rows r ≥ pos (existing), columns < pos of dseg·seg_l,
// +0 at pos 0; n = B·L·H.
void mamba3_seg_to_adt_kernel(std::int64_t gid, float* d_adt_seg, const float* dseg, const float* seg_l,
                              std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t Q);
// Both launches in order ([B·L, H] gradients, [B, nc, H, Q, Q] dseg and seg_l).
void mamba3_backward_seg_adt_into(const DeviceContext& ctx, const DeviceBuffer& dseg, const DeviceBuffer& d_adt_seg,
                                  const DeviceBuffer& d_y, const DeviceBuffer& qrot_ext, const DeviceBuffer& kscaled,
                                  const DeviceBuffer& v_ext, const DeviceBuffer& seg_l, std::int64_t B, std::int64_t L,
                                  const checks::Mamba3Dims& dims, std::int64_t chunk);

// The reverse running sum of d_dacs inside each chunk, from its last existing row back; n = B·nc·H.
void mamba3_dacs_reverse_kernel(std::int64_t gid, float* d_adt_dacs, const float* d_dacs, std::int32_t B,
                                std::int32_t L, std::int32_t H, std::int32_t Q);
void mamba3_backward_dacs_to_adt_into(const DeviceContext& ctx, const DeviceBuffer& d_adt_dacs,
                                      const DeviceBuffer& d_dacs, std::int64_t B, std::int64_t L, std::int64_t H,
                                      std::int64_t chunk);

// Block sums of d_theta over 64-position blocks, folded from each block's last position down;
// n = nblk·B·H·32, item ((b·H + h)·32 + i)·nblk + k.
void mamba3_angle_chunk_sum_kernel(std::int64_t gid, float* angle_block_sums, const float* d_theta, std::int32_t B,
                                   std::int32_t L, std::int32_t nheads);
// In-block suffix sums S[t] of d_theta starting from the block's exclusive suffix; same items.
void mamba3_angle_suffix_kernel(std::int64_t gid, float* angle_suffix, const float* d_theta,
                                const float* angle_block_sums, std::int32_t B, std::int32_t L, std::int32_t nheads);
// d_dt_angle[p, h] = Σ_i fma(π·tanh(raw_i), S_i) and S_i ← S_i·dt; n = rows·H.
void mamba3_angle_suffix_dt_kernel(std::int64_t gid, float* d_dt_angle, float* angle_suffix, const float* in_proj_out,
                                   const float* dt_ext, std::int32_t rows, std::int32_t nheads, std::int32_t W,
                                   std::int32_t A);
// The angle gradient d_theta [B·L, H, 32] back to the 32 raw angle columns (d_angle_raw
// [B·L, 32]) and the step size (d_dt_angle [B·L, H]) in five ordered launches; the two
// scratch buffers hold B·L·H·32 and B·H·32·nblk values.
void mamba3_backward_angle_into(const DeviceContext& ctx, const DeviceBuffer& angle_suffix,
                                const DeviceBuffer& d_angle_raw, const DeviceBuffer& d_dt_angle,
                                const DeviceBuffer& d_theta, const DeviceBuffer& dt_ext,
                                const DeviceBuffer& in_proj_out, std::int64_t B, std::int64_t L,
                                const checks::Mamba3Dims& dims, const DeviceBuffer& angle_block_sums);

// The current-position term qkdot = alpha·(q·k) taken back, one (position, head) item of
// rows·nheads: d_k_cur = s·q, d_q_cur = s·k (s = d_qkdot·alpha, q = cn + C_bias, k = bn +
// B_bias), and with da = d_qkdot·(q·k): d_dt_cur = da·σ, d_trap_cur = (1 − σ)·(σ·(da·dt)).
void mamba3_qkdot_backward_kernel(std::int64_t gid, float* d_k_cur, float* d_q_cur, float* d_dt_cur, float* d_trap_cur,
                                  const float* d_qkdot, const float* bn, const float* cn, const float* B_bias,
                                  const float* C_bias, const float* alpha, const float* dt_ext,
                                  const float* sigma_ext, std::int32_t rows, std::int32_t nheads);
void mamba3_backward_qkdot_into(const DeviceContext& ctx, const DeviceBuffer& d_k_cur, const DeviceBuffer& d_q_cur,
                                const DeviceBuffer& d_dt_cur, const DeviceBuffer& d_trap_cur,
                                const DeviceBuffer& d_qkdot, const DeviceBuffer& bn, const DeviceBuffer& cn,
                                const DeviceBuffer& B_bias, const DeviceBuffer& C_bias, const DeviceBuffer& alpha,
                                const DeviceBuffer& dt_ext, const DeviceBuffer& sigma_ext,
                                const checks::Mamba3Dims& dims, std::int64_t R);

// Step-size and trapezoid gradients of alpha, gamma = alpha + beta and the previous row's
// beta (none at position 0 of a sequence); n = B·L·nheads.
void mamba3_beta_join_kernel(std::int64_t gid, float* d_dt_current, float* d_trap, const float* d_dt_cur,
                             const float* d_trap_cur, const float* d_gamma, const float* d_beta, const float* dt_ext,
                             const float* sigma_ext, std::int32_t B, std::int32_t L, std::int32_t nheads);
// Joins the current-position and rotary query/key gradients, then the beta join.
void mamba3_backward_join_current_into(const DeviceContext& ctx, const DeviceBuffer& d_k_heads,
                                       const DeviceBuffer& d_q_heads, const DeviceBuffer& d_dt_current,
                                       const DeviceBuffer& d_trap, const DeviceBuffer& d_k_cur,
                                       const DeviceBuffer& d_q_cur, const DeviceBuffer& d_k_rotary,
                                       const DeviceBuffer& d_q_rotary, const DeviceBuffer& d_gamma,
                                       const DeviceBuffer& d_dt_cur, const DeviceBuffer& d_trap_cur,
                                       const DeviceBuffer& d_beta, const DeviceBuffer& dt_ext,
                                       const DeviceBuffer& sigma_ext, std::int64_t B, std::int64_t L,
                                       const checks::Mamba3Dims& dims);


// ---- Intra-chunk and state-path backward (s16, s15, s17), their joins, the rotary backward ----
// Row r = (b·L + l)·H + h, l = c·Q + i, nc = ceil(L / Q); q and k' rows of 128 values at r·128,
// value rows of 64 at r·64. B, L and chunk (Q) use their low 32 bits; of dims only nheads.

// s16: y_intra[i] = Σ_{j<i} (q_i·k'_j)·M[i][j]·v_j taken back to q, k' and v (seg_l held fixed):
// d_qrot_intra, d_kscaled_intra [B·L·H, 128], d_v_intra [B·L·H, 64] written from d_y, qrot_ext,
// kscaled, v_ext and seg_l [B, nc, H, Q, Q]. Rows over the worker pool.
void mamba3_backward_s16_s15_into(const DeviceContext& ctx, const DeviceBuffer& d_qrot_intra,
                                  const DeviceBuffer& d_kscaled_intra, const DeviceBuffer& d_v_intra,
                                  const DeviceBuffer& d_y, const DeviceBuffer& qrot_ext, const DeviceBuffer& kscaled,
                                  const DeviceBuffer& v_ext, const DeviceBuffer& seg_l, std::int64_t B,
                                  std::int64_t L, const checks::Mamba3Dims& dims, std::int64_t chunk);

// s15: k' = gamma·krot taken back over n rows: d_krot = gamma·d_kscaled per element,
// d_gamma[r] = Σ_e d_kscaled·krot (fused, increasing e).
void mamba3_backward_s15_only_into(const DeviceContext& ctx, const DeviceBuffer& d_krot, const DeviceBuffer& d_gamma,
                                   const DeviceBuffer& d_kscaled, const DeviceBuffer& krot_ext,
                                   const DeviceBuffer& gamma, std::int64_t n);

// s17, reverse walk: d_h [B, nc, H, 64, 128] of every chunk start from d_y, qrot_ext and dacs
// [B, H, nc, Q]; the state leaving the last chunk has a zero gradient.
void mamba3_backward_s17_state_into(const DeviceContext& ctx, const DeviceBuffer& d_h, const DeviceBuffer& d_y,
                                    const DeviceBuffer& qrot_ext, const DeviceBuffer& dacs, std::int64_t B,
                                    std::int64_t L, const checks::Mamba3Dims& dims, std::int64_t chunk);

void mamba3_backward_s17_operands_into(const DeviceContext& ctx, const DeviceBuffer& d_qrot_state,
                                       const DeviceBuffer& d_dacs_y, const DeviceBuffer& d_kscaled_state,
                                       const DeviceBuffer& d_v_state, const DeviceBuffer& d_dacs_state,
                                       const DeviceBuffer& d_y, const DeviceBuffer& qrot_ext,
                                       const DeviceBuffer& kscaled, const DeviceBuffer& v_ext,
                                       const DeviceBuffer& dacs, const DeviceBuffer& chunk_states,
                                       const DeviceBuffer& d_h, std::int64_t B, std::int64_t L,
                                       const checks::Mamba3Dims& dims, std::int64_t chunk);

// Element sums of the two paths, four launches in order (low 32 bits of each count):
// d_qrot = intra + state, d_kscaled = intra + state (n_qk), d_xs = d_v_skip_intra + d_v_state
// (n_v), d_dacs = d_dacs_y + d_dacs_state (n_row). Fresh outputs; the first term is the left operand.
void mamba3_backward_join_s16_s17_into(const DeviceContext& ctx, const DeviceBuffer& d_qrot,
                                       const DeviceBuffer& d_kscaled, const DeviceBuffer& d_xs,
                                       const DeviceBuffer& d_dacs, const DeviceBuffer& d_qrot_intra,
                                       const DeviceBuffer& d_qrot_state, const DeviceBuffer& d_kscaled_intra,
                                       const DeviceBuffer& d_kscaled_state, const DeviceBuffer& d_v_skip_intra,
                                       const DeviceBuffer& d_v_state, const DeviceBuffer& d_dacs_y,
                                       const DeviceBuffer& d_dacs_state, std::int64_t n_qk, std::int64_t n_v,
                                       std::int64_t n_row);
// sum = a + b over n elements.
void mamba3_backward_join_two_into(const DeviceContext& ctx, const DeviceBuffer& sum, const DeviceBuffer& a,
                                   const DeviceBuffer& b, std::int64_t n);

// One lane pair of the rotation taken back, n = R·H·64 items (pair i = gid mod 64 of head row
// gid / 64): d_q_rotary, d_k_rotary = the transposed rotation of d_qrot, d_krot (copies on pairs
// 32..63), d_theta[row·32 + i] = the fused fold of both rows' angle derivatives (pairs < 32).
// Unrotated rows are cn + C_bias and bn + B_bias; angles [R, H, 32].
void mamba3_rotary_backward_kernel(std::int64_t gid, float* d_q_rotary, float* d_k_rotary, float* d_theta,
                                   const float* d_qrot, const float* d_krot, const float* bn, const float* cn,
                                   const float* B_bias, const float* C_bias, const float* angles, std::int32_t n,
                                   std::int32_t nheads);
void mamba3_backward_rotary_only_into(const DeviceContext& ctx, const DeviceBuffer& d_q_rotary,
                                      const DeviceBuffer& d_k_rotary, const DeviceBuffer& d_theta,
                                      const DeviceBuffer& d_qrot, const DeviceBuffer& d_krot, const DeviceBuffer& bn,
                                      const DeviceBuffer& cn, const DeviceBuffer& B_bias, const DeviceBuffer& C_bias,
                                      const DeviceBuffer& angles, std::int64_t n, std::int64_t nheads);
// d_v_skip_intra = d_v_skip + d_v_intra over R·d_inner elements.
void mamba3_backward_join_rotary_into(const DeviceContext& ctx, const DeviceBuffer& d_v_skip_intra,
                                      const DeviceBuffer& d_v_skip, const DeviceBuffer& d_v_intra, std::int64_t R,
                                      const checks::Mamba3Dims& dims);

}  // namespace deruzo::mamba::host::gen::mamba3_backward
