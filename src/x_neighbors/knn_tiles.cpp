#include "x_neighbors/knn_tiles.hpp"

#include <immintrin.h>

#include "core/isa.hpp"
#include "x_neighbors/knn_tiles_driver.hpp"

namespace deruzo::x_neighbors::knn_tiles {
namespace {

// 6 query rows × 16 columns, two 8-lane accumulators a row.
struct Tile8 {
  static constexpr int kRows = 6;
  static constexpr int kBlocks = 1;
  struct Acc {
    __m256 v[2 * kRows];
  };
  // Accumulators in locals, so that they stay in registers through the loop.
  template <bool Flush>
  static void run(const float* apk, const float* bblock, std::int64_t, std::int64_t d, Acc& acc) {
    const __m256 z = _mm256_setzero_ps();
    __m256 c0 = z, c1 = z, c2 = z, c3 = z, c4 = z, c5 = z, c6 = z, c7 = z, c8 = z, c9 = z, c10 = z, c11 = z;
    auto step = [](__m256 a, __m256 b, __m256 c) {
      __m256 diff = _mm256_sub_ps(a, b);
      if constexpr (Flush) diff = flush8(diff);
      const __m256 r = _mm256_fmadd_ps(diff, diff, c);
      if constexpr (Flush) return flush8(r);
      return r;
    };
    for (std::int64_t k = 0; k < d; ++k) {
      const __m256 b0 = _mm256_loadu_ps(bblock + 16 * k);
      const __m256 b1 = _mm256_loadu_ps(bblock + 16 * k + 8);
      const float* a = apk + kRows * k;
      __m256 av = _mm256_broadcast_ss(a);
      c0 = step(av, b0, c0);
      c1 = step(av, b1, c1);
      av = _mm256_broadcast_ss(a + 1);
      c2 = step(av, b0, c2);
      c3 = step(av, b1, c3);
      av = _mm256_broadcast_ss(a + 2);
      c4 = step(av, b0, c4);
      c5 = step(av, b1, c5);
      av = _mm256_broadcast_ss(a + 3);
      c6 = step(av, b0, c6);
      c7 = step(av, b1, c7);
      av = _mm256_broadcast_ss(a + 4);
      c8 = step(av, b0, c8);
      c9 = step(av, b1, c9);
      av = _mm256_broadcast_ss(a + 5);
      c10 = step(av, b0, c10);
      c11 = step(av, b1, c11);
    }
    acc.v[0] = c0, acc.v[1] = c1, acc.v[2] = c2, acc.v[3] = c3, acc.v[4] = c4, acc.v[5] = c5;
    acc.v[6] = c6, acc.v[7] = c7, acc.v[8] = c8, acc.v[9] = c9, acc.v[10] = c10, acc.v[11] = c11;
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
  detail::search<Tile8>(Q, packed, dist, idx, m, d, k, exclude, b, e);
}

}  // namespace deruzo::x_neighbors::knn_tiles
