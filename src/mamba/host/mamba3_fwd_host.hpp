#pragma once
// The heavy chunk stages of the Mamba-3 forward scan as lane loops over whole chunk blocks
// (b, c, h), 64 working rows each, with the bits of the plain cells in mamba3_siso
// (m3_state_increment_kernel, m3_qk_s_kernel, m3_yintra_kernel with m3_ystate_kernel):
// 16-lane forms where core::wide_kernels() holds, else 8-lane ones; blocks split over tasks.
// Sizes as the cells take them, the chunk length fixed at 64.
#include <cstdint>

namespace deruzo::mamba::host::mamba3_fwd_host {

// chunk_states of every block; n = B·nc·H·8192 values.
void mamba3_state_increment_host(float* chunk_states, const float* kscaled, const float* v_ext,
                                 const float* decays, std::int32_t B, std::int32_t T, std::int32_t H,
                                 std::int32_t nc);
// scores of every block; n = B·nc·H·4096 values.
void mamba3_qk_scores_host(float* scores, const float* qrot_ext, const float* kscaled, std::int32_t B,
                           std::int32_t T, std::int32_t H, std::int32_t nc);
// yintra and ystate of every new row; n = B·L·H·64 values each.
void mamba3_chunk_outputs_host(float* yintra, float* ystate, const float* scores, const float* seg_l,
                               const float* v_ext, const float* qrot_ext, const float* chunk_states,
                               const float* dacs, std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t H,
                               std::int32_t nc);

// m3_sincos of eight angles at once (sin into s, cos into c), the same bits per lane for every
// input, the non-finite ones included.
void _m3_sincos8(const float* phi, float* s, float* c);

// Biased and rotated query and key rows of every new row with the bits of m3_rot_kernel; the
// 32 angles of a row's head take their sines and cosines eight at a time, rows split over tasks.
void mamba3_rot_host(float* qrot_ext, float* krot_ext, const float* angles, const float* bn, const float* cn,
                     const float* B_bias, const float* C_bias, std::int32_t B, std::int32_t L, std::int32_t q0,
                     std::int32_t H);

// y and gated of every new row with the bits of m3_skip_gate_kernel: y = (ystate + yintra) +
// v·(D + qkdot), gated = y·SiLU(z), eight value lanes at a time, rows split over tasks.
void mamba3_skip_gate_host(float* y, float* gated, const float* yintra, const float* ystate, const float* qkdot,
                           const float* v_ext, const float* in_proj_out, const float* D, std::int32_t B,
                           std::int32_t L, std::int32_t q0, std::int32_t H, std::int32_t W, std::int32_t zc);

}  // namespace deruzo::mamba::host::mamba3_fwd_host
