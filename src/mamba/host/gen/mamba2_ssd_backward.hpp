#pragma once
// The chunked-scan and convolution backward of the Mamba-2 block on the device shim: the
// workspaces of its stages. Every buffer holds max(count, 1) elements, zero-filled at
// construction; the ones of the scale reduction hold 1.0. nc = max(1, ceil(L / 256)),
// nb = max(1, ceil(B·L / 256)).
#include <cstdint>

#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::mamba2_ssd_backward {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

// The inter-chunk part: state gradients per chunk.
struct Mamba2SSDBackwardState {
  Mamba2SSDBackwardState(const DeviceContext& ctx, std::int64_t B, std::int64_t nc, std::int64_t nheads);
  DeviceBuffer dpass_direct;  // [B, nc, nh, 64, 128]
  DeviceBuffer dc_off;        // [B·nc·256, 128]
  DeviceBuffer ddacs_off;     // [B, nh, nc, 256]
  DeviceBuffer dpass;         // [B, nc, nh, 64, 128]
  DeviceBuffer dcstate;       // [B, nc, nh, 64, 128]
  DeviceBuffer dpass_decay;   // [B, nc, nh, 64, 128]
  DeviceBuffer dh_init;       // [B, nh, 64, 128]
  DeviceBuffer ddecay;        // [B, nh, nc, 256]
};

// The decay gradients reduced onto the cumulative decays (Q the chunk length).
struct Mamba2SSDScaleReduction {
  Mamba2SSDScaleReduction(const DeviceContext& ctx, std::int64_t B, std::int64_t nc, std::int64_t nheads,
                          std::int64_t Q);
  DeviceBuffer dchunk_decay;  // [B, nc, nh]
  DeviceBuffer ones;          // [8192] = 1
  DeviceBuffer spare;         // [1]
  DeviceBuffer ddacs_chunk;   // [B, nc, nh, Q], only each row's last offset written
  DeviceBuffer ddacs;         // [B, nc, nh, Q]
  DeviceBuffer ddacs_decay;   // [B, nc, nh, Q]
};

// The intra-chunk part, the discretisation (dt, A) and the merges of the x, B, C gradients.
struct Mamba2SSDDiscretizeBackward {
  Mamba2SSDDiscretizeBackward(const DeviceContext& ctx, std::int64_t B, std::int64_t L, std::int64_t nheads);
  DeviceBuffer dadt_cumsum;  // [M, nh]
  DeviceBuffer d_A;          // [nh]
  DeviceBuffer d_A_log;      // [nh]
  DeviceBuffer ddt_adt;      // [M, nh]
  DeviceBuffer ddt_raw;      // [M, nh]
  DeviceBuffer d_dt_bias;    // [nh]
  DeviceBuffer dxd_diag;     // [M, nh, 64]
  DeviceBuffer dx_ssd;       // [M, nh, 64]
  DeviceBuffer ddt_x;        // [M, nh]
  DeviceBuffer ddt;          // [M, nh]
  DeviceBuffer dcb_G;        // [B, nc, 256, 256]
  DeviceBuffer dseg_L;       // [B, nc, nh, 256, 256]
  DeviceBuffer db_diag;      // [M, 128]
  DeviceBuffer dc_diag;      // [M, 128]
  DeviceBuffer dxd_state;    // [M, nh, 64]
  DeviceBuffer dxd;          // [M, nh, 64]
  DeviceBuffer db_state;     // [M, 128]
  DeviceBuffer db;           // [M, 128]
  DeviceBuffer dc;           // [M, 128]
  DeviceBuffer dx_conv;      // [M, nh, 64]
  DeviceBuffer dadt_seg;     // [M, nh]
  DeviceBuffer dadt;         // [M, nh]
  DeviceBuffer da_partials;  // [nb, nh]
};

// The causal convolution backward.
struct Mamba2ConvBackward {
  Mamba2ConvBackward(const DeviceContext& ctx, std::int64_t B, std::int64_t L, std::int64_t conv_dim);
  DeviceBuffer dconv_pre;       // [M, conv_dim]
  DeviceBuffer dxbc_in;         // [M, conv_dim]
  DeviceBuffer d_conv_w;        // [conv_dim, 4]
  DeviceBuffer d_conv_b;        // [conv_dim]
  DeviceBuffer dconv_partials;  // [nb, 5·conv_dim]: 4·conv_dim tap partials, then conv_dim bias partials
};

