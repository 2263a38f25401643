// The 16-lane instantiation of the slice QR's column-block kernels (slice_qr_block.hpp):
// one vector holds sixteen columns, and the flush is a test and a masked and.
#include "decomposition/host/slice_qr_block_wide.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "common/flush.hpp"

#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "decomposition/host/slice_qr_block.hpp"

namespace deruzo::decomposition::host {

void wide_block_pass(const slice_block::Block& b, std::int64_t u, std::int64_t p, bool flushed) {
  slice_block::block_pass<core::Lanes16>(b, u, p, flushed);
}

void wide_block_fold_top(const slice_block::Block& b, std::int64_t p, float tau) {
  slice_block::block_fold_top<core::Lanes16>(b, p, tau);
}

void wide_residue_dot(float* first, std::int64_t count, std::int64_t step, float h0, std::int64_t cols, float* acc,
                      bool flushed) {
  slice_block::residue_dot<core::Lanes16>(first, count, step, h0, cols, acc, flushed);
}

float wide_residue_update(float* first, std::int64_t count, std::int64_t step, std::int64_t cols, const float* nr,
                          float norm, bool flushed) {
  return slice_block::residue_update<core::Lanes16>(first, count, step, cols, nr, norm, flushed);
}

}  // namespace deruzo::decomposition::host

#pragma GCC pop_options
