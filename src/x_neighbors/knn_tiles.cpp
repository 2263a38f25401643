#include "x_neighbors/knn_tiles.hpp"

#include <immintrin.h>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "x_neighbors/knn_tiles_driver.hpp"

namespace deruzo::x_neighbors::knn_tiles {
namespace {

// Eight lanes: a tile of 5 query rows × 16 columns keeps its ten accumulators, the two
// reference vectors and the temporaries within the 16 registers.
struct KnnLanes8 : core::Lanes8 {
  static unsigned subnormal_bits(T v) {
    const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(flush8(v)), _mm256_castps_si256(v));
    return ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same))) & 0xFFu;
  }
};

}  // namespace

void knn_sq_rows(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m, std::int64_t d,
                 std::int64_t k, bool exclude, std::int64_t b, std::int64_t e) {
  if (core::wide_kernels()) return knn_sq_rows_wide(Q, packed, dist, idx, m, d, k, exclude, b, e);
  // A few rows (a small call) take a short tile, so that no call computes many padding rows.
  if (e - b >= 5)
    detail::search<KnnLanes8, 5>(Q, packed, dist, idx, m, d, k, exclude, b, e);
  else
    detail::search<KnnLanes8, 2>(Q, packed, dist, idx, m, d, k, exclude, b, e);
}

}  // namespace deruzo::x_neighbors::knn_tiles
