// The sixteen-lane forms: the panel dot chains of kmeans_dots_tile.hpp, and the candidates
// and nearest choice over them.
#include "cluster/host/kmeans_dots.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "cluster/host/kmeans_dots_tile.hpp"

namespace deruzo::cluster::host {

void wide_panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                     float* dots) {
  dots_detail::panel_dots<core::Lanes16>(xf, rows, d, ct, kp, flush_steps, dots);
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
  return core::first_lanes16(static_cast<int>(std::min<std::int64_t>(left, 16)));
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
  const __m512i lane = core::Lanes16::index();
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
