#pragma once
// Lane-wise forms of the portable float32 functions of checks/numerics.hpp: every lane
// gets the bits the scalar function gives for it, for every input. The 16-lane forms are
// for the AVX-512 kernel units only (callers run them where core::wide_kernels() holds).
// Accuracy: that of the scalar form on each lane, as stated in checks/numerics.hpp (the
// lane tests check the bits against it).
#include <immintrin.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "checks/numerics.hpp"

namespace deruzo::checks::numerics {

// portable_logf, portable_expf and portable_sqrtf of eight lanes.
__m256 portable_logf8(__m256 a);
__m256 portable_expf8(__m256 t);
__m256 portable_sqrtf8(__m256 v);
// portable_log1pf and softplus of eight lanes (in a unit of their own, so that modules
// that use neither do not carry them).
__m256 portable_log1pf8(__m256 x);
__m256 softplus8(__m256 v);

// The logarithm's general path, operation for operation, for lanes that hold positive normal
// finite values (the others get defined but meaningless results): portable_logf8 and
// portable_log1pf8 add their special answers to it.
[[gnu::always_inline]] inline __m256 log_normal8(__m256 a) {
  const __m256i b = _mm256_castps_si256(a);
  const __m256i e = _mm256_and_si256(_mm256_srli_epi32(b, 23), _mm256_set1_epi32(0xFF));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(126 << 23)));
  const __m256 small = _mm256_cmp_ps(m, _mm256_set1_ps(0.70710677f), _CMP_LT_OQ);
  const __m256i n = _mm256_sub_epi32(
      e, _mm256_blendv_epi8(_mm256_set1_epi32(126), _mm256_set1_epi32(127), _mm256_castps_si256(small)));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 f = _mm256_blendv_ps(_mm256_sub_ps(m, one), _mm256_sub_ps(_mm256_add_ps(m, m), one), small);
  const __m256 z = _mm256_mul_ps(f, f);
  const __m256 nf = _mm256_cvtepi32_ps(n);
  __m256 poly = _mm256_set1_ps(kLogPoly[0]);
  for (int i = 1; i < 9; ++i) poly = _mm256_fmadd_ps(poly, f, _mm256_set1_ps(kLogPoly[i]));
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(f, z), poly);
  y = _mm256_fmadd_ps(nf, _mm256_set1_ps(-0.00021219444f), y);
  y = _mm256_fmadd_ps(z, _mm256_set1_ps(-0.5f), y);
  return _mm256_fmadd_ps(nf, _mm256_set1_ps(0.693359375f), _mm256_add_ps(f, y));
}

// True when the calling thread rounds to nearest (MXCSR rounding control 0).
inline bool nearest_rounding() { return (_mm_getcsr() & 0x6000u) == 0; }

// portable_sqrtf8's bits for every input while the thread rounds to nearest (flush and
// denormals-are-zero either way): the hardware root is correctly rounded, and the portable
// root equals it on every positive normal float in that mode (a check over all 2^32
// patterns); the special answers are the portable root's. Under a directed rounding mode the
// two differ, so a caller checks nearest_rounding() on its calling thread first.
[[gnu::always_inline]] inline __m256 nearest_sqrtf8(__m256 v) {
  const __m256 tiny = _mm256_cmp_ps(_mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))),
                                    _mm256_set1_ps(std::numeric_limits<float>::min()), _CMP_LT_OQ);
  const __m256 isnan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  const __m256 neg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
  __m256 y = _mm256_sqrt_ps(v);
  y = _mm256_blendv_ps(y, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)), neg);
  y = _mm256_blendv_ps(y, v, isnan);
  return _mm256_blendv_ps(y, _mm256_setzero_ps(), tiny);
}

// exp_core of eight lanes, operation for operation (no special values: lanes outside its
// range get its defined but meaningless results).
__m256 exp_core8(__m256 v);

