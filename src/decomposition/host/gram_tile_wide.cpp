// The 16-lane instantiation of the centred Gram tile's leaf (gram_tile.hpp): one vector
// holds a whole tile row, so a step covers eight rows against one load of B.
#include "decomposition/host/gram_tile_wide.hpp"

#include <immintrin.h>

#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "decomposition/host/gram_tile.hpp"

namespace deruzo::decomposition::host {

void wide_gram_leaf(const float* Ap, const float* Bp, std::int64_t rows, float* out) {
  gram_detail::gram_leaf<core::Lanes16>(Ap, Bp, rows, out);
}

}  // namespace deruzo::decomposition::host

#pragma GCC pop_options
