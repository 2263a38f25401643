#pragma once
// Sixteen float lanes as one type (see core/vec_lanes.hpp), for the AVX-512 kernel units
// only: callers run them where core::wide_kernels() holds.
#include <immintrin.h>

#include "core/flush_wide.hpp"

namespace deruzo::core {

#define DERUZO_WIDE_FN [[gnu::target("avx512f,avx512dq"), gnu::always_inline]] static inline
struct Lanes16 {
  using T = __m512;
  static constexpr int W = 16;
  DERUZO_WIDE_FN T load(const float* p) { return _mm512_loadu_ps(p); }
  DERUZO_WIDE_FN void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  DERUZO_WIDE_FN T set1(float a) { return _mm512_set1_ps(a); }
  DERUZO_WIDE_FN T zero() { return _mm512_setzero_ps(); }
  DERUZO_WIDE_FN T flush(T v) { return flush16(v); }
  DERUZO_WIDE_FN T neg(T v) { return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u)))); }
  DERUZO_WIDE_FN T add(T a, T b) { return _mm512_add_ps(a, b); }
  DERUZO_WIDE_FN T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  DERUZO_WIDE_FN T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  DERUZO_WIDE_FN T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  DERUZO_WIDE_FN T fnma(T a, T b, T c) { return _mm512_fnmadd_ps(a, b, c); }
  DERUZO_WIDE_FN T div(T a, T b) { return _mm512_div_ps(a, b); }
  DERUZO_WIDE_FN __mmask16 head(int n) { return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u); }
  DERUZO_WIDE_FN T load_first(const float* p, int n) { return _mm512_maskz_loadu_ps(head(n), p); }
  DERUZO_WIDE_FN void store_first(float* p, T v, int n) { _mm512_mask_storeu_ps(p, head(n), v); }
};
#undef DERUZO_WIDE_FN

}  // namespace deruzo::core