// ---- Inter-chunk path cells (gid, then pointers and 32-bit sizes; T the chunk length). ----
// Layouts: head rows ((b·L + t)·H + h)·64 + p; chunk rows ((b·H + h)·nc + c)·T + s; state
// blocks per chunk (((b·nc + c)·H + h)·64 + p)·128 + n; state rows r·128 + n.

// dpass_direct = Σ_i dy·exp(dacs)·C over the chunk's real offsets, two halves of 128.
void mamba2_s18_direct_dpass_kernel(std::int64_t g, float* dpass_direct, const float* dy, const float* xbc,
                                    const float* dacs, std::int32_t B, std::int32_t L, std::int32_t H,
                                    std::int32_t b_col, std::int32_t xbc_stride, std::int32_t nc, std::int32_t T);
// dc_off (cells below B·L·128) and ddacs_off (cells below B·H·nc·T, +0 at padded positions).
void mamba2_s18_dc_ddacs_kernel(std::int64_t g, float* dc_off, float* ddacs_off, const float* dy, const float* xbc,
                                const float* pass_states, const float* dacs, std::int32_t B, std::int32_t L,
                                std::int32_t H, std::int32_t b_col, std::int32_t xbc_stride, std::int32_t nc,
                                std::int32_t T);
// The state gradient carried back over the chunks from dh_last.
void mamba2_reverse_chunk_state_kernel(std::int64_t g, float* dpass, float* dcstate, float* dpass_decay,
                                       float* dh_init, const float* dpass_direct, const float* dh_last,
                                       const float* pass_states, const float* dacs, std::int32_t B, std::int32_t H,
                                       std::int32_t nc, std::int32_t T);
// ddecay = Σ_{p,n} dcstate·(xd·B), +0 at padded positions.
void mamba2_cstate_ddecay_kernel(std::int64_t g, float* ddecay, const float* dcstate, const float* xd,
                                 const float* xbc, std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t b_col,
                                 std::int32_t xbc_stride, std::int32_t nc, std::int32_t T);
// ddacs_chunk at each chunk row's last offset = dchunk_decay·exp(dacs there).
void mamba2_scale_to_dacs_kernel(std::int64_t g, float* ddacs_chunk, const float* dchunk_decay, const float* dacs,
                                 std::int32_t B, std::int32_t nc, std::int32_t H, std::int32_t T);
// One chunk row: ddacs_decay[j] = −ddecay·decay for j < T − 1, the last offset their sum.
void mamba2_decay_ddacs_cell(std::int64_t i, float* ddacs_decay, const float* ddecay, const float* decay_states,
                             std::int64_t rows, std::int64_t T);
// ddacs = ddacs_decay + (ddacs_off + ddacs_chunk).
void mamba2_ddacs_sum_cell(std::int64_t k, float* ddacs, const float* ddacs_off, const float* ddacs_chunk,
                           const float* ddacs_decay, std::int64_t n);
// dxd_state (cells below B·L·H·64) and db_state, db = db_state + db_diag (cells below B·L·128).
void mamba2_cstate_dxd_db_kernel(std::int64_t g, float* dxd_state, float* db_state, float* db, const float* db_diag,
                                 const float* dcstate, const float* xd, const float* xbc, const float* decay_states,
                                 std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t b_col,
                                 std::int32_t xbc_stride, std::int32_t nc, std::int32_t T);

// ---- Diagonal blocks, cumulative sums, discretisation, dt and convolution cells. ----

// dcb_G (summed over heads) and dseg_L of one chunk-matrix entry (row i, column j).
void mamba2_ydiag_matrix_backward_kernel(std::int64_t g, float* dcb_G, float* dseg_L, const float* dy, const float* xd,
                                         const float* cb_G, const float* seg_L, std::int32_t B, std::int32_t L,
                                         std::int32_t H, std::int32_t nc, std::int32_t T);
