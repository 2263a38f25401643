/*
 * Wraps 512-bit intrinsics under the names Lanes8 uses, so a kernel templated on the lane type
 * compiles for either width. Everything is static and stateless: values travel as T, comparisons,
 * head and last yield a Mask, and select and the masked loads and stores consume it. A Mask is a
 * 16-bit integer here but a vector in Lanes8, so shared kernels combine masks through mor and
 * mand.
 */
#pragma once
// Sixteen float lanes as one type (see core/vec_lanes.hpp), for the AVX-512 kernel units
// only: callers run them where core::wide_kernels() holds.
#include <immintrin.h>

#include "core/flush_wide.hpp"
#include "core/lane_masks.hpp"

namespace deruzo::core {

// The target attribute enables AVX-512 for each function on its own; because they are always
// inlined, the calling function must itself be compiled for avx512f and avx512dq.
#define DERUZO_WIDE_FN [[gnu::target("avx512f,avx512dq"), gnu::always_inline]] static inline
// (The masked forms with every lane set in min, max, reverse and halve_bits_add: GCC 12
// warns on the unmasked ones' undefined source.)
struct Lanes16 {
  using T = __m512;
  using Mask = __mmask16;  // bit i set where lane i holds
  static constexpr int W = 16;
  DERUZO_WIDE_FN T load(const float* p) { return _mm512_loadu_ps(p); }
  DERUZO_WIDE_FN void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  DERUZO_WIDE_FN T set1(float a) { return _mm512_set1_ps(a); }
  DERUZO_WIDE_FN T zero() { return _mm512_setzero_ps(); }
  DERUZO_WIDE_FN T bits(unsigned b) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b))); }
  DERUZO_WIDE_FN T flush(T v) { return flush16(v); }
  // Flips only the sign bit, so +0 becomes -0, which 0 - v would not give.
  DERUZO_WIDE_FN T neg(T v) { return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u)))); }
  DERUZO_WIDE_FN T abs(T v) { return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF))); }
  DERUZO_WIDE_FN T add(T a, T b) { return _mm512_add_ps(a, b); }
  DERUZO_WIDE_FN T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  DERUZO_WIDE_FN T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  DERUZO_WIDE_FN T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  DERUZO_WIDE_FN T fnma(T a, T b, T c) { return _mm512_fnmadd_ps(a, b, c); }
  DERUZO_WIDE_FN T div(T a, T b) { return _mm512_div_ps(a, b); }
  // Operand order matters: min(NaN, 1) gives 1, but min(1, NaN) gives NaN.
  DERUZO_WIDE_FN T min(T a, T b) { return _mm512_mask_min_ps(a, 0xFFFF, a, b); }
  DERUZO_WIDE_FN T max(T a, T b) { return _mm512_mask_max_ps(a, 0xFFFF, a, b); }
  DERUZO_WIDE_FN T reverse(T v) {
    return _mm512_mask_permutexvar_ps(v, 0xFFFF, _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
  }
  // The shift is logical, so the sign bit moves down as data. With v = 4.0f (0x40800000) and k =
  // 0x1FC00000, the sum is 0x20400000 + 0x1FC00000 = 0x40000000, which is 2.0f.
  DERUZO_WIDE_FN T halve_bits_add(T v, unsigned k) {
    const __m512i b = _mm512_castps_si512(v);
    return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_mask_srli_epi32(b, 0xFFFF, b, 1), _mm512_set1_epi32(static_cast<int>(k))));
  }
  DERUZO_WIDE_FN T add_bits(T v, int d) { return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(v), _mm512_set1_epi32(d))); }

  DERUZO_WIDE_FN __m512i index() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
  DERUZO_WIDE_FN Mask head(int n) { return first_lanes16(n); }
  // For n = 3, 1 << 13 less one is 0x1FFF, and its complement cut to 16 bits is 0xE000, lanes 13
  // to 15. The 32-bit shift also keeps n = 0 valid, giving an empty mask.
  DERUZO_WIDE_FN Mask last(int n) { return static_cast<Mask>(~((1u << (16 - n)) - 1u)); }
  DERUZO_WIDE_FN Mask none() { return 0; }
  DERUZO_WIDE_FN Mask lt(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  DERUZO_WIDE_FN Mask le(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  DERUZO_WIDE_FN Mask eq(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
  DERUZO_WIDE_FN Mask unord(T v) { return _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q); }
  DERUZO_WIDE_FN Mask mor(Mask a, Mask b) { return static_cast<Mask>(a | b); }
  DERUZO_WIDE_FN Mask mand(Mask a, Mask b) { return static_cast<Mask>(a & b); }
  DERUZO_WIDE_FN unsigned mask_bits(Mask m) { return m; }
  DERUZO_WIDE_FN T select(Mask m, T yes, T no) { return _mm512_mask_mov_ps(no, m, yes); }
  // Lanes are not packed: lane i always comes from p[i], so with last(3) p still points at lane 0,
  // thirteen floats before the first one read.
  DERUZO_WIDE_FN T load_mask(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  DERUZO_WIDE_FN void store_mask(float* p, Mask m, T v) { _mm512_mask_storeu_ps(p, m, v); }
  DERUZO_WIDE_FN T load_first(const float* p, int n) { return load_mask(p, head(n)); }
  DERUZO_WIDE_FN void store_first(float* p, T v, int n) { store_mask(p, head(n), v); }
};
#undef DERUZO_WIDE_FN

}  // namespace deruzo::core
