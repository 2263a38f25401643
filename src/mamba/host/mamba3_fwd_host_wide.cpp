#include "mamba/host/mamba3_fwd_host_wide.hpp"

#include <immintrin.h>

#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "mamba/host/mamba3_fwd_lanes.hpp"

namespace deruzo::mamba::host::mamba3_fwd_host {

void wide_increment_blocks(std::int64_t k0, std::int64_t k1, float* chunk_states, const float* kscaled,
                           const float* v_ext, const float* decays, std::int64_t T, std::int64_t H,
                           std::int64_t nc, detail::FwdScratch& s) {
  for (std::int64_t k = k0; k < k1; ++k)
    detail::increment_block<core::Lanes16>(k, chunk_states, kscaled, v_ext, decays, T, H, nc, s);
}

void wide_scores_blocks(std::int64_t k0, std::int64_t k1, float* scores, const float* qrot_ext,
                        const float* kscaled, std::int64_t T, std::int64_t H, std::int64_t nc,
                        detail::FwdScratch& s) {
  for (std::int64_t k = k0; k < k1; ++k)
    detail::scores_block<core::Lanes16>(k, scores, qrot_ext, kscaled, T, H, nc, s);
}

// A block without new rows returns early and leaves both outputs untouched. With q0 = 100 and L =
// 50, chunk 0 ends at row 64 and writes nothing, chunk 1 writes l = 0..27 and chunk 2 writes l =
// 28..49.
void wide_outputs_blocks(std::int64_t k0, std::int64_t k1, float* yintra, float* ystate, const float* scores,
                         const float* seg_l, const float* v_ext, const float* qrot_ext, const float* chunk_states,
                         const float* dacs, std::int64_t L, std::int64_t q0, std::int64_t H, std::int64_t nc,
                         detail::FwdScratch& s) {
  for (std::int64_t k = k0; k < k1; ++k)
    detail::outputs_block<core::Lanes16>(k, yintra, ystate, scores, seg_l, v_ext, qrot_ext, chunk_states, dacs, L,
                                         q0, H, nc, s);
}

}  // namespace deruzo::mamba::host::mamba3_fwd_host

#pragma GCC pop_options
