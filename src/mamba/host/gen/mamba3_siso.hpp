#pragma once
// The chunked single-input single-output scan of the Mamba-3 block on the device shim:
// chunks of 64 working rows (q0 carried open-chunk rows, then L new rows per sequence),
// state 64 × 128 per head, 32 rotary angle pairs. Each cell takes one flat grid index gid,
// float32 pointers and 32-bit sizes, returns at once at or past its work count, writes only
// its own outputs and flushes every result; every sum runs in one fixed order in one cell.
#include <cstdint>

#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::mamba3_siso {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

// σ(x) = 1 / (1 + exp(−x)) with the software exponential; NaN passes.
float m3_sigmoid(float x);
// sin φ and cos φ by the Cephes single-precision steps; sin takes φ's sign bit (sin(−0) = −0);
// ±inf and NaN give 0x7fc00000 for both.
void m3_sincos(float phi, float& s, float& c);

// dt, A·dt and σ(trapezoid logit) of the new rows into working row q0 + l; n = B·L·H.
void m3_pre_kernel(std::int64_t gid, float* adt_ext, float* sigma_ext, float* dt_ext, const float* A_out,
                   const float* dt_out, const float* in_proj_out, std::int32_t B, std::int32_t L, std::int32_t q0,
                   std::int32_t H, std::int32_t W, std::int32_t tc);
// alpha = dt·σ, beta = dt'·(1 − σ') of the next working row (+0 on the last), gamma = alpha + beta; n = B·T·H.
void m3_scale_kernel(std::int64_t gid, float* alpha, float* beta, float* gamma, const float* dt_ext,
                     const float* sigma_ext, std::int32_t B, std::int32_t T, std::int32_t H);
// dt · π·tanh(raw angle); n = B·L·H·32.
void m3_angle_increment_kernel(std::int64_t gid, float* angles, const float* in_proj_out, const float* dt_ext,
                               std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t H, std::int32_t W,
                               std::int32_t ac);
// The running angle over the L rows, reduced by whole turns; theta advanced; n = B·H·32.
void m3_angle_kernel(std::int64_t gid, float* angles, float* theta, float* theta_last, std::int32_t B,
                     std::int32_t L, std::int32_t H);
// Biased query and key pairs, the first 32 rotated by the running angle; n = B·L·H·64.
void m3_rot_kernel(std::int64_t gid, float* qrot_ext, float* krot_ext, const float* angles, const float* bn,
                   const float* cn, const float* B_bias, const float* C_bias, std::int32_t B, std::int32_t L,
                   std::int32_t q0, std::int32_t H);
// alpha · (biased q · biased k) of the same row; n = B·L·H.
void m3_qkdot_kernel(std::int64_t gid, float* qkdot, const float* bn, const float* cn, const float* B_bias,
                     const float* C_bias, const float* alpha, std::int32_t B, std::int32_t L, std::int32_t q0,
                     std::int32_t H);
// Running A·dt sums of a chunk (past its end the full sum repeats; a −0 first term stays −0); n = B·H·nc.
void m3_dacs_kernel(std::int64_t gid, float* dacs, const float* adt_ext, std::int32_t B, std::int32_t T,
                    std::int32_t H, std::int32_t nc, std::int32_t Q);
// Column i of a chunk's segment decays: exp(Σ adt over rows i+1..j) below the diagonal; n = B·nc·H·64.
void m3_seg_l_kernel(std::int64_t gid, float* seg_l, const float* adt_ext, std::int32_t B, std::int32_t T,
                     std::int32_t H, std::int32_t nc, std::int32_t Q);
// h += (v·k)·dt0·(1 − σ0), the lag term of a pending input; n = B·H·8192.
void m3_resume_kernel(std::int64_t gid, float* h, const float* input_k, const float* input_v, const float* dt_ext,
                      const float* sigma_ext, std::int32_t B, std::int32_t T, std::int32_t H);
// exp(last − dacs[k]) for k < 64 and exp(last) at k = 64; n = R·65.
void m3_state_decay_kernel(std::int64_t gid, float* decays, const float* dacs, std::int32_t R, std::int32_t Q);
// A chunk's increment Σ_k kscaled[k][n]·(v[k][p]·decay[k]) by fused steps; n = B·nc·H·8192.
void m3_state_increment_kernel(std::int64_t gid, float* chunk_states, const float* kscaled, const float* v_ext,
                               const float* decays, std::int32_t B, std::int32_t T, std::int32_t H, std::int32_t nc,
                               std::int32_t Q);
// The recurrence over chunks of one state element; n = B·H·8192.
void m3_state_scan_kernel(std::int64_t gid, float* chunk_states, float* h_last, float* h, const float* decays,
                          std::int32_t B, std::int32_t H, std::int32_t nc, std::int32_t Q);
// Scores kscaled[i] · qrot[j] for i < j inside a chunk, +0 elsewhere; n = B·nc·H·64·64.
void m3_qk_s_kernel(std::int64_t gid, float* scores, const float* qrot_ext, const float* kscaled, std::int32_t B,
                    std::int32_t T, std::int32_t H, std::int32_t nc, std::int32_t Q);
// Σ_i v[i][p]·(score·seg) over all 64 positions (masked ones weight +0); n = B·L·H·64.
void m3_yintra_kernel(std::int64_t gid, float* yintra, const float* scores, const float* seg_l, const float* v_ext,
                      std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t H, std::int32_t nc,
                      std::int32_t Q);
// exp(dacs[j]) · (S_c q)[p]; n = B·L·H·64.
void m3_ystate_kernel(std::int64_t gid, float* ystate, const float* qrot_ext, const float* chunk_states,
                      const float* dacs, std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t H,
                      std::int32_t nc, std::int32_t Q);
// y = (ystate + yintra) + v·(D + qkdot) and gated = y·SiLU(z); n = B·L·H·64.
void m3_skip_gate_kernel(std::int64_t gid, float* y, float* gated, const float* yintra, const float* ystate,
                         const float* qkdot, const float* v_ext, const float* in_proj_out, const float* D,
                         std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t H, std::int32_t W,
                         std::int32_t zc);

// Every buffer the scan reads and writes (Mamba3DeviceStages, weights and state fields).
struct M3SisoBuffers {
  const DeviceBuffer &adt_ext, &sigma_ext, &dt_ext, &alpha, &beta, &gamma, &angles, &theta_last, &qrot_ext, &krot_ext,
      &qkdot, &kscaled, &v_ext, &dacs, &seg_l, &scores, &chunk_states, &yintra, &ystate, &y, &gated, &h_last,
      &k_last, &v_last, &A_out, &dt_out, &in_proj_out, &bn, &cn, &B_bias, &C_bias, &D, &theta, &h, &input_k,
      &input_v;
};

// The eighteen launches in order over B sequences of T = q0 + L working rows (nc chunks);
// theta advances over the new rows, h becomes the state at the start of the last chunk
// (with the pending lag term first when `pending`). Lengths are the caller's records'.
void m3_siso_forward(const DeviceContext& ctx, const M3SisoBuffers& buf, bool pending, std::int64_t B,
                     std::int64_t L, std::int64_t q0, std::int64_t H, std::int64_t W, std::int64_t zc,
                     std::int64_t tc, std::int64_t ac);

}  // namespace deruzo::mamba::host::gen::mamba3_siso
