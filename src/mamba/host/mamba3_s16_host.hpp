#pragma once
// Host routines of the Mamba-3 scan backward that run per row or per unit over the worker
// pool: the intra-chunk step s16 and the reverse state walk of step s17. Row r = (b·L + l)·H
// + h, l = c·Q + i; per-row vectors of 128 state values at r·128, of 64 head values at r·64.
// Every value read is flushed and every result flushed before use or store; each output
// element's sum has one fixed order, so no result depends on the worker count or on the
// lane width (8 lanes, or 16 where core::wide_kernels() holds).
#include <cstdint>

namespace deruzo::mamba::host::mamba3_s16_host {

// One row of s16. d_qrot_intra[r] = Σ_{j<i} M[i][j]·(dy_r·v_j)·k'_j and d_kscaled_intra[r] =
// Σ_{j>i} M[j][i]·(dy_j·v_r)·q_j, p outer and j inner; d_v_intra[r] = Σ_{j>i} (q_j·k'_r)·M[j][i]·dy_j
// (+0 on a chunk's last position). seg_l holds one Q×Q block per (b, c, h), M[i][j] at i·Q + j.
// Positions past L take part in no sum.
void _s16_row(std::int64_t r, float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra, const float* d_y,
              const float* qrot_ext, const float* kscaled, const float* v_ext, const float* seg_l, std::int32_t L,
              std::int32_t H, std::int32_t Q);

// Every row of [0, B·L·H) over the parallel-for, whole (b, c, h) chunk blocks per task, one
// scratch per task.
void mamba3_s16_qkv_backward_host(float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra, const float* d_y,
                                  const float* qrot_ext, const float* kscaled, const float* v_ext,
                                  const float* seg_l, std::int32_t B, std::int32_t L, std::int32_t H,
                                  std::int32_t Q);

// Unit u of s17 (head values [16·(u mod 4), +16) of (b, h), b·H + h = u / 4): d_h of every chunk
// c, from the last down: d_h_c = Σ_i dy_i ⊗ exp(cs_i)·q_i + exp(cs_last_c)·d_h_{c+1}, entering with
// +0. d_h blocks [B, nc, H, 64, 128]; dacs rows [B, H, nc, Q].
void _s17_unit(std::int64_t u, float* d_h, const float* d_y, const float* qrot_ext, const float* dacs,
               std::int32_t L, std::int32_t H, std::int32_t Q);

// Every unit of [0, B·H·4) over the parallel-for.
void mamba3_s17_reverse_state_host(float* d_h, const float* d_y, const float* qrot_ext, const float* dacs,
                                   std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t Q);

// The s17 operands of every row of B·L·H: d_qrot_state (128) and d_dacs_y through
// y_state = exp(cs_i)·q_i·h_c; d_kscaled_state (128), d_v_state (64) and d_dacs_state through
// the carry into chunk c + 1 (its d_h; +0 in the last chunk); the row closing a chunk
// (i = Q − 1 or l = L − 1) adds the chunk total's derivative to d_dacs_state. Groups
// of a chunk's blocks over 8 or 16 heads over the parallel-for, one scratch per task.
void mamba3_s17_operands_host(float* d_qrot_state, float* d_dacs_y, float* d_kscaled_state, float* d_v_state,
                              float* d_dacs_state, const float* d_y, const float* qrot_ext, const float* kscaled,
                              const float* v_ext, const float* dacs, const float* chunk_states, const float* d_h,
                              std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t Q);

// d_adt_seg [B, L, H] from dseg and seg_l with the bits of mamba3_seg_to_adt_kernel row by row;
// groups of a chunk's 8 or 16 heads over the parallel-for.
void mamba3_seg_to_adt_host(float* d_adt_seg, const float* dseg, const float* seg_l, std::int32_t B,
                            std::int32_t L, std::int32_t H, std::int32_t Q);

// The segment-decay gradient dseg [B, nc, H, Q, Q]: cell [i][j] of block (b, c, h) =
// Σ_p dy_i[p]·((q_i·k'_j)·v_j[p]) (128-term then 64-term fused chains) for j < i with row i
// inside the sequence, +0 elsewhere; the bits of mamba3_s16_dseg_kernel cell by cell. The
// B·nc·H blocks over the parallel-for, one scratch per task.
void mamba3_dseg_blocks_host(float* dseg, const float* d_y, const float* qrot_ext, const float* kscaled,
                             const float* v_ext, std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t Q);

}  // namespace deruzo::mamba::host::mamba3_s16_host
