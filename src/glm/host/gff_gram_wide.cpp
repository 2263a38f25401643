#include "glm/host/gff_gram_wide.hpp"

#include <immintrin.h>

#include <algorithm>

#include "common/flush.hpp"
#include "core/vec_lanes_wide.hpp"
#include "x_linear/ff.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "glm/host/gff_gram_tile.hpp"

namespace deruzo::glm::host {

void wide_gff_gram_rows(const float* X, const float* mhi, const float* mlo, std::int64_t n, std::int64_t d,
                        std::int64_t L, std::int64_t chunks, std::int64_t i0, std::int64_t ni, x_linear::FF* out) {
  detail::gff_gram_rows<core::Lanes16>(X, mhi, mlo, n, d, L, chunks, i0, ni, out);
}

}  // namespace deruzo::glm::host

#pragma GCC pop_options
