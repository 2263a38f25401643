#pragma once
// Eight float lanes as one type, so a kernel written once over a lane type is instantiated
// for AVX2 here and for AVX-512 with Lanes16 (core/vec_lanes_wide.hpp). The arithmetic is
// the bare IEEE operation; callers flush where their rule says.
#include <immintrin.h>

#include "common/flush.hpp"
#include "core/lane_masks.hpp"

namespace deruzo::core {

struct Lanes8 {
  using T = __m256;
  using Mask = __m256i;  // all bits set in the lanes that hold
  static constexpr int W = 8;
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T set1(float a) { return _mm256_set1_ps(a); }
  static T zero() { return _mm256_setzero_ps(); }
  // Every lane holding the bits b.
  static T bits(unsigned b) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b))); }
  static T flush(T v) { return flush8(v); }
  static T neg(T v) { return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)); }
  static T abs(T v) { return _mm256_and_ps(v, bits(0x7FFFFFFFu)); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T fnma(T a, T b, T c) { return _mm256_fnmadd_ps(a, b, c); }  // c − a·b, one rounding
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  // a < b ? a : b and a > b ? a : b: b where either is NaN or both are zeros.
  static T min(T a, T b) { return _mm256_min_ps(a, b); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  // Lane i takes lane W − 1 − i.
  static T reverse(T v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
  // (bits(v) >> 1) + k and bits(v) + d, as integers.
  static T halve_bits_add(T v, unsigned k) {
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_srli_epi32(_mm256_castps_si256(v), 1), _mm256_set1_epi32(static_cast<int>(k))));
  }
  static T add_bits(T v, int d) { return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(v), _mm256_set1_epi32(d))); }

  // Lane i holds i.
  static __m256i index() { return lane_index8(); }
  // Lanes [0, n) (the first n) and [W − n, W) (the last n), 0 <= n <= W.
  static Mask head(int n) { return first_lanes8(n); }
  static Mask last(int n) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
  static Mask none() { return _mm256_setzero_si256(); }
  // Ordered comparisons (false where either is NaN) and the NaN lanes.
  static Mask lt(T a, T b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
  static Mask le(T a, T b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LE_OQ)); }
  static Mask eq(T a, T b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_EQ_OQ)); }
  static Mask unord(T v) { return _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)); }
  static Mask mor(Mask a, Mask b) { return _mm256_or_si256(a, b); }
  static Mask mand(Mask a, Mask b) { return _mm256_and_si256(a, b); }
  // Bit i set where lane i holds.
  static unsigned mask_bits(Mask m) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }
  static T select(Mask m, T yes, T no) { return _mm256_blendv_ps(no, yes, _mm256_castsi256_ps(m)); }
  // Masked-off lanes are neither read nor written, so they may lie outside the buffer;
  // loaded, they hold +0.
  static T load_mask(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
  static void store_mask(float* p, Mask m, T v) { _mm256_maskstore_ps(p, m, v); }
  // The first n lanes (0 <= n <= W) loaded, the others +0; stored, the others left alone.
  static T load_first(const float* p, int n) { return load_mask(p, head(n)); }
  static void store_first(float* p, T v, int n) { store_mask(p, head(n), v); }
};

}  // namespace deruzo::core
