#pragma once
// Eight float lanes as one type, so a kernel written once over a lane type is instantiated
// for AVX2 here and for AVX-512 with Lanes16 (core/vec_lanes_wide.hpp). The arithmetic is
// the bare IEEE operation; callers flush where their rule says.
#include <immintrin.h>

#include "common/flush.hpp"

namespace deruzo::core {

struct Lanes8 {
  using T = __m256;
  static constexpr int W = 8;
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T set1(float a) { return _mm256_set1_ps(a); }
  static T zero() { return _mm256_setzero_ps(); }
  static T flush(T v) { return flush8(v); }
  static T neg(T v) { return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T fnma(T a, T b, T c) { return _mm256_fnmadd_ps(a, b, c); }  // c − a·b, one rounding
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  // The first n lanes (0 <= n <= W) loaded, the others +0; stored, the others left alone.
  static __m256i head(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static T load_first(const float* p, int n) { return _mm256_maskload_ps(p, head(n)); }
  static void store_first(float* p, T v, int n) { _mm256_maskstore_ps(p, head(n), v); }
};

}  // namespace deruzo::core
