/*
 * Runs the row-block template with 16 lanes; its header is included inside the target region so
 * the template code is compiled for AVX-512.
 */
#include "core/classical_host_predict_wide.hpp"

#include <immintrin.h>

#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "core/classical_host_predict_lanes.hpp"

namespace deruzo::core {

std::int64_t wide_lane_rows(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k,
                            std::int64_t b, std::int64_t e, float* S) {
  // Two vectors a block: 55 rows run as 32, then 16, leaving 7.
  return detail::lane_rows<Lanes16, 2>(A, B, C, n, k, b, e, S);
}

}  // namespace deruzo::core

#pragma GCC pop_options
