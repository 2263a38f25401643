#pragma once
// Internal: the per-task scratch of the Mamba-3 forward chunk blocks and their 16-lane forms
// (mamba3_fwd_host_wide.cpp, for hosts where core::wide_kernels() holds; same bits as the
// 8-lane forms). Kept apart from the lane templates so that the scratch is compiled for the
// build baseline in every unit.
#include <cstdint>
#include <vector>

namespace deruzo::mamba::host::mamba3_fwd_host {
namespace detail {

using I = std::int64_t;
inline constexpr I kN = 128, kP = 64, kQ = 64;

// Scratch of one task, reused by its blocks: two chunk-sized tiles and a few rows of cells.
struct FwdScratch {
  std::vector<float> a, b, c;
  FwdScratch() : a(kQ * kN), b(kQ * kN), c(4 * kQ) {}
};

}  // namespace detail

void wide_increment_blocks(std::int64_t k0, std::int64_t k1, float* chunk_states, const float* kscaled,
                           const float* v_ext, const float* decays, std::int64_t T, std::int64_t H,
                           std::int64_t nc, detail::FwdScratch& s);

void wide_scores_blocks(std::int64_t k0, std::int64_t k1, float* scores, const float* qrot_ext,
                        const float* kscaled, std::int64_t T, std::int64_t H, std::int64_t nc,
                        detail::FwdScratch& s);

void wide_outputs_blocks(std::int64_t k0, std::int64_t k1, float* yintra, float* ystate, const float* scores,
                         const float* seg_l, const float* v_ext, const float* qrot_ext, const float* chunk_states,
                         const float* dacs, std::int64_t L, std::int64_t q0, std::int64_t H, std::int64_t nc,
                         detail::FwdScratch& s);

}  // namespace deruzo::mamba::host::mamba3_fwd_host