// portable_expf of sixteen lanes, operation for operation: the exponential core on the
// lanes inside its range (the others compute on 0), then the special answers. (The
// conversions, roundings and shifts in their zero-masked forms over every lane: GCC 12
// warns on the plain forms' undefined source operand.)
[[gnu::target("avx512f,avx512dq"), gnu::always_inline]] inline __m512 portable_expf16(__m512 t) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __mmask16 hi = _mm512_cmp_ps_mask(t, _mm512_set1_ps(88.72283f), _CMP_GT_OQ);
  const __mmask16 lo = _mm512_cmp_ps_mask(t, _mm512_set1_ps(-87.33655f), _CMP_LT_OQ);
  const __mmask16 nan = _mm512_cmp_ps_mask(t, t, _CMP_UNORD_Q);
  const __m512 v = _mm512_maskz_mov_ps(static_cast<__mmask16>(~(hi | lo | nan)), t);
  const __m512 n = _mm512_maskz_roundscale_ps(kAll, _mm512_fmadd_ps(v, _mm512_set1_ps(1.442695f), _mm512_set1_ps(0.5f)),
                                              _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512 r =
      _mm512_fmadd_ps(n, _mm512_set1_ps(0.00021219444f), _mm512_fmadd_ps(n, _mm512_set1_ps(-0.693359375f), v));
  __m512 p = _mm512_set1_ps(kExpPoly[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpPoly[i]));
  const __m512 e = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
  const __m512i k = _mm512_maskz_cvttps_epi32(kAll, n);
  const __m512i h = _mm512_maskz_srai_epi32(kAll, k, 1);
  const __m512i bias = _mm512_set1_epi32(127);
  const __m512 ph = _mm512_castsi512_ps(_mm512_maskz_slli_epi32(kAll, _mm512_add_epi32(h, bias), 23));
  const __m512 pk = _mm512_castsi512_ps(_mm512_maskz_slli_epi32(kAll, _mm512_add_epi32(_mm512_sub_epi32(k, h), bias), 23));
  __m512 y = _mm512_mul_ps(_mm512_mul_ps(e, ph), pk);
  const __mmask16 zero = lo | _mm512_cmp_ps_mask(y, _mm512_set1_ps(1.17549435e-38f), _CMP_LT_OQ);
  y = _mm512_mask_mov_ps(y, zero, _mm512_setzero_ps());
  y = _mm512_mask_mov_ps(y, hi, _mm512_set1_ps(std::numeric_limits<float>::infinity()));
  return _mm512_mask_mov_ps(y, nan, t);
}

// Internal linkage: kernels of both widths instantiate this under different targets, and
// neither may pick up the other's copy.
namespace {

// portable_sqrtf over a lane type L (core::Lanes8 or core::Lanes16, core/vec_lanes*.hpp):
// every lane takes the general path (the special lanes harmlessly), then the special cases
// overwrite it in the scalar's order of precedence.
template <class L>
inline typename L::T portable_sqrtf_lanes(typename L::T v) {
  using T = typename L::T;
  const T absv = L::abs(v);
  const auto tiny = L::lt(absv, L::bits(0x00800000u));
  const auto nan = L::unord(v);
  const auto negative = L::lt(v, L::zero());
  const auto inf = L::eq(absv, L::bits(0x7F800000u));
  const auto scaled = L::lt(v, L::bits(0x0F800000u));
  const T c = L::select(scaled, L::mul(v, L::bits(0x5F800000u)), v);
  T y = L::halve_bits_add(c, 0x1FBD1DF5u);
  const T half = L::set1(0.5f);
  y = L::mul(L::add(L::div(c, y), y), half);
  y = L::mul(L::add(y, L::div(c, y)), half);
  y = L::mul(L::add(y, L::div(c, y)), half);
  T best = y, err = L::abs(L::fma(L::neg(y), y, c));
  for (int delta : {-1, 1, -2, 2}) {
    const T cand = L::add_bits(y, delta);
    const T e = L::abs(L::fma(L::neg(cand), cand, c));
    best = L::select(L::lt(e, err), cand, best);
    err = L::min(err, e);  // the scalar's fmin: neither is NaN on the general path
  }
  T r = L::select(scaled, L::mul(best, L::bits(0x2F800000u)), best);
  r = L::select(inf, v, r);
  r = L::select(negative, L::bits(0x7FC00000u), r);
  r = L::select(nan, v, r);
  return L::select(tiny, L::zero(), r);
}

}  // namespace

}  // namespace deruzo::checks::numerics
