#pragma once
// Sixteen-lane forms of the flush, for the AVX-512 kernel units only (callers run them
// where core::wide_kernels() holds). Same rule as flush(): decided on the bits.
#include <immintrin.h>

namespace deruzo {

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 flush16(__m512 x) {
  const __m512i b = _mm512_castps_si512(x);
  // Lanes with a zero exponent keep only their sign.
  const __mmask16 tiny = _mm512_testn_epi32_mask(b, _mm512_set1_epi32(0x7f800000));
  return _mm512_castsi512_ps(_mm512_mask_and_epi32(b, tiny, b, _mm512_set1_epi32(static_cast<int>(0x80000000u))));
}

// Two 8-lane halves as one vector (lo in lanes 0..7) and back.
[[gnu::target("avx512f,avx512dq"), gnu::always_inline]] inline __m512 join8(__m256 lo, __m256 hi) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}
// (The masked extracts: GCC 12 warns on the unmasked ones' undefined source operand.)
[[gnu::target("avx512f,avx512dq"), gnu::always_inline]] inline __m256 low8(__m512 v) {
  return _mm512_mask_extractf32x8_ps(_mm256_setzero_ps(), 0xFF, v, 0);
}
[[gnu::target("avx512f,avx512dq"), gnu::always_inline]] inline __m256 high8(__m512 v) {
  return _mm512_mask_extractf32x8_ps(_mm256_setzero_ps(), 0xFF, v, 1);
}

}  // namespace deruzo
