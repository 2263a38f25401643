// The 16-lane instantiation of the slice QR's column-block kernels (slice_qr_block.hpp):
// one vector holds sixteen columns, and the flush is a test and a masked and.
#include "decomposition/host/slice_qr_block_wide.hpp"

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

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

}  // namespace deruzo::decomposition::host

#pragma GCC pop_options
