// The 16-lane form of the mixture-of-experts SiLU pass: the lanes take silu_gate's
// operations one for one, so it gives the bits of the 8-lane form and the scalar rule.
#include <immintrin.h>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "sequence/moe.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::sequence::moe {

namespace {

// silu_gate of sixteen lanes whose gate and up values are all finite (no NaN arises, so no
// payload depends on operand order).
inline __m512 silu_gate16(__m512 g, __m512 u) {
  const __m512 neg = _mm512_castsi512_ps(
      _mm512_xor_si512(_mm512_castps_si512(g), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
  const __m512 den = _mm512_add_ps(_mm512_set1_ps(1.0f), checks::numerics::portable_expf16(neg));
  const __m512 silu = flush16(_mm512_div_ps(flush16(g), den));
  return flush16(_mm512_mul_ps(silu, flush16(u)));
}

}  // namespace

void silu_rows_wide(float* gu, std::int64_t F, std::int64_t r0, std::int64_t r1) {
  const __m512i exp = _mm512_set1_epi32(0x7f800000);
  for (std::int64_t r = r0; r < r1; ++r) {
    float* g = gu + r * 2 * F;
    const float* u = g + F;
    std::int64_t f = 0;
    for (; f + 16 <= F; f += 16) {
      const __m512 gv = _mm512_loadu_ps(g + f), uv = _mm512_loadu_ps(u + f);
      const __mmask16 special =
          _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(gv), exp), exp) |
          _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(uv), exp), exp);
      if (special == 0) {
        _mm512_storeu_ps(g + f, silu_gate16(gv, uv));
      } else {
        for (std::int64_t q = f; q < f + 16; ++q) g[q] = silu_gate(g[q], u[q]);
      }
    }
    for (; f < F; ++f) g[f] = silu_gate(g[f], u[f]);
  }
}

}  // namespace deruzo::sequence::moe

#pragma GCC pop_options
