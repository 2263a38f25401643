// 16-lane forms of the kernel methods' row finishes: the rows of km_lanes_tile.hpp over the
// 16-lane exponential and feature finish, the same operations per lane as the 8-lane forms
// and the scalar rules, so all give the same bits.
#include <immintrin.h>

#include <limits>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "kernel_methods/host/km_lanes.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "kernel_methods/host/km_lanes_tile.hpp"

namespace deruzo::kernel_methods::host::lanes {
namespace {

inline __m512 splat(float v) { return _mm512_set1_ps(v); }
inline __m512i splati(std::uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }

// The conversions, roundings and shifts in their zero-masked forms over every lane: GCC 12
// warns on the plain forms' undefined source operand.
constexpr __mmask16 kAll = 0xFFFF;
inline __m512 floor16(__m512 v) { return _mm512_maskz_roundscale_ps(kAll, v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline __m512i trunc16(__m512 v) { return _mm512_maskz_cvttps_epi32(kAll, v); }
inline __m512 to_float16(__m512i v) { return _mm512_maskz_cvtepi32_ps(kAll, v); }

// The feature finish of sixteen lanes, as feature8 of km_lanes.cpp.
__m512 feature16(__m512 v, __m512 scale) {
  const __m512i sign = splati(0x80000000u);
  const __m512 x = _mm512_castsi512_ps(_mm512_maskz_andnot_epi32(kAll, sign, _mm512_castps_si512(v)));
  const __mmask16 finite = _mm512_cmplt_epi32_mask(_mm512_castps_si512(x), splati(0x7f800000u));
  const __m512 jf = floor16(_mm512_mul_ps(x, splat(1.2732394933700562f)));
  const __mmask16 small = _mm512_cmp_ps_mask(jf, splat(67108864.0f), _CMP_LT_OQ);
  const __m512i j = trunc16(_mm512_maskz_mov_ps(small, jf));
  const __m512i odd = _mm512_and_si512(j, _mm512_set1_epi32(1));
  const __m512 y = _mm512_add_ps(jf, to_float16(odd));
  const __m512i q = _mm512_and_si512(_mm512_add_epi32(j, odd), _mm512_set1_epi32(7));
  __m512 r = _mm512_fmadd_ps(y, splat(-0.78515625f), x);
  r = _mm512_fmadd_ps(y, splat(-2.4187564849853516e-4f), r);
  r = _mm512_fmadd_ps(y, splat(-3.774895063202166e-8f), r);
  // q is even: bit 2 says q >= 4, bit 1 says q mod 4 == 2 (the sine polynomial, sign flipped).
  const __m512i ge4 = _mm512_maskz_slli_epi32(kAll, _mm512_maskz_srli_epi32(kAll, q, 2), 31);
  const __mmask16 two = _mm512_cmpeq_epi32_mask(_mm512_and_si512(q, _mm512_set1_epi32(3)), _mm512_set1_epi32(2));
  const __m512i t = _mm512_mask_xor_epi32(_mm512_or_si512(_mm512_castps_si512(scale), ge4), two,
                                          _mm512_or_si512(_mm512_castps_si512(scale), ge4), sign);
  const __m512 z = _mm512_mul_ps(r, r);
  __m512 ps = _mm512_fmadd_ps(splat(-1.9515295571181923e-4f), z, splat(8.332161232829094e-3f));
  ps = _mm512_fmadd_ps(ps, z, splat(-0.16666655242443085f));
  const __m512 res_s = _mm512_fmadd_ps(ps, _mm512_mul_ps(z, r), r);
  const __m512 a = _mm512_fmadd_ps(z, splat(-0.5f), splat(1.0f));
  __m512 pc = _mm512_fmadd_ps(splat(2.44331567955669e-5f), z, splat(-1.3887316454201937e-3f));
  pc = _mm512_fmadd_ps(pc, z, splat(0.04166664555668831f));
  const __m512 res_c = _mm512_fmadd_ps(pc, _mm512_mul_ps(z, z), a);
  const __m512 res = _mm512_mask_mov_ps(res_c, two, res_s);
  const __m512 out = flush16(_mm512_mul_ps(_mm512_castsi512_ps(t), res));
  return _mm512_mask_mov_ps(splat(std::numeric_limits<float>::quiet_NaN()), finite, out);
}

struct KmLanes16 : core::Lanes16 {
  static T exp(T t) { return checks::numerics::portable_expf16(t); }
  static T feature(T v, T scale) { return feature16(v, scale); }
};

}  // namespace

void rbf_row_wide(float* g, const float* nb, float na, float ng, std::int64_t count) {
  detail::rbf_row<KmLanes16>(g, nb, na, ng, count);
}

void feature_row_wide(float* p, const float* offset, float scale, std::int64_t count) {
  detail::feature_row<KmLanes16>(p, offset, scale, count);
}

}  // namespace deruzo::kernel_methods::host::lanes

#pragma GCC pop_options
