#include "x_neighbors/knn_tiles.hpp"

#include <immintrin.h>

#include "core/isa.hpp"
#include "x_neighbors/knn_tiles_driver.hpp"

namespace deruzo::x_neighbors::knn_tiles {
namespace {

// R query rows × 16 columns, two 8-lane accumulators a row (R = 5 keeps them, the two
// reference vectors and the temporaries within the 16 registers).
template <int R>
struct Tile8 {
  static constexpr int kRows = R;
  static constexpr int kBlocks = 1;
  struct Acc {
    __m256 v[2 * kRows];
  };
  template <bool Flush>
  static __m256 step(__m256 a, __m256 b, __m256 c) {
    __m256 diff = _mm256_sub_ps(a, b);
    if constexpr (Flush) diff = flush8(diff);
    const __m256 r = _mm256_fmadd_ps(diff, diff, c);
    if constexpr (Flush) return flush8(r);
    return r;
  }
  // The accumulators in a local array that the unrolled loops keep in registers.
  template <bool Flush>
  static void run(const float* apk, const float* bblock, std::int64_t, std::int64_t d, Acc& acc) {
    __m256 c[2 * kRows];
#pragma GCC unroll 12
    for (int i = 0; i < 2 * kRows; ++i) c[i] = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < d; ++k) {
      const __m256 b0 = _mm256_loadu_ps(bblock + 16 * k);
      const __m256 b1 = _mm256_loadu_ps(bblock + 16 * k + 8);
      const float* a = apk + kRows * k;
#pragma GCC unroll 6
      for (int r = 0; r < kRows; ++r) {
        const __m256 av = _mm256_broadcast_ss(a + r);
        c[2 * r] = step<Flush>(av, b0, c[2 * r]);
        c[2 * r + 1] = step<Flush>(av, b1, c[2 * r + 1]);
      }
    }
#pragma GCC unroll 12
    for (int i = 0; i < 2 * kRows; ++i) acc.v[i] = c[i];
  }
  static void below(const Acc& a, const float* const (&last)[kRows], std::uint32_t (&pass)[kRows]) {
    for (int r = 0; r < kRows; ++r) {
      const __m256 t = _mm256_broadcast_ss(last[r]);
      pass[r] = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a.v[2 * r], t, _CMP_LT_OQ))) |
                static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a.v[2 * r + 1], t, _CMP_LT_OQ))) << 8;
    }
  }
  static bool any_subnormal(const Acc& a) {
    __m256i same = _mm256_set1_epi32(-1);
    for (const auto& v : a.v)
      same = _mm256_and_si256(same, _mm256_cmpeq_epi32(_mm256_castps_si256(flush8(v)), _mm256_castps_si256(v)));
    return _mm256_movemask_epi8(same) != -1;
  }
  static void store(const Acc& a, int r, float* row) {
    _mm256_store_ps(row, a.v[2 * r]);
    _mm256_store_ps(row + 8, a.v[2 * r + 1]);
  }
};

}  // namespace

void knn_sq_rows(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m, std::int64_t d,
                 std::int64_t k, bool exclude, std::int64_t b, std::int64_t e) {
  if (core::wide_kernels()) return knn_sq_rows_wide(Q, packed, dist, idx, m, d, k, exclude, b, e);
  // A few rows (a small call) take a short tile, so that no call computes many padding rows.
  if (e - b >= 5)
    detail::search<Tile8<5>>(Q, packed, dist, idx, m, d, k, exclude, b, e);
  else
    detail::search<Tile8<2>>(Q, packed, dist, idx, m, d, k, exclude, b, e);
}

}  // namespace deruzo::x_neighbors::knn_tiles
