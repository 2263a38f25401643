#pragma once
// The in-lane and 128-bit-lane shuffles of sixteen float lanes that tile transposes are
// made of, for the AVX-512 kernel units only. The masked forms with every lane set: GCC 12
// warns on the unmasked ones' undefined source.
#include <immintrin.h>

namespace deruzo::core::shuffles16 {

constexpr __mmask16 kAll = 0xFFFF;
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 unpacklo(__m512 a, __m512 b) {
  return _mm512_mask_unpacklo_ps(a, kAll, a, b);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 unpackhi(__m512 a, __m512 b) {
  return _mm512_mask_unpackhi_ps(a, kAll, a, b);
}
template <int Imm>
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 shuffle(__m512 a, __m512 b) {
  return _mm512_mask_shuffle_ps(a, kAll, a, b, Imm);
}
template <int Imm>
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 lanes128(__m512 a, __m512 b) {
  return _mm512_mask_shuffle_f32x4(a, kAll, a, b, Imm);
}

}  // namespace deruzo::core::shuffles16
