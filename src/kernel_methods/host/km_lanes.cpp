/*
 * Finishes one matrix row in place, turning each element into either an rbf kernel value or a
 * scaled cosine feature. The two row functions ask core::wide_kernels() for the lane width, then
 * run the shared templates, which call back into the scalar entry functions here for the elements
 * left after the last full vector. Vector and scalar paths must keep the same operations and
 * flushes in the same order, or an element's bits would depend on its position and on the host.
 */
#include "kernel_methods/host/km_lanes.hpp"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "kernel_methods/host/km_lanes_tile.hpp"

namespace deruzo::kernel_methods::host::lanes {
namespace {

// The feature finish of eight lanes: flush(scale * cos|v|) by the steps of
// _cephes_sincosf_core (cosine, its octant signs), NaN where v is not finite. Octant
// numbers from 2^26 up are multiples of 8, which the scalar form reaches through its int64
// conversion; here they are read as 0 directly, the same octant.
__m256 feature8(__m256 v, __m256 scale) {
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256 x = _mm256_andnot_ps(_mm256_castsi256_ps(sign), v);
  // An integer compare on the magnitude bits: infinity equals 0x7f800000 and NaNs lie above it, so
  // both fail.
  const __m256 finite = _mm256_castsi256_ps(
      _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800000), _mm256_castps_si256(x)));
  const __m256 jf = _mm256_floor_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.2732394933700562f)));
  const __m256 small = _mm256_cmp_ps(jf, _mm256_set1_ps(67108864.0f), _CMP_LT_OQ);
  // Masking affects only the integer octant; y below still uses the full jf.
  const __m256i j = _mm256_cvttps_epi32(_mm256_and_ps(jf, small));
  const __m256i odd = _mm256_and_si256(j, _mm256_set1_epi32(1));
  const __m256 y = _mm256_add_ps(jf, _mm256_cvtepi32_ps(odd));
  const __m256i q = _mm256_and_si256(_mm256_add_epi32(j, odd), _mm256_set1_epi32(7));
  // The octant offset comes off in three parts, largest first, to keep low bits in r. For x = 2,
  // jf = 2 and q = 2, so r is about 0.429 and the result is -sin(r), about -0.416.
  __m256 r = _mm256_fmadd_ps(y, _mm256_set1_ps(-0.78515625f), x);
  r = _mm256_fmadd_ps(y, _mm256_set1_ps(-2.4187564849853516e-4f), r);
  r = _mm256_fmadd_ps(y, _mm256_set1_ps(-3.774895063202166e-8f), r);
  // q is even: bit 2 says q >= 4, bit 1 says q mod 4 == 2 (the sine polynomial, sign flipped).
  const __m256i ge4 = _mm256_slli_epi32(_mm256_srli_epi32(q, 2), 31);
  const __m256i two = _mm256_cmpeq_epi32(_mm256_and_si256(q, _mm256_set1_epi32(3)), _mm256_set1_epi32(2));
  // The OR works as a negation only while scale's sign bit is clear. For q = 6 the OR sets the
  // sign and the XOR clears it again.
  const __m256i t = _mm256_xor_si256(_mm256_or_si256(_mm256_castps_si256(scale), ge4), _mm256_and_si256(two, sign));
  const __m256 z = _mm256_mul_ps(r, r);
  __m256 ps = _mm256_fmadd_ps(_mm256_set1_ps(-1.9515295571181923e-4f), z, _mm256_set1_ps(8.332161232829094e-3f));
  ps = _mm256_fmadd_ps(ps, z, _mm256_set1_ps(-0.16666655242443085f));
  const __m256 res_s = _mm256_fmadd_ps(ps, _mm256_mul_ps(z, r), r);
  const __m256 a = _mm256_fmadd_ps(z, _mm256_set1_ps(-0.5f), _mm256_set1_ps(1.0f));
  __m256 pc = _mm256_fmadd_ps(_mm256_set1_ps(2.44331567955669e-5f), z, _mm256_set1_ps(-1.3887316454201937e-3f));
  pc = _mm256_fmadd_ps(pc, z, _mm256_set1_ps(0.04166664555668831f));
  const __m256 res_c = _mm256_fmadd_ps(pc, _mm256_mul_ps(z, z), a);
  const __m256 res = _mm256_blendv_ps(res_c, res_s, _mm256_castsi256_ps(two));
  const __m256 out = flush8(_mm256_mul_ps(_mm256_castsi256_ps(t), res));
  return _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::quiet_NaN()), out, finite);
}

struct KmLanes8 : core::Lanes8 {
  static T exp(T t) { return checks::numerics::portable_expf8(t); }
  static T feature(T v, T scale) { return feature8(v, scale); }
};

}  // namespace

// With dot product g = 5 and squared norms 5 and 10, d2 = 15 - 10 = 5, the squared distance.
float rbf_entry(float g, float nb, float na, float ng) {
  const float s = flush(flush(na) + flush(nb));
  const float t2 = flush(2.0f * flush(g));
  const float d2 = flush(s - t2);
  return checks::numerics::portable_expf(flush(d2 * ng));
}

float feature_entry(float p, float offset, float scale) {
  const float v = flush(flush(p) + flush(offset));
  return std::isfinite(v) ? flush(checks::numerics::_cephes_sincosf_core(std::fabs(v), scale, true))
                          : std::numeric_limits<float>::quiet_NaN();
}

void rbf_row(float* g, const float* nb, float na, float ng, std::int64_t count) {
  // The wide form is built for AVX-512, so it must stay behind this check.
  if (core::wide_kernels()) {
    rbf_row_wide(g, nb, na, ng, count);
    return;
  }
  detail::rbf_row<KmLanes8>(g, nb, na, ng, count);
}

void feature_row(float* p, const float* offset, float scale, std::int64_t count) {
  if (core::wide_kernels()) {
    feature_row_wide(p, offset, scale, count);
    return;
  }
  // With count = 19, this runs two blocks of eight and three scalar entries.
  detail::feature_row<KmLanes8>(p, offset, scale, count);
}

}  // namespace deruzo::kernel_methods::host::lanes
