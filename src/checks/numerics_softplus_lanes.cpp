#include <limits>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"

namespace deruzo::checks::numerics {

namespace {

inline __m256 splat(float v) { return _mm256_set1_ps(v); }

}  // namespace

__m256 portable_log1pf8(__m256 x) {
  x = flush8(x);
  // Near zero: the series in x itself; elsewhere the logarithm of 1 + x, which is a normal
  // positive value for every x > -1 (the other lanes take their special answers below).
  const __m256 z = _mm256_mul_ps(x, x);
  __m256 poly = splat(kLogPoly[0]);
  for (int i = 1; i < 9; ++i) poly = _mm256_fmadd_ps(poly, x, splat(kLogPoly[i]));
  const __m256 near = _mm256_add_ps(
      _mm256_add_ps(x, _mm256_fmadd_ps(z, splat(-0.5f), _mm256_mul_ps(_mm256_mul_ps(x, z), poly))), splat(0.0f));
  const __m256 in_near = _mm256_and_ps(_mm256_cmp_ps(x, splat(-0.29289323f), _CMP_GE_OQ),
                                       _mm256_cmp_ps(x, splat(0.41421357f), _CMP_LE_OQ));
  const __m256 above = _mm256_cmp_ps(x, splat(-1.0f), _CMP_GT_OQ);
  // Lanes at or below -1 take the logarithm of a harmless 1.
  const __m256 u = _mm256_blendv_ps(splat(1.0f), _mm256_add_ps(splat(1.0f), x), above);
  __m256 r = _mm256_blendv_ps(log_normal8(u), near, in_near);
  // Special answers, in the scalar function's order of precedence.
  const __m256 inf = splat(std::numeric_limits<float>::infinity());
  r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_setzero_ps(), inf), _mm256_cmp_ps(x, splat(-1.0f), _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)), _mm256_cmp_ps(x, splat(-1.0f), _CMP_LT_OQ));
  const __m256 same = _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ),
                                                _mm256_cmp_ps(x, x, _CMP_UNORD_Q)),
                                   _mm256_cmp_ps(x, inf, _CMP_EQ_OQ));
  return _mm256_blendv_ps(r, x, same);
}

__m256 softplus8(__m256 v) {
  const __m256 r = flush8(portable_log1pf8(portable_expf8(v)));
  const __m256 keep = _mm256_or_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q), _mm256_cmp_ps(v, splat(20.0f), _CMP_GT_OQ));
  return _mm256_blendv_ps(r, v, keep);
}

}  // namespace deruzo::checks::numerics
