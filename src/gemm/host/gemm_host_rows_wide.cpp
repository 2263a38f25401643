// 16-lane form of the small-m kernel. Every output element keeps the 8-lane kernel's
// operations in the same order (the same fused chain per leaf, the same flushes), so both
// forms give the same bits; only the lane count differs.
#include <immintrin.h>

#include <algorithm>

#include "core/flush.hpp"
#include "core/flush_wide.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::gemm::host::ghr_detail {
namespace {

// Small-m: m rows × 32 columns (two vectors) of one leaf, per-step flushing.
template <int M>
void small_chunk(const float* Af, i64 lda, i64 lo, i64 len, bool cut, const float* bt, __m512 (&acc)[4][2]) {
  __m512 z[M][2];
  for (int r = 0; r < M; ++r) z[r][0] = z[r][1] = _mm512_setzero_ps();
  for (i64 pp = 0; pp < len; ++pp) {
    const __m512 b0 = _mm512_load_ps(bt + pp * 32);
    const __m512 b1 = _mm512_load_ps(bt + pp * 32 + 16);
#pragma GCC unroll 4
    for (int r = 0; r < M; ++r) {
      const __m512 x = _mm512_set1_ps(Af[r * lda + lo + pp]);
      z[r][0] = flush16(_mm512_fmadd_ps(x, b0, z[r][0]));
      z[r][1] = flush16(_mm512_fmadd_ps(x, b1, z[r][1]));
    }
  }
  const __m512 zero = _mm512_setzero_ps();
  for (int r = 0; r < M; ++r) {
    for (int h = 0; h < 2; ++h) {
      // A leaf cut short by real_k: -0.0 becomes +0.0, nothing else changes.
      acc[r][h] = cut ? flush16(_mm512_add_ps(z[r][h], zero)) : z[r][h];
    }
  }
}

}  // namespace

void wide_small_m_leaf(const float* Af, i64 lda, const float* B, i64 op, i64 m, i64 n, i64 k, i64 lo,
                       i64 len, bool cut, i64 b0, i64 b1, i64 nl, i64 leaf, float* partials, float* bt) {
  const i64 cell = m * 8;
  for (i64 g0 = b0; g0 < b1; g0 += 32) {
    const i64 w = std::min<i64>(32, b1 - g0);
    __m512 acc[4][2];
    if (len <= 0) {
      for (int r = 0; r < 4; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    } else {
      small_m_pack_b(B, op, n, k, lo, len, g0, w, 32, bt);
      switch (m) {
        case 4: small_chunk<4>(Af, lda, lo, len, cut, bt, acc); break;
        case 3: small_chunk<3>(Af, lda, lo, len, cut, bt, acc); break;
        case 2: small_chunk<2>(Af, lda, lo, len, cut, bt, acc); break;
        default: small_chunk<1>(Af, lda, lo, len, cut, bt, acc); break;
      }
    }
    // Each 8-column group's partial goes to its own cell, as the 8-lane kernel lays them.
    for (i64 q = 0; q < 4 && g0 + 8 * q < b1; ++q) {
      float* out = partials + (((g0 + 8 * q - b0) / 8) * nl + leaf) * cell;
      for (i64 r = 0; r < m; ++r) {
        const __m512 v = acc[r][q / 2];
        _mm256_storeu_ps(out + r * 8, q % 2 == 0 ? low8(v) : high8(v));
      }
    }
  }
}

}  // namespace deruzo::gemm::host::ghr_detail

#pragma GCC pop_options
