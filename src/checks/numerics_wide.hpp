#pragma once
// Eight-lane forms of the portable float32 functions (AVX2 + FMA, the build baseline):
// lane for lane the bits of their scalar forms in checks/numerics.
#include <immintrin.h>

namespace deruzo::checks::numerics {

// portable_sqrtf on each lane: seed, three Heron steps and the best of the four
// neighbouring candidates by fused residual, with the same special values.
inline __m256 portable_sqrtf8(__m256 v) {
  const __m256 av = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  const __m256 scaled = _mm256_cmp_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x0F800000)), _CMP_LT_OQ);
  const __m256 c = _mm256_blendv_ps(v, _mm256_mul_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x5F800000))), scaled);
  const __m256 half = _mm256_set1_ps(0.5f);
  __m256 y = _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_srli_epi32(_mm256_castps_si256(c), 1), _mm256_set1_epi32(0x1FBD1DF5)));
  y = _mm256_mul_ps(_mm256_add_ps(_mm256_div_ps(c, y), y), half);
  y = _mm256_mul_ps(_mm256_add_ps(y, _mm256_div_ps(c, y)), half);
  y = _mm256_mul_ps(_mm256_add_ps(y, _mm256_div_ps(c, y)), half);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  auto residual = [&](__m256 r) { return _mm256_andnot_ps(sign, _mm256_fnmadd_ps(r, r, c)); };
  __m256 best = y, err = residual(y);
  const __m256i yb = _mm256_castps_si256(y);
  for (int delta : {-1, 1, -2, 2}) {
    const __m256 cand = _mm256_castsi256_ps(_mm256_add_epi32(yb, _mm256_set1_epi32(delta)));
    const __m256 e = residual(cand);
    best = _mm256_blendv_ps(best, cand, _mm256_cmp_ps(e, err, _CMP_LT_OQ));
    err = _mm256_min_ps(err, e);
  }
  __m256 r = _mm256_blendv_ps(best, _mm256_mul_ps(best, _mm256_castsi256_ps(_mm256_set1_epi32(0x2F800000))), scaled);
  // Special values, the scalar form's first tests last so that they win.
  const __m256 inf = _mm256_set1_ps(__builtin_inff());
  r = _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, inf, _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)), _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ));
  r = _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  r = _mm256_blendv_ps(r, _mm256_setzero_ps(),
                       _mm256_cmp_ps(av, _mm256_castsi256_ps(_mm256_set1_epi32(0x00800000)), _CMP_LT_OQ));
  return r;
}

}  // namespace deruzo::checks::numerics
