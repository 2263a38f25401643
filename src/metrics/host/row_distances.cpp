/*
 * Packs the matrix once, at construction, into blocks of eight rows stored feature by feature, so
 * that a query for one row can run eight distance chains side by side.
 */
#include "metrics/host/row_distances.hpp"

#include <immintrin.h>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/knn_host_search.hpp"

namespace deruzo::metrics::host {

RowDistances::RowDistances(std::span<const float> x, std::int64_t n, std::int64_t d)
    : x_(x), n_(n), d_(d), packed_(core::host_pack_index(x, n, d)) {}

void RowDistances::row_to_all(std::int64_t t, float* out) const {
  const float* row = x_.data() + t * d_;
  alignas(32) float lanes[8];
  for (std::int64_t blk = 0; blk * 8 < n_; ++blk) {
    const float* p = packed_.data() + blk * d_ * 8;
    __m256 acc = _mm256_setzero_ps();
    for (std::int64_t f = 0; f < d_; ++f) {
      const __m256 diff = flush8(_mm256_sub_ps(_mm256_set1_ps(flush(row[f])), _mm256_loadu_ps(p + f * 8)));
      acc = flush8(_mm256_fmadd_ps(diff, diff, acc));
    }
    _mm256_store_ps(lanes, flush8(checks::numerics::portable_sqrtf8(acc)));
    // The last block may be partly filled: with n_ = 11, block 1 has live = 3 and only out[8..10]
    // is written.
    const std::int64_t live = n_ - blk * 8 < 8 ? n_ - blk * 8 : 8;
    for (std::int64_t j = 0; j < live; ++j) out[blk * 8 + j] = lanes[j];
  }
}

}  // namespace deruzo::metrics::host
