// The 16-lane form of the k-NN search tiles (knn_tiles.hpp): 12 query rows × 32 columns, or 2
// for a call of a few rows.
#include <immintrin.h>

#include <cstdint>

#include "core/flush_wide.hpp"
#include "x_neighbors/knn_tiles.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_neighbors/knn_tiles_driver.hpp"

namespace deruzo::x_neighbors::knn_tiles {
namespace {

// R query rows × 32 columns, two 16-lane accumulators a row.
template <int R>
struct Tile16 {
  static constexpr int kRows = R;
  static constexpr int kBlocks = 2;
  struct Acc {
    __m512 v[2 * kRows];  // row r: columns 0..15 at 2r, 16..31 at 2r + 1
  };
  template <bool Flush>
  static __m512 step(__m512 a, __m512 b, __m512 c) {
    __m512 diff = _mm512_sub_ps(a, b);
    if constexpr (Flush) diff = flush16(diff);
    const __m512 r = _mm512_fmadd_ps(diff, diff, c);
    if constexpr (Flush) return flush16(r);
    return r;
  }
  // The accumulators in a local array that the unrolled loops keep in registers.
  template <bool Flush, int NB>
  static void chains(const float* apk, const float* bblock, std::int64_t d, Acc& acc) {
    __m512 c[2 * kRows];
#pragma GCC unroll 24
    for (int i = 0; i < 2 * kRows; ++i) c[i] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < d; ++k) {
      const __m512 b0 = _mm512_loadu_ps(bblock + 16 * k);
      const __m512 b1 = NB == 2 ? _mm512_loadu_ps(bblock + 16 * d + 16 * k) : b0;
      const float* a = apk + kRows * k;
#pragma GCC unroll 12
      for (int r = 0; r < kRows; ++r) {
        const __m512 av = _mm512_set1_ps(a[r]);
        c[2 * r] = step<Flush>(av, b0, c[2 * r]);
        if constexpr (NB == 2) c[2 * r + 1] = step<Flush>(av, b1, c[2 * r + 1]);
      }
    }
#pragma GCC unroll 24
    for (int i = 0; i < 2 * kRows; ++i) acc.v[i] = c[i];
  }
  template <bool Flush>
  static void run(const float* apk, const float* bblock, std::int64_t nb, std::int64_t d, Acc& acc) {
    if (nb == 2)
      chains<Flush, 2>(apk, bblock, d, acc);
    else
      chains<Flush, 1>(apk, bblock, d, acc);
  }
  static void below(const Acc& a, const float* const (&last)[kRows], std::uint32_t (&pass)[kRows]) {
    for (int r = 0; r < kRows; ++r) {
      const __m512 t = _mm512_set1_ps(*last[r]);
      pass[r] = static_cast<std::uint32_t>(_mm512_cmp_ps_mask(a.v[2 * r], t, _CMP_LT_OQ)) |
                static_cast<std::uint32_t>(_mm512_cmp_ps_mask(a.v[2 * r + 1], t, _CMP_LT_OQ)) << 16;
    }
  }
  static bool any_subnormal(const Acc& a) {
    __mmask16 any = 0;
    for (const auto& v : a.v) {
      const __m512i b = _mm512_castps_si512(v);
      any |= _mm512_testn_epi32_mask(b, _mm512_set1_epi32(0x7f800000)) &
             _mm512_test_epi32_mask(b, _mm512_set1_epi32(0x7fffffff));
    }
    return any != 0;
  }
  static void store(const Acc& a, int r, float* row) {
    _mm512_store_ps(row, a.v[2 * r]);
    _mm512_store_ps(row + 16, a.v[2 * r + 1]);
  }
};

}  // namespace

void knn_sq_rows_wide(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m,
                      std::int64_t d, std::int64_t k, bool exclude, std::int64_t b, std::int64_t e) {
  // A few rows (a small call) take a short tile, so that no call computes many padding rows.
  if (e - b >= 12)
    detail::search<Tile16<12>>(Q, packed, dist, idx, m, d, k, exclude, b, e);
  else
    detail::search<Tile16<2>>(Q, packed, dist, idx, m, d, k, exclude, b, e);
}

}  // namespace deruzo::x_neighbors::knn_tiles

#pragma GCC pop_options