// db_diag and dc_diag of one state-row element.
void mamba2_cb_backward_kernel(std::int64_t g, float* db_diag, float* dc_diag, const float* dcb_G, const float* xbc,
                               std::int32_t B, std::int32_t L, std::int32_t b_col, std::int32_t xbc_stride,
                               std::int32_t nc, std::int32_t T);
// dadt_seg = Σ_{j<s≤u} seg·dseg; dadt = dadt_seg + dadt_cumsum.
void mamba2_seg_backward_kernel(std::int64_t g, float* dadt_seg, float* dadt, const float* dseg_L, const float* seg_L,
                                const float* dadt_cumsum, std::int32_t B, std::int32_t L, std::int32_t H,
                                std::int32_t nc, std::int32_t T);
// dxd_diag, dxd = dxd_state + dxd_diag, dx_ssd = dt·dxd, ddt_x = Σ dxd·x, ddt = ddt_x + ddt_adt.
void mamba2_ydiag_xd_backward_kernel(std::int64_t g, float* dxd_diag, float* dx_ssd, float* ddt_x, float* ddt,
                                     const float* dy, const float* cb_G, const float* seg_L, const float* xbc,
                                     const float* dt, const float* ddt_adt, const float* dxd_state, float* dxd,
                                     std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t xbc_stride,
                                     std::int32_t nc, std::int32_t T);
// The reverse cumulative sum of one ddacs chunk row, stored at the real offsets.
void mamba2_reverse_cumsum_kernel(std::int64_t g, float* dadt_cumsum, const float* ddacs, std::int32_t B,
                                  std::int32_t L, std::int32_t H, std::int32_t nc, std::int32_t T);
// Column partials over blocks of rows_per_block rows: sums (mode 0) or FMA sums of X·Y.
void m2_fold_rows_partial_kernel(std::int64_t g, float* partials, const float* X, const float* Y, std::int32_t rows,
                                 std::int32_t ncols, std::int32_t rows_per_block, std::int32_t nblocks,
                                 std::int32_t mode);
// out[k] = V[k]·a[k mod ncols].
void mamba2_da_scale_cell(std::int64_t k, float* out, const float* V, const float* a, std::int64_t rows,
                          std::int64_t ncols);
// The block partials of a column summed in block order: into out0 (col < nfirst; out2 =
// out0·scale when flag) or out1[col − nfirst].
void mamba2_fold_partials_cell(std::int64_t col, float* out0, float* out1, float* out2, const float* scale,
                               const float* partials, std::int64_t nblocks, std::int64_t ncols, std::int64_t nfirst,
                               bool flag);
// ddt_raw = ddt·sigmoid(v) where the forward's clamp let softplus(v) through, else +0.
void mamba2_dt_cell_kernel(std::int64_t g, float* ddt_raw, const float* ddt, const float* dt_raw, const float* dt_bias,
                           std::int32_t R, std::int32_t H, float dt_lo, float dt_hi);
// dc = dc_off + dc_diag (k < n_c); dx_conv = dx_skip + dx_ssd (k < n_x).
void mamba2_postconv_merge_cell(std::int64_t k, float* dc, float* dx_conv, const float* dc_off, const float* dc_diag,
                                const float* dx_skip, const float* dx_ssd, std::int64_t n_c, std::int64_t n_x);
// dconv_pre = gin·SiLU'(conv_out), gin from dx_conv, db or dc by channel.
void mamba2_conv_backward_dconv_cell_kernel(std::int64_t g, float* dconv_pre, const float* dx_conv, const float* db,
                                            const float* dc, const float* conv_out, std::int32_t R,
                                            std::int32_t d_inner, std::int32_t W);
// The transposed causal convolution.
void mamba2_conv_backward_din_cell_kernel(std::int64_t g, float* dxbc_in, const float* dconv_pre,
                                          const float* conv1d_weight, std::int32_t B, std::int32_t L, std::int32_t W);
// Per block of rows: four tap partials and a bias partial per channel.
void mamba2_conv_dw_partial_kernel(std::int64_t g, float* dconv_partials, const float* dconv_pre,
                                   const float* in_proj_out, std::int32_t B, std::int32_t L, std::int32_t x_col,
                                   std::int32_t W, std::int32_t row_stride, std::int32_t rows_per_block,
                                   std::int32_t nb);

