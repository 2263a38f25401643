// The sixteen-lane form of op 16's row passes (class_pass.hpp): the AVX2 form's steps on
// sixteen lanes.
#include <immintrin.h>

#include "core/item_codes.hpp"
#include "core/prefetch.hpp"
#include "x_prep/col_lanes.hpp"
#include "x_prep/host/class_pass.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_prep/lanes16.hpp"

namespace deruzo::x_prep::host::dense {
namespace {

using std::int64_t;

// The rows ahead, one prefetch per vector and one for the last vector's end.
template <int64_t V>
[[gnu::always_inline]] inline void ask_ahead(const float* ahead) {
  lanes16::each<V>([&](int64_t q) { core::prefetch_t0(reinterpret_cast<const char*>(ahead + 16 * q)); });
  core::prefetch_t0(reinterpret_cast<const char*>(ahead + 16 * V - 1));
}

// flush16 with the sign kept: lanes with a zero exponent keep only their sign bit.
[[gnu::always_inline]] inline __m512 flushed(__m512 v, __m512i expo, __m512i sign) {
  const __m512i b = _mm512_castps_si512(v);
  return _mm512_castsi512_ps(_mm512_mask_and_epi32(b, _mm512_testn_epi32_mask(b, expo), b, sign));
}

template <int64_t V>
void sums16(const ClassPass& pass, int64_t w, float* sums, int64_t* counts) {
  __mmask16 mask[V];
  lanes16::masks<V>(w, mask);
  const __m512i expo = _mm512_set1_epi32(0x7f800000), sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const float* const x = pass.x;
  const float* const labels = pass.labels;
  const int64_t n = pass.rows, s = pass.stride, C = pass.C, P = pass.P, d = col_lanes::prefetch_ahead(s, w);
  for (int64_t r = 0; r < n; ++r) {
    ask_ahead<V>(x + r * s + d);
    const int64_t k = core::fcode(labels[r]);
    if (k < 0 || k >= C) continue;
    ++counts[k];
    const float* row = x + r * s;
    float* cell = sums + k * P;
    lanes16::each<V>([&](int64_t q) {
      const __m512 v = flushed(_mm512_maskz_loadu_ps(mask[q], row + 16 * q), expo, sign);
      _mm512_storeu_ps(cell + 16 * q, flushed(_mm512_add_ps(_mm512_loadu_ps(cell + 16 * q), v), expo, sign));
    });
  }
}

template <int64_t V>
void devs16(const ClassPass& pass, int64_t w, const float* means, float* devs) {
  __mmask16 mask[V];
  lanes16::masks<V>(w, mask);
  const __m512i expo = _mm512_set1_epi32(0x7f800000);
  const __m512 tiny = _mm512_set1_ps(0x1p-126f);
  const float* const x = pass.x;
  const float* const labels = pass.labels;
  const int64_t n = pass.rows, s = pass.stride, C = pass.C, P = pass.P, d = col_lanes::prefetch_ahead(s, w);
  for (int64_t r = 0; r < n; ++r) {
    ask_ahead<V>(x + r * s + d);
    const int64_t k = core::fcode(labels[r]);
    if (k < 0 || k >= C) continue;
    const float* row = x + r * s;
    const float* m = means + k * P;
    float* cell = devs + k * P;
    lanes16::each<V>([&](int64_t q) {
      const __m512 v = _mm512_maskz_loadu_ps(mask[q], row + 16 * q);
      // A value with a zero exponent is flushed; its sign cannot reach the square. A
      // subnormal d squares to +0; the square and the sum are +0, at least 2^-126, or NaN,
      // so adding a flushed +0 leaves the sum and its own flush never fires.
      const __m512 live = _mm512_maskz_mov_ps(_mm512_test_epi32_mask(_mm512_castps_si512(v), expo), v);
      const __m512 d = _mm512_sub_ps(live, _mm512_loadu_ps(m + 16 * q));
      const __m512 t = _mm512_mul_ps(d, d);
      const __m512 acc = _mm512_loadu_ps(cell + 16 * q);
      _mm512_storeu_ps(cell + 16 * q, _mm512_mask_add_ps(acc, _mm512_cmp_ps_mask(t, tiny, _CMP_NLT_UQ), acc, t));
    });
  }
}

}  // namespace

void class_sums_wide(const ClassPass& pass, int64_t w, float* sums, int64_t* counts) {
  lanes16::by_registers(w, [&](auto v) { sums16<decltype(v)::value>(pass, w, sums, counts); });
}

void class_devs_wide(const ClassPass& pass, int64_t w, const float* means, float* devs) {
  lanes16::by_registers(w, [&](auto v) { devs16<decltype(v)::value>(pass, w, means, devs); });
}

}  // namespace deruzo::x_prep::host::dense

#pragma GCC pop_options
