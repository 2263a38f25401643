// 16-lane form of the reflector products: the same steps per element as the 8-lane form,
// sixteen columns per vector with masked tails.
#include <immintrin.h>

#include <algorithm>

#include "core/flush.hpp"
#include "core/flush_wide.hpp"
#include "gemm/host/gemm_reflector.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::gemm::host::reflector_detail {
namespace {

using i64 = std::int64_t;

inline __mmask16 live_mask(i64 cols, int g) {
  const i64 left = cols - 16 * g;
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// L slices side by side, as in the 8-lane form. The job's fields are read into locals once:
// the vector stores may alias anything, so the compiler would reload them on every row.
template <int G, int L, bool Update, bool Chains, bool Tap, bool Exact>
inline void slices16(const ReflectorRows& j, const __mmask16 (&mask)[G], const __m512 (&negu)[G], i64 r0, i64 len,
                     i64 stride, float* t) {
  const i64 ldx = j.ldx, ldt = j.ldt;
  float* x = j.x + r0 * ldx;
  const float* w = j.w + (Update ? r0 : 0);
  const float* v = j.v + (Chains ? r0 : 0);
  float* tap = j.tap + (Tap ? r0 : 0);
  const i64 skip = stride * ldx;
  __m512 acc[L][G];
  for (int l = 0; l < L; ++l)
    for (int g = 0; g < G; ++g) acc[l][g] = _mm512_setzero_ps();
  for (i64 o = 0; o < len; ++o, x += ldx) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
      float* row = x + l * skip;
      __m512 wv = _mm512_setzero_ps(), vv = _mm512_setzero_ps();
      if constexpr (Update) wv = flush16(_mm512_set1_ps(w[l * stride + o]));
      if constexpr (Chains) vv = flush16(_mm512_set1_ps(v[l * stride + o]));
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) {
        __m512 y = flush16(_mm512_maskz_loadu_ps(mask[g], row + 16 * g));
        if constexpr (Update) {
          y = flush16(_mm512_fmadd_ps(negu[g], wv, y));
          _mm512_mask_storeu_ps(row + 16 * g, mask[g], y);
        }
        if constexpr (Chains) {
          acc[l][g] = _mm512_fmadd_ps(y, vv, acc[l][g]);
          if constexpr (Exact) acc[l][g] = flush16(acc[l][g]);
        }
        if constexpr (Tap)
          if (g == 0) tap[l * stride + o] = _mm512_cvtss_f32(y);
      }
    }
  }
  if constexpr (Chains)
    for (int l = 0; l < L; ++l)
      for (int g = 0; g < G; ++g) _mm512_mask_storeu_ps(t + l * ldt + 16 * g, mask[g], flush16(acc[l][g]));
}

template <int G, bool Update, bool Chains, bool Tap, bool Exact>
void rows16(const ReflectorRows& j) {
  __mmask16 mask[G];
  for (int g = 0; g < G; ++g) mask[g] = live_mask(j.cols, g);
  __m512 negu[G];
  for (int g = 0; g < G; ++g) negu[g] = Update ? _mm512_maskz_loadu_ps(mask[g], j.negu + 16 * g) : _mm512_setzero_ps();
  if constexpr (!Chains) {
    slices16<G, 1, Update, false, Tap, true>(j, mask, negu, 0, j.rows, 0, nullptr);
  } else {
    constexpr int L = G <= 1 ? 4 : 2;
    const i64 slice = std::max<i64>(j.slice, 1), full = j.rows / slice;
    i64 s = 0;
    for (; s + L <= full; s += L) slices16<G, L, Update, true, Tap, Exact>(j, mask, negu, s * slice, slice, slice, j.t + s * j.ldt);
    for (; s * slice < j.rows; ++s)
      slices16<G, 1, Update, true, Tap, Exact>(j, mask, negu, s * slice, std::min(slice, j.rows - s * slice), 0, j.t + s * j.ldt);
  }
}

template <int G, bool Exact>
void rows16_flags(const ReflectorRows& j) {
  const bool u = j.negu != nullptr, c = j.v != nullptr, t = j.tap != nullptr;
  if (u && c) return t ? rows16<G, true, true, true, Exact>(j) : rows16<G, true, true, false, Exact>(j);
  if (u) return t ? rows16<G, true, false, true, true>(j) : rows16<G, true, false, false, true>(j);
  if (c) return t ? rows16<G, false, true, true, Exact>(j) : rows16<G, false, true, false, Exact>(j);
  if (t) rows16<G, false, false, true, true>(j);
}

}  // namespace

void reflector_rows_wide(const ReflectorRows& job, bool exact) {
  if (job.cols <= 16) return exact ? rows16_flags<1, true>(job) : rows16_flags<1, false>(job);
  exact ? rows16_flags<2, true>(job) : rows16_flags<2, false>(job);
}

}  // namespace deruzo::gemm::host::reflector_detail

#pragma GCC pop_options
