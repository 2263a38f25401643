/*
 * Computes natural logarithm, exponential and square root on eight float lanes at once, without
 * branching on lane values. Each of the three portable functions runs its general path over the
 * whole vector, then blends special answers over the lanes whose masks are set. Where masks
 * overlap, the later blend wins, so the blend order is part of the result. The exponential's
 * arithmetic sits in exp_core8, which has no range checks and relies on portable_expf8 to keep its
 * input in range.
 */
#include "checks/numerics_lanes.hpp"

#include <bit>
#include <limits>

namespace deruzo::checks::numerics {
namespace {

constexpr float kMinNormal = 1.17549435e-38f;  // 2^-126

inline __m256 splat(float v) { return _mm256_set1_ps(v); }
inline __m256 bits8(std::uint32_t b) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b))); }

}  // namespace

__m256 portable_logf8(__m256 a) {
  __m256 r = log_normal8(a);
  // Special answers, in the scalar function's order of precedence.
  const __m256 inf = splat(std::numeric_limits<float>::infinity());
  r = _mm256_blendv_ps(r, a, _mm256_cmp_ps(a, inf, _CMP_EQ_OQ));
  // A negative subnormal gets NaN here and is then overwritten with minus infinity, because the
  // tiny test ignores the sign.
  r = _mm256_blendv_ps(r, bits8(0x7FC00000u), _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_LT_OQ));
  const __m256 tiny = _mm256_cmp_ps(_mm256_and_ps(a, bits8(0x7fffffffu)), splat(kMinNormal), _CMP_LT_OQ);
  r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_setzero_ps(), inf), tiny);
  // Ordered comparisons are false for NaN, so this last blend is what returns a NaN input
  // unchanged.
  return _mm256_blendv_ps(r, a, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
}

__m256 exp_core8(__m256 v) {
  const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(v, splat(1.442695f), splat(0.5f)));
  // Subtracts n·ln 2 in two parts to keep the low bits of r. For v = 1, n is floor(1.94) = 1 and r
  // is about 0.30685.
  const __m256 r = _mm256_fmadd_ps(n, splat(0.00021219444f), _mm256_fmadd_ps(n, splat(-0.693359375f), v));
  __m256 p = splat(kExpPoly[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, splat(kExpPoly[i]));
  const __m256 e = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), splat(1.0f));
  const __m256i k = _mm256_cvttps_epi32(n);
  // Splitting 2^k into two factors keeps both exponent fields valid. Near v = 88.72, k is 128,
  // whose single field would be 255, the infinity pattern; two factors of 2^64 avoid that.
  const __m256i h = _mm256_srai_epi32(k, 1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 ph = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(h, bias), 23));
  const __m256 pk = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(k, h), bias), 23));
  return _mm256_mul_ps(_mm256_mul_ps(e, ph), pk);
}

__m256 portable_expf8(__m256 t) {
  // Out-of-range and NaN lanes take their special answers below; they compute on 0.
  const __m256 hi = _mm256_cmp_ps(t, splat(88.72283f), _CMP_GT_OQ);
  const __m256 lo = _mm256_cmp_ps(t, splat(-87.33655f), _CMP_LT_OQ);
  const __m256 nan = _mm256_cmp_ps(t, t, _CMP_UNORD_Q);
  __m256 y = exp_core8(_mm256_andnot_ps(_mm256_or_ps(_mm256_or_ps(hi, lo), nan), t));
  y = _mm256_andnot_ps(_mm256_cmp_ps(y, splat(kMinNormal), _CMP_LT_OQ), y);
  // Masked lanes computed exp(0) = 1, so they must be overwritten here and in the two blends
  // below.
  y = _mm256_andnot_ps(lo, y);
  y = _mm256_blendv_ps(y, splat(std::numeric_limits<float>::infinity()), hi);
  return _mm256_blendv_ps(y, t, nan);
}

__m256 portable_sqrtf8(__m256 v) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 av = _mm256_and_ps(v, abs_mask);
  const __m256 tiny = _mm256_cmp_ps(av, _mm256_set1_ps(kMinNormal), _CMP_LT_OQ);
  const __m256 isnan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  const __m256 neg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
  const __m256 isinf = _mm256_cmp_ps(v, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_EQ_OQ);
  // Inputs below 2^-96 are multiplied by 2^64, which keeps the residuals out of the subnormal
  // range; the root is multiplied by 2^-32 afterwards.
  const __m256 scaled = _mm256_cmp_ps(v, _mm256_set1_ps(std::bit_cast<float>(0x0F800000u)), _CMP_LT_OQ);
  // Lanes that take the special answers still run the iteration on a harmless 1.0.
  const __m256 special = _mm256_or_ps(_mm256_or_ps(tiny, isnan), _mm256_or_ps(neg, isinf));
  __m256 c = _mm256_blendv_ps(v, _mm256_mul_ps(v, _mm256_set1_ps(std::bit_cast<float>(0x5F800000u))), scaled);
  c = _mm256_blendv_ps(c, _mm256_set1_ps(1.0f), special);
  const __m256i cb = _mm256_castps_si256(c);
  // Halving the bit pattern roughly halves the exponent. For c = 4 the seed is about 1.977.
  __m256 y = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_srli_epi32(cb, 1), _mm256_set1_epi32(0x1FBD1DF5)));
  const __m256 half = _mm256_set1_ps(0.5f);
  y = _mm256_mul_ps(_mm256_add_ps(_mm256_div_ps(c, y), y), half);
  y = _mm256_mul_ps(_mm256_add_ps(y, _mm256_div_ps(c, y)), half);
  y = _mm256_mul_ps(_mm256_add_ps(y, _mm256_div_ps(c, y)), half);
  __m256 best = y;
  // The fused form rounds c - y*y only once; rounding y*y first would lose the small difference
  // being compared.
  __m256 err = _mm256_and_ps(_mm256_fnmadd_ps(y, y, c), abs_mask);
  const __m256i yb = _mm256_castps_si256(y);
  for (int delta : {-1, 1, -2, 2}) {
    const __m256 cand = _mm256_castsi256_ps(_mm256_add_epi32(yb, _mm256_set1_epi32(delta)));
    const __m256 e = _mm256_and_ps(_mm256_fnmadd_ps(cand, cand, c), abs_mask);
    // Must precede the update of err, since it compares with the previous best; a tie keeps the
    // earlier candidate.
    best = _mm256_blendv_ps(best, cand, _mm256_cmp_ps(e, err, _CMP_LT_OQ));
    err = _mm256_min_ps(e, err);
  }
  best = _mm256_blendv_ps(best, _mm256_mul_ps(best, _mm256_set1_ps(std::bit_cast<float>(0x2F800000u))), scaled);
  // Special answers, in the scalar function's order of precedence.
  best = _mm256_blendv_ps(best, v, isinf);
  best = _mm256_blendv_ps(best, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)), neg);
  best = _mm256_blendv_ps(best, v, isnan);
  // Comes after the negative blend so that negative subnormals give +0, not NaN; -0 also becomes
  // +0.
  best = _mm256_blendv_ps(best, _mm256_setzero_ps(), tiny);
  return best;
}

}  // namespace deruzo::checks::numerics
