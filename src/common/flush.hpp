#pragma once
// Subnormal float32 values become the zero of their own sign. Decided on the bits, so
// the result never depends on the processor's flush-to-zero or denormals-are-zero modes.
#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace deruzo {

inline float flush(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  return (b & 0x7f800000u) == 0 ? std::bit_cast<float>(b & 0x80000000u) : x;
}

// True when the exponent bits are all ones: a NaN or an infinity. Decided on the bits, so
// no floating-point mode or flag enters.
inline bool nonfinite(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) == 0x7f800000u; }
inline bool nonfinite(double x) {
  return (std::bit_cast<std::uint64_t>(x) & 0x7ff0000000000000ull) == 0x7ff0000000000000ull;
}

// True when one of the count values is subnormal (signed zeros are not).
inline bool has_subnormal(const float* v, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v[i]);
    if ((b & 0x7f800000u) == 0 && (b & 0x007fffffu) != 0) return true;
  }
  return false;
}

// Eight lanes at once: same rule as flush().
inline __m256 flush8(__m256 x) {
  const __m256i b = _mm256_castps_si256(x);
  const __m256i exp = _mm256_and_si256(b, _mm256_set1_epi32(0x7f800000));
  const __m256i zero_exp = _mm256_cmpeq_epi32(exp, _mm256_setzero_si256());
  const __m256i clear = _mm256_and_si256(zero_exp, _mm256_set1_epi32(0x7fffffff));
  return _mm256_castsi256_ps(_mm256_andnot_si256(clear, b));
}

// All ones in the lanes of x whose exponent bits are all set (a NaN or an infinity).
inline __m256i nonfinite8(__m256 x) {
  const __m256i e = _mm256_set1_epi32(0x7f800000);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(x), e), e);
}

// The float32 total order as signed keys of eight bit patterns: -0 just below +0, the
// negatives reversed, so a signed comparison or maximum of keys is that of the values.
inline __m256i order_key8(__m256i b) { return _mm256_xor_si256(b, _mm256_srli_epi32(_mm256_srai_epi32(b, 31), 1)); }
inline __m256i order_key8(__m256 v) { return order_key8(_mm256_castps_si256(v)); }

}  // namespace deruzo
