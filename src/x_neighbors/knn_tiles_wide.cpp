// The 16-lane form of the k-NN search tiles (knn_tiles.hpp): 12 query rows × 32 columns, or 2
// for a call of a few rows.
#include <immintrin.h>

#include <cstdint>

#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "x_neighbors/knn_tiles.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_neighbors/knn_tiles_driver.hpp"

namespace deruzo::x_neighbors::knn_tiles {
namespace {

struct KnnLanes16 : core::Lanes16 {
  // A zero exponent and a non-zero magnitude.
  static unsigned subnormal_bits(T v) {
    const __m512i b = _mm512_castps_si512(v);
    return _mm512_testn_epi32_mask(b, _mm512_set1_epi32(0x7f800000)) &
           _mm512_test_epi32_mask(b, _mm512_set1_epi32(0x7fffffff));
  }
};

}  // namespace

void knn_sq_rows_wide(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m,
                      std::int64_t d, std::int64_t k, bool exclude, std::int64_t b, std::int64_t e) {
  // A few rows (a small call) take a short tile, so that no call computes many padding rows.
  if (e - b >= 12)
    detail::search<KnnLanes16, 12>(Q, packed, dist, idx, m, d, k, exclude, b, e);
  else
    detail::search<KnnLanes16, 2>(Q, packed, dist, idx, m, d, k, exclude, b, e);
}

}  // namespace deruzo::x_neighbors::knn_tiles

#pragma GCC pop_options
