#include "mamba/host/mamba3_s16_host_wide.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "mamba/host/mamba3_s16_lanes.hpp"

namespace deruzo::mamba::host::mamba3_s16_host {

void wide_s16_blocks(std::int64_t k0, std::int64_t k1, float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra,
                   const float* d_y, const float* qrot_ext, const float* kscaled, const float* v_ext,
                   const float* seg_l, std::int64_t L, std::int64_t H, std::int64_t Q, detail::S16Scratch& s) {
  for (std::int64_t k = k0; k < k1; ++k)
    detail::s16_block<core::Lanes16>(k, d_qrot_intra, d_kscaled_intra, d_v_intra, d_y, qrot_ext, kscaled, v_ext, seg_l,
                                   L, H, Q, s);
}

// Here k and Q are already 64-bit, so the block offset k·Q·Q needs no widening cast.
void wide_dseg_blocks(std::int64_t k0, std::int64_t k1, float* dseg, const float* d_y, const float* qrot_ext,
                      const float* kscaled, const float* v_ext, std::int64_t L, std::int64_t H, std::int64_t Q,
                      detail::DsegScratch& s) {
  for (std::int64_t k = k0; k < k1; ++k)
    detail::dseg_block<core::Lanes16>(k, dseg + k * Q * Q, d_y, qrot_ext, kscaled, v_ext, L, H, Q, s);
}

// The range must be counted with 16 heads to a group; a count made for 8 lanes would run past the
// last group as soon as H exceeds 8.
void wide_s17_operand_groups(std::int64_t g0, std::int64_t g1, float* d_qrot_state, float* d_dacs_y,
                             float* d_kscaled_state, float* d_v_state, float* d_dacs_state, const float* d_y,
                             const float* qrot_ext, const float* kscaled, const float* v_ext, const float* dacs,
                             const float* chunk_states, const float* d_h, std::int64_t L, std::int64_t H,
                             std::int64_t Q, detail::S17OpsScratch& s) {
  for (std::int64_t g = g0; g < g1; ++g)
    detail::s17_operands_group<core::Lanes16>(g, d_qrot_state, d_dacs_y, d_kscaled_state, d_v_state, d_dacs_state,
                                              d_y, qrot_ext, kscaled, v_ext, dacs, chunk_states, d_h, L, H, Q, s);
}

// Dt and St need Q·Q·16 floats each before the call, and each task needs its own pair.
void wide_seg_adt_groups(std::int64_t g0, std::int64_t g1, float* d_adt_seg, const float* dseg, const float* seg_l,
                         std::int64_t L, std::int64_t H, std::int64_t Q, std::vector<float>& Dt,
                         std::vector<float>& St) {
  for (std::int64_t g = g0; g < g1; ++g)
    detail::seg_adt_group<core::Lanes16>(g, d_adt_seg, dseg, seg_l, L, H, Q, Dt, St);
}

// Units are 16 head values wide at either lane width, so unlike the head groups their count and
// numbering are the same as for the 8-lane loop.
void wide_s17_units(std::int64_t u0, std::int64_t u1, float* d_h, const float* d_y, const float* qrot_ext,
                    const float* dacs, std::int64_t L, std::int64_t H, std::int64_t Q) {
  for (std::int64_t u = u0; u < u1; ++u) detail::s17_unit<core::Lanes16>(u, d_h, d_y, qrot_ext, dacs, L, H, Q);
}

}  // namespace deruzo::mamba::host::mamba3_s16_host

#pragma GCC pop_options
