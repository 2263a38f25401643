// The sixteen-lane form of op 63's within-class pass (stats_within.hpp): each lane is one
// column's chain, the AVX2 form's steps on sixteen lanes.
#include <immintrin.h>

#include "core/item_codes.hpp"
#include "x_prep/col_lanes.hpp"
#include "x_prep/stats_within.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_prep/lanes16.hpp"

namespace deruzo::x_prep::stats {
namespace {

using std::int64_t;

template <int64_t V>
void within16(const WithinPass& pass, int64_t w, float* ssw) {
  __mmask16 mask[V];
  lanes16::masks<V>(w, mask);
  __m512 acc[V];
  lanes16::each<V>([&](int64_t q) { acc[q] = _mm512_setzero_ps(); });
  const __m512i expo = _mm512_set1_epi32(0x7f800000);
  const __m512 tiny = _mm512_set1_ps(0x1p-126f);
  const float* const labels = pass.A + pass.labels;
  const float* const x = pass.x;
  const float* const means = pass.means;
  const int64_t n = pass.n, s = pass.s, k = pass.k, P = pass.P, ahead = col_lanes::prefetch_ahead(s, w);
  for (int64_t r = 0; r < n; ++r) {
    const int64_t g = core::fcode(labels[r]);
    if (g < 0 || g >= k) {
      lanes16::each<V>([&](int64_t q) { acc[q] = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FC00000)); });
      continue;
    }
    const float* row = x + r * s;
    const float* m = means + g * P;
    lanes16::each<V>([&](int64_t q) {
      // Masked loads do not train the hardware prefetcher here: the rows ahead are asked for.
      _mm_prefetch(reinterpret_cast<const char*>(row + ahead + 16 * q), _MM_HINT_T0);
      if (q == V - 1) _mm_prefetch(reinterpret_cast<const char*>(row + ahead + 16 * q + 15), _MM_HINT_T0);
      const __m512 v = _mm512_maskz_loadu_ps(mask[q], row + 16 * q);
      // A value with a zero exponent is flushed; its sign cannot reach the square.
      const __m512 live = _mm512_maskz_mov_ps(_mm512_test_epi32_mask(_mm512_castps_si512(v), expo), v);
      const __m512 e = _mm512_sub_ps(live, _mm512_loadu_ps(m + 16 * q));
      // A subnormal e squares to +0. The square is +0, at least 2^-126, or NaN, and so is
      // the sum: adding a flushed +0 leaves it, and its own flush never fires.
      const __m512 t = _mm512_mul_ps(e, e);
      acc[q] = _mm512_mask_add_ps(acc[q], _mm512_cmp_ps_mask(t, tiny, _CMP_NLT_UQ), acc[q], t);
    });
  }
  lanes16::each<V>([&](int64_t q) { _mm512_mask_storeu_ps(ssw + 16 * q, mask[q], acc[q]); });
}

}  // namespace

void within_sums_wide(const WithinPass& pass, int64_t w, float* ssw) {
  lanes16::by_registers(w, [&](auto v) { within16<decltype(v)::value>(pass, w, ssw); });
}

}  // namespace deruzo::x_prep::stats

#pragma GCC pop_options