// ---- Stages of the scan and convolution backward (chunk = 256). ----

void mamba2_s18_direct_dpass_into(const DeviceContext& ctx, Mamba2SSDBackwardState& st, const DeviceBuffer& dy,
                                  const DeviceBuffer& xbc, const DeviceBuffer& pass_states, const DeviceBuffer& dacs,
                                  std::int64_t B, std::int64_t L, std::int64_t nheads, std::int64_t b_col,
                                  std::int64_t xbc_stride, std::int64_t nc, std::int64_t chunk);
void mamba2_reverse_chunk_state_into(const DeviceContext& ctx, Mamba2SSDBackwardState& st, const DeviceBuffer& dh_last,
                                     const DeviceBuffer& pass_states, const DeviceBuffer& dacs, std::int64_t B,
                                     std::int64_t nheads, std::int64_t nc, std::int64_t chunk);
void mamba2_cstate_ddecay_into(const DeviceContext& ctx, Mamba2SSDBackwardState& st, const DeviceBuffer& xd,
                               const DeviceBuffer& xbc, std::int64_t B, std::int64_t L, std::int64_t nheads,
                               std::int64_t b_col, std::int64_t xbc_stride, std::int64_t nc, std::int64_t chunk);
void mamba2_reduce_scale_product_into(const DeviceContext& ctx, Mamba2SSDScaleReduction& r,
                                      const Mamba2SSDBackwardState& st, const DeviceBuffer& dacs,
                                      const DeviceBuffer& decay_states, std::int64_t B, std::int64_t nc,
                                      std::int64_t nheads, std::int64_t chunk);
void mamba2_reverse_cumsum_and_da_into(const DeviceContext& ctx, Mamba2SSDDiscretizeBackward& z,
                                       const DeviceBuffer& ddacs, const DeviceBuffer& dt, const DeviceBuffer& A,
                                       std::int64_t B, std::int64_t L, std::int64_t nheads, std::int64_t nc,
                                       std::int64_t chunk);
// ddt_adt = dadt·A; d_A from the blocked dt·dadt partials; d_A_log = d_A·A.
void _m2_da_product_into(const DeviceContext& ctx, Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& dt,
                         const DeviceBuffer& A, std::int64_t rows, std::int64_t nheads);
void mamba2_ydiag_xd_and_partial_dt_into(const DeviceContext& ctx, Mamba2SSDDiscretizeBackward& z,
                                         const DeviceBuffer& dy, const DeviceBuffer& cb_G, const DeviceBuffer& seg_L,
                                         const DeviceBuffer& xd, const DeviceBuffer& xbc, const DeviceBuffer& dt,
                                         const DeviceBuffer& A, const DeviceBuffer& dt_raw,
                                         const DeviceBuffer& dt_bias, const DeviceBuffer& dcstate,
                                         const DeviceBuffer& decay_states, std::int64_t B, std::int64_t L,
                                         std::int64_t nheads, std::int64_t b_col, std::int64_t xbc_stride,
                                         std::int64_t nc, std::int64_t chunk, float dt_lo, float dt_hi);
void mamba2_postconv_merge_into(const DeviceContext& ctx, Mamba2SSDDiscretizeBackward& z,
                                const Mamba2SSDBackwardState& st, const DeviceBuffer& dx_skip, std::int64_t B,
                                std::int64_t L, std::int64_t nheads);
// Refuses q0 ≠ 0 ("mamba2 conv backward supports prefill q0=0 only") before any launch.
void mamba2_conv_backward_prefill_into(const DeviceContext& ctx, Mamba2ConvBackward& conv,
                                       const Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& conv_out,
                                       const DeviceBuffer& in_proj_out, const DeviceBuffer& conv1d_weight,
                                       std::int64_t B, std::int64_t L, std::int64_t d_inner, std::int64_t conv_dim,
                                       std::int64_t row_stride, std::int64_t q0);

}  // namespace deruzo::mamba::host::gen::mamba2_ssd_backward
