// 16 panel columns per vector, several rows side by side; each lane is one (row, centroid)
// chain over the features in order, as in the 8-lane form.
#include "cluster/host/kmeans_dots_wide.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::cluster::host {
namespace {

constexpr int kVectors = 4;  // 64 panel columns per pass

template <bool Flush, int R, int NZ>
void chunk(const float* xf, std::int64_t d, const float* col, std::int64_t kp, __mmask16 last, float* dots) {
  __m512 a[R][NZ];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) a[r][z] = _mm512_setzero_ps();
  for (std::int64_t t = 0; t < d; ++t, col += kp) {
    __m512 c[NZ];
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) c[z] = z + 1 < NZ ? _mm512_loadu_ps(col + 16 * z) : _mm512_maskz_loadu_ps(last, col + 16 * z);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512 xb = _mm512_set1_ps(xf[r * d + t]);
#pragma GCC unroll 4
      for (int z = 0; z < NZ; ++z) {
        a[r][z] = _mm512_fmadd_ps(xb, c[z], a[r][z]);
        if constexpr (Flush) a[r][z] = flush16(a[r][z]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) _mm512_mask_storeu_ps(dots + r * kp + 16 * z, z + 1 < NZ ? 0xFFFF : last, a[r][z]);
}

template <bool Flush, int R>
void rows_pass(const float* xf, std::int64_t d, const float* ct, std::int64_t kp, float* dots) {
  for (std::int64_t col0 = 0; col0 < kp; col0 += 16 * kVectors) {
    const std::int64_t cols = std::min<std::int64_t>(16 * kVectors, kp - col0);
    const int nz = static_cast<int>((cols + 15) / 16);
    const __mmask16 last = cols % 16 == 0 ? 0xFFFF : 0x00FF;
    switch (nz) {
      case 4: chunk<Flush, R, 4>(xf, d, ct + col0, kp, last, dots + col0); break;
      case 3: chunk<Flush, R, 3>(xf, d, ct + col0, kp, last, dots + col0); break;
      case 2: chunk<Flush, R, 2>(xf, d, ct + col0, kp, last, dots + col0); break;
      default: chunk<Flush, R, 1>(xf, d, ct + col0, kp, last, dots + col0); break;
    }
  }
}

template <bool Flush>
void rows_any(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, float* dots) {
  switch (rows) {
    case 4: rows_pass<Flush, 4>(xf, d, ct, kp, dots); break;
    case 3: rows_pass<Flush, 3>(xf, d, ct, kp, dots); break;
    case 2: rows_pass<Flush, 2>(xf, d, ct, kp, dots); break;
    default: rows_pass<Flush, 1>(xf, d, ct, kp, dots); break;
  }
}

}  // namespace

void wide_panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                     float* dots) {
  if (flush_steps) {
    rows_any<true>(xf, rows, d, ct, kp, dots);
  } else {
    rows_any<false>(xf, rows, d, ct, kp, dots);
  }
}

namespace {

// Candidates of columns [j, j + 16) (lanes outside `m` are unspecified).
inline __m512 candidates16(const float* dots, const float* norm, std::int64_t j, __mmask16 m, __m512 xn16,
                           __m512 xf16, __m512 tiny) {
  const __m512 cn = _mm512_maskz_loadu_ps(m, norm + j);
  const __m512 s = flush16(_mm512_add_ps(flush16(cn), xf16));
  const __m512 g = flush16(_mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, dots + j), _mm512_set1_ps(-2.0f), s));
  const __mmask16 le = _mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_LE_OQ);
  const __mmask16 eq =
      _mm512_cmp_ps_mask(xn16, cn, _CMP_EQ_OQ) & _mm512_cmp_ps_mask(_mm512_mul_ps(g, g), tiny, _CMP_LT_OQ);
  return _mm512_maskz_mov_ps(static_cast<__mmask16>(~(le | eq)), g);
}

inline __mmask16 lanes_of(std::int64_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

}  // namespace

void wide_candidates(const float* dots, float xn, const float* norm, std::int64_t kp, float tiny_square, float* cand) {
  const __m512 xn16 = _mm512_set1_ps(xn);
  const __m512 xf16 = flush16(xn16);
  const __m512 tiny = _mm512_set1_ps(tiny_square);
  for (std::int64_t j = 0; j < kp; j += 16) {
    const __mmask16 m = lanes_of(kp - j);
    _mm512_mask_storeu_ps(cand + j, m, candidates16(dots, norm, j, m, xn16, xf16, tiny));
  }
}

std::uint32_t wide_nearest_of_dots(const float* dots, float xn, const float* norm, std::int64_t k, float tiny_square,
                                   float cap, std::uint32_t none, float& best) {
  const __m512 xn16 = _mm512_set1_ps(xn);
  const __m512 xf16 = flush16(xn16);
  const __m512 tiny = _mm512_set1_ps(tiny_square);
  // Per lane: the smallest candidate seen and the first column holding it (NaN never
  // compares below). Candidates are never -0, so equal values are equal bits.
  __m512 low = _mm512_set1_ps(INFINITY);
  __m512i at = _mm512_set1_epi32(static_cast<int>(none));
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (std::int64_t j = 0; j < k; j += 16) {
    const __mmask16 m = lanes_of(k - j);
    const __m512 c = candidates16(dots, norm, j, m, xn16, xf16, tiny);
    const __mmask16 lower = _mm512_mask_cmp_ps_mask(m, c, low, _CMP_LT_OQ);
    low = _mm512_mask_mov_ps(low, lower, c);
    at = _mm512_mask_mov_epi32(at, lower, _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(j))));
  }
  alignas(64) float lv[16];
  alignas(64) std::uint32_t li[16];
  _mm512_store_ps(lv, low);
  _mm512_store_si512(li, at);
  float b = lv[0];
  for (int l = 1; l < 16; ++l) b = lv[l] < b ? lv[l] : b;
  // The serial choice starts from cap: nothing at or below it leaves cap and no label.
  if (!(b <= cap)) {
    best = cap;
    return none;
  }
  std::uint32_t label = none;
  for (int l = 0; l < 16; ++l) {
    if (lv[l] == b && li[l] < label) label = li[l];
  }
  best = b;
  return label;
}

}  // namespace deruzo::cluster::host

#pragma GCC pop_options
