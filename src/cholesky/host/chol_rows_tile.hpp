#pragma once
// Internal to the host Cholesky: its panel kernels over a lane type, instantiated with eight
// lanes (chol_blocked.cpp) and sixteen (chol_rows_wide.cpp). One row per lane, the same
// steps in every width, so both give the same bits. Include it after every other header (in
// the wide unit its functions take the AVX-512 target; the headers it names must not).
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_blocked.hpp"
#include "common/flush.hpp"
#include "core/mxcsr.hpp"
#include "core/transpose8.hpp"

namespace deruzo::cholesky::host::blocked::lanes {

// The columns of one group in place, x[k·W + l] holding row l's value of column k:
// unflushed, or flushed at every read and result.
template <class V, bool Flush>
void steps(const float* w, i64 n, i64 p0, i64 m, float* x) {
  constexpr int W = V::W;
  for (i64 j = 0; j < m; ++j) {
    const float* lj = w + (p0 + j) * n + p0;
    auto s = V::load(x + j * W);
    if constexpr (Flush) s = V::flush(s);
    for (i64 k = 0; k < j; ++k) {
      s = V::fnma(V::load(x + k * W), V::set1(Flush ? flush(lj[k]) : lj[k]), s);
      if constexpr (Flush) s = V::flush(s);
    }
    const auto d = V::set1(Flush ? flush(lj[j]) : lj[j]);
    V::store(x + j * W, Flush ? V::flush(V::div(s, d)) : V::div(s, d));
  }
}

// The panel step for rows [r0, r1), W rows at a time. Each group is first run without the
// per-step flush; where the denormal-operand flag then shows that a subnormal fed a step (a
// subnormal input, a running value or a quotient that would have been flushed), the group
// is run again with every step flushed. Without subnormals the flush changes nothing; under
// DAZ the hardware reads subnormal operands as the zeros the flush gives. The last column's
// quotients feed no step, so the results are flushed on the way out.
template <class V>
void trsm_rows(float* w, i64 n, i64 p0, i64 m, i64 r0, i64 r1) {
  constexpr int W = V::W;
  alignas(64) float x[kPanel * W], raw[kPanel * W];
  const core::FloatModeScope scope;
  const bool fast = scope.unflushed_allowed();
  if (fast) core::write_csr(scope.clean());
  for (i64 g0 = r0; g0 < r1; g0 += W) {
    const int lanes = static_cast<int>(std::min<i64>(W, r1 - g0));
    if (lanes == W && m == kPanel) {
      // Whole groups turned in registers, 8 rows × 8 columns at a time.
      for (int h = 0; h < W / 8; ++h)
        for (i64 k0 = 0; k0 < kPanel; k0 += 8) {
          __m256 v[8];
          for (int q = 0; q < 8; ++q) v[q] = _mm256_loadu_ps(w + (g0 + h * 8 + q) * n + p0 + k0);
          core::transpose8x8(v);
          for (int q = 0; q < 8; ++q) _mm256_store_ps(raw + (k0 + q) * W + h * 8, v[q]);
        }
    } else {
      for (i64 k = 0; k < m; ++k)
        for (int l = 0; l < W; ++l) raw[k * W + l] = l < lanes ? w[(g0 + l) * n + p0 + k] : 0.0f;
    }
    std::copy_n(raw, m * W, x);
    core::unflushed_else_flushed(scope.clean(), fast, [&] { steps<V, false>(w, n, p0, m, x); }, [&] {
      if (fast) std::copy_n(raw, m * W, x);
      steps<V, true>(w, n, p0, m, x);
    });
    for (i64 k = 0; k < m; ++k) V::store(x + k * W, V::flush(V::load(x + k * W)));
    if (lanes == W && m == kPanel) {
      for (int h = 0; h < W / 8; ++h)
        for (i64 k0 = 0; k0 < kPanel; k0 += 8) {
          __m256 v[8];
          for (int q = 0; q < 8; ++q) v[q] = _mm256_load_ps(x + (k0 + q) * W + h * 8);
          core::transpose8x8(v);
          for (int q = 0; q < 8; ++q) _mm256_storeu_ps(w + (g0 + h * 8 + q) * n + p0 + k0, v[q]);
        }
    } else {
      for (int l = 0; l < lanes; ++l)
        for (i64 k = 0; k < m; ++k) w[(g0 + l) * n + p0 + k] = x[k * W + l];
    }
  }
}

// The diagonal block of the panel [p, p + m): each column's pivot by its scalar chain, then
// the rows below it W at a time.
template <class V>
i64 diag_panel(float* w, i64 n, i64 p, i64 m) {
  constexpr int W = V::W, kV = kPanel / W;
  using checks::numerics::portable_sqrtf;
  alignas(64) float x[kPanel * kPanel];
  panel_in(w, n, p, m, x);
  for (i64 j = 0; j < m; ++j) {
    float d = flush(x[j * kPanel + j]);
    for (i64 k = 0; k < j; ++k) d = flush(std::fma(-flush(x[k * kPanel + j]), flush(x[k * kPanel + j]), d));
    if (!(d > 0.0f)) {
      panel_out(x, m, w, n, p);
      return p + j + 1;
    }
    const float e = flush(portable_sqrtf(d));
    x[j * kPanel + j] = e;
    typename V::T s[kV];
    for (int v = 0; v < kV; ++v) s[v] = V::flush(V::load(x + j * kPanel + v * W));
    for (i64 k = 0; k < j; ++k) {
      const auto c = V::set1(flush(x[k * kPanel + j]));
      for (int v = 0; v < kV; ++v) s[v] = V::flush(V::fnma(V::flush(V::load(x + k * kPanel + v * W)), c, s[v]));
    }
    const auto ev = V::set1(e);
    for (int v = 0; v < kV; ++v) {
      // Only the rows below the pivot take their quotient.
      alignas(64) float q[W];
      V::store(q, V::flush(V::div(V::flush(s[v]), ev)));
      for (int l = 0; l < W; ++l)
        if (v * W + l > j) x[j * kPanel + v * W + l] = q[l];
    }
  }
  panel_out(x, m, w, n, p);
  return 0;
}

}  // namespace deruzo::cholesky::host::blocked::lanes
