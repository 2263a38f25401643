// 16-lane form of the Cholesky's panel step on the rows below a panel: one row per lane,
// the same steps as the 8-lane form (chol_blocked.cpp), so both give the same bits.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_blocked.hpp"
#include "core/flush.hpp"
#include "core/flush_wide.hpp"
#include "core/mxcsr.hpp"
#include "core/transpose8.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::cholesky::host::blocked {
namespace {

constexpr int kL = 16;

// The columns of one group in place, x[k·16 + l] holding row l's value of column k:
// unflushed, or flushed at every read and result.
template <bool Flush>
void steps16(const float* w, i64 n, i64 p0, i64 m, float* x) {
  for (i64 j = 0; j < m; ++j) {
    const float* lj = w + (p0 + j) * n + p0;
    __m512 s = _mm512_load_ps(x + j * kL);
    if constexpr (Flush) s = flush16(s);
    for (i64 k = 0; k < j; ++k) {
      const __m512 l = _mm512_set1_ps(Flush ? flush(lj[k]) : lj[k]);
      s = _mm512_fnmadd_ps(_mm512_load_ps(x + k * kL), l, s);
      if constexpr (Flush) s = flush16(s);
    }
    const __m512 d = _mm512_set1_ps(Flush ? flush(lj[j]) : lj[j]);
    _mm512_store_ps(x + j * kL, Flush ? flush16(_mm512_div_ps(s, d)) : _mm512_div_ps(s, d));
  }
}

}  // namespace

// Each group of 16 rows is first run without the per-step flush; where the denormal-operand
// flag then shows that a subnormal fed a step (a subnormal input, a running value or a
// quotient that would have been flushed), the group is run again with every step flushed.
// Without subnormals the flush changes nothing; under DAZ the hardware reads subnormal
// operands as the zeros the flush gives. The last column's quotients feed no step, so the
// results are flushed on the way out.
void trsm_rows_wide(float* w, i64 n, i64 p0, i64 m, i64 r0, i64 r1) {
  alignas(64) float x[kPanel * kL], raw[kPanel * kL];
  const unsigned saved = _mm_getcsr();
  const bool fast = (saved & core::kDenormalMask) != 0;
  const unsigned clean = saved & ~core::kDenormalFlag;
  if (fast) _mm_setcsr(clean);
  for (i64 g0 = r0; g0 < r1; g0 += kL) {
    const int lanes = static_cast<int>(std::min<i64>(kL, r1 - g0));
    if (lanes == kL && m == kPanel) {
      // Whole groups turned in registers, 8 rows × 8 columns at a time.
      for (int h = 0; h < 2; ++h)
        for (i64 k0 = 0; k0 < kPanel; k0 += 8) {
          __m256 v[8];
          for (int q = 0; q < 8; ++q) v[q] = _mm256_loadu_ps(w + (g0 + h * 8 + q) * n + p0 + k0);
          core::transpose8x8(v);
          for (int q = 0; q < 8; ++q) _mm256_store_ps(raw + (k0 + q) * kL + h * 8, v[q]);
        }
    } else {
      for (i64 k = 0; k < m; ++k)
        for (int l = 0; l < kL; ++l) raw[k * kL + l] = l < lanes ? w[(g0 + l) * n + p0 + k] : 0.0f;
    }
    std::copy_n(raw, m * kL, x);
    bool done = false;
    if (fast) {
      steps16<false>(w, n, p0, m, x);
      done = (_mm_getcsr() & core::kDenormalFlag) == 0;
      if (!done) {
        _mm_setcsr(clean);
        std::copy_n(raw, m * kL, x);
      }
    }
    if (!done) steps16<true>(w, n, p0, m, x);
    for (i64 k = 0; k < m; ++k) _mm512_store_ps(x + k * kL, flush16(_mm512_load_ps(x + k * kL)));
    if (lanes == kL && m == kPanel) {
      for (int h = 0; h < 2; ++h)
        for (i64 k0 = 0; k0 < kPanel; k0 += 8) {
          __m256 v[8];
          for (int q = 0; q < 8; ++q) v[q] = _mm256_load_ps(x + (k0 + q) * kL + h * 8);
          core::transpose8x8(v);
          for (int q = 0; q < 8; ++q) _mm256_storeu_ps(w + (g0 + h * 8 + q) * n + p0 + k0, v[q]);
        }
    } else {
      for (int l = 0; l < lanes; ++l)
        for (i64 k = 0; k < m; ++k) w[(g0 + l) * n + p0 + k] = x[k * kL + l];
    }
  }
  _mm_setcsr(saved);
}

i64 diag_panel_wide(float* w, i64 n, i64 p, i64 m) {
  constexpr int kV = kPanel / kL;
  using checks::numerics::portable_sqrtf;
  alignas(64) float x[kPanel * kPanel];
  panel_in(w, n, p, m, x);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (i64 j = 0; j < m; ++j) {
    float d = flush(x[j * kPanel + j]);
    for (i64 k = 0; k < j; ++k) d = flush(std::fma(-flush(x[k * kPanel + j]), flush(x[k * kPanel + j]), d));
    if (!(d > 0.0f)) {
      panel_out(x, m, w, n, p);
      return p + j + 1;
    }
    const float e = flush(portable_sqrtf(d));
    x[j * kPanel + j] = e;
    __m512 s[kV];
    for (int v = 0; v < kV; ++v) s[v] = flush16(_mm512_load_ps(x + j * kPanel + v * kL));
    for (i64 k = 0; k < j; ++k) {
      const __m512 c = _mm512_set1_ps(flush(x[k * kPanel + j]));
      for (int v = 0; v < kV; ++v)
        s[v] = flush16(_mm512_fnmadd_ps(flush16(_mm512_load_ps(x + k * kPanel + v * kL)), c, s[v]));
    }
    const __m512 ev = _mm512_set1_ps(e);
    for (int v = 0; v < kV; ++v) {
      // Only the rows below the pivot take their quotient.
      const __mmask16 below = _mm512_cmpgt_epi32_mask(_mm512_add_epi32(lane, _mm512_set1_epi32(v * kL)),
                                                      _mm512_set1_epi32(static_cast<int>(j)));
      _mm512_mask_store_ps(x + j * kPanel + v * kL, below, flush16(_mm512_div_ps(flush16(s[v]), ev)));
    }
  }
  panel_out(x, m, w, n, p);
  return 0;
}

}  // namespace deruzo::cholesky::host::blocked

#pragma GCC pop_options
