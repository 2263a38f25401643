#pragma once
// The scalar rules of the sliced Householder QR that its drivers share: the 512-row
// slices below a pivot, scaled sums of squares and their pairwise fold, and the reflector
// scalars formed from a folded norm.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/lane_masks.hpp"
#include "core/mxcsr.hpp"
#include "core/transpose8.hpp"

namespace deruzo::x_decomp::qr_sliced_host::rules {

inline constexpr std::int64_t kSlice = 512;

// Slices of the rows p+1 .. m-1.
inline std::int64_t slices_below(std::int64_t m, std::int64_t p) { return (m - p - 1 + kSlice - 1) / kSlice; }

// scale² · ssq, scale >= 0.
struct Scaled {
  float scale, ssq;
};

inline Scaled combine(Scaled a, Scaled b) {
  const Scaled& big = a.scale < b.scale ? b : a;
  const Scaled& small = a.scale < b.scale ? a : b;
  if (small.scale == 0.0f) return big;
  const float r = flush(flush(small.scale) / flush(big.scale));
  const float r2 = flush(r * r);
  return {big.scale, flush(std::fma(r2, small.ssq, big.ssq))};
}

namespace detail {

// Rows o .. o+7 of eight slices (lane l: the run of `len[l]` values from base + l·512;
// zero past its end) transposed: t[e] holds row o + e of every slice.
inline void slice_rows8(const float* base, const std::int32_t* len, std::int64_t o, __m256 (&t)[8]) {
  for (int l = 0; l < 8; ++l) {
    const std::int64_t live = std::clamp<std::int64_t>(len[l] - o, 0, 8);  // len[l] is 0 past the last slice
    const std::int64_t at = l * kSlice + o;
    t[l] = live == 8  ? _mm256_loadu_ps(base + at)
           : live > 0 ? _mm256_maskload_ps(base + at, core::first_lanes8(static_cast<int>(live)))
                      : _mm256_setzero_ps();
  }
  core::transpose8x8(t);
}

// The sums of squares of eight slices side by side (lane l: len[l] values, len[0] the
// longest), y = flush(flush(x) / div). A lane past its run takes x = 0, so y = +0 and the
// step leaves its sum as it was (ssq >= 0, or a NaN it keeps). Exact: every step flushed;
// otherwise only the stored sums, and the caller watches the denormal flag: a subnormal sum
// is an operand of the next step, and the last is flushed on the way out.
template <bool Exact>
inline void slice_ssq8(const float* base, const std::int32_t* len, __m256 div, float* out) {
  __m256 q = _mm256_setzero_ps();
  for (std::int64_t o = 0; o < len[0]; o += 8) {
    __m256 t[8];
    slice_rows8(base, len, o, t);
    for (int e = 0; e < 8; ++e) {
      const __m256 y = flush8(_mm256_div_ps(flush8(t[e]), div));
      q = _mm256_fmadd_ps(y, y, q);
      if constexpr (Exact) q = flush8(q);
    }
  }
  _mm256_store_ps(out, flush8(q));
}

}  // namespace detail

// The scaled sums of squares of `count` slices of a contiguous column (slice s: values
// s·512 .. min(s·512 + 512, rows) - 1), eight slices side by side, each lane its slice's
// values in order: scale = the largest |flush(x)| (a NaN never wins); (0, 0) when it is 0,
// else ssq from 0 by ssq = flush(fma(y, y, ssq)), y = flush(flush(x) / scale). The caller's
// floating-point mode applies; its MXCSR is unchanged on return.
inline void slice_norms(const float* col, std::int64_t rows, std::int64_t count, Scaled* out) {
  const __m256 sign = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  for (std::int64_t s = 0; s < count; s += 8) {
    const int lanes = static_cast<int>(std::min<std::int64_t>(8, count - s));
    alignas(32) std::int32_t len[8];
    for (int l = 0; l < 8; ++l)
      len[l] = l < lanes ? static_cast<std::int32_t>(std::min(kSlice, rows - (s + l) * kSlice)) : 0;
    const float* base = col + s * kSlice;
    // The largest value does not depend on the order it is sought in: each slice's run is
    // read contiguously, four vectors at a time.
    alignas(32) float big[8] = {};
    for (int l = 0; l < lanes; ++l) {
      const float* x = base + l * kSlice;
      __m256 m4[4] = {zero, zero, zero, zero};
      std::int64_t o = 0;
      for (; o + 32 <= len[l]; o += 32)
        for (int r = 0; r < 4; ++r)
          m4[r] = _mm256_max_ps(_mm256_andnot_ps(sign, flush8(_mm256_loadu_ps(x + o + 8 * r))), m4[r]);  // a NaN never wins
      for (; o + 8 <= len[l]; o += 8) m4[0] = _mm256_max_ps(_mm256_andnot_ps(sign, flush8(_mm256_loadu_ps(x + o))), m4[0]);
      alignas(32) float part[8];
      _mm256_store_ps(part, _mm256_max_ps(_mm256_max_ps(m4[0], m4[1]), _mm256_max_ps(m4[2], m4[3])));
      float b = 0.0f;
      for (int e = 0; e < 8; ++e) b = std::max(b, part[e]);
      for (; o < len[l]; ++o) {
        const float y = std::fabs(flush(x[o]));
        if (y > b) b = y;  // a NaN never wins
      }
      big[l] = b;
    }
    const __m256 sc = _mm256_load_ps(big);
    const __m256 div = _mm256_blendv_ps(one, sc, _mm256_cmp_ps(sc, zero, _CMP_NEQ_OQ));
    alignas(32) float qs[8];
    if (lanes == 1 && len[0] < 64) {
      // One short slice: its chain alone, step by step.
      const float d = big[0] != 0.0f ? big[0] : 1.0f;
      float q = 0.0f;
      for (std::int64_t o = 0; o < len[0]; ++o) {
        const float y = flush(flush(base[o]) / d);
        q = flush(std::fma(y, y, q));
      }
      qs[0] = q;
    } else {
      const core::FloatModeScope scope;
      if (!scope.unflushed_allowed()) {
        detail::slice_ssq8<true>(base, len, div, qs);
      } else {
        core::write_csr(scope.clean());
        core::unflushed_else_flushed(scope.clean(), true, [&] { detail::slice_ssq8<false>(base, len, div, qs); },
                                     [&] { detail::slice_ssq8<true>(base, len, div, qs); });
      }
    }
    for (int l = 0; l < lanes; ++l) out[s + l] = {big[l], big[l] == 0.0f ? 0.0f : qs[l]};
  }
}

// The pairwise fold of nb slice norms (in place); (0, 0) when there are none.
inline Scaled fold_norms(std::vector<Scaled>& s, std::int64_t nb) {
  if (nb == 0) return {0.0f, 0.0f};
  for (std::int64_t h = 1; h < nb; h *= 2)
    for (std::int64_t i = 0; i + h < nb; i += 2 * h) s[i] = combine(s[i], s[i + h]);
  return s[0];
}

// Reflector scalars from the folded norm of the part below the pivot (scale not 0): tau,
// and beta written over the pivot; returns d = alpha - beta, the divisor of the vector.
inline float reflector_at(float& pivot, Scaled below, float& tau) {
  const float alpha = flush(pivot);
  const Scaled all = combine(below, {std::fabs(alpha), alpha != 0.0f ? 1.0f : 0.0f});
  const float P = flush(all.ssq);
  const float root = P > 0.0f ? flush(checks::numerics::portable_sqrtf(P)) : 0.0f;
  const float norm = flush(all.scale * root);
  const float beta = alpha >= 0.0f ? -norm : norm;
  tau = beta == 0.0f ? 0.0f : flush(flush(beta - alpha) / flush(beta));
  pivot = beta;
  return flush(alpha - beta);
}

// x[0 .. nb-1][lo .. hi-1] (row stride ld) folded pairwise into row 0, each sum flushed.
inline void fold_rows(float* x, std::int64_t ld, std::int64_t nb, std::int64_t lo, std::int64_t hi) {
  for (std::int64_t h = 1; h < nb; h *= 2)
    for (std::int64_t i = 0; i + h < nb; i += 2 * h) {
      float* d = x + i * ld;
      const float* e = x + (i + h) * ld;
      std::int64_t j = lo;
      for (; j + 8 <= hi; j += 8)
        _mm256_storeu_ps(d + j, flush8(_mm256_add_ps(_mm256_loadu_ps(d + j), _mm256_loadu_ps(e + j))));
      for (; j < hi; ++j) d[j] = flush(d[j] + e[j]);
    }
}

// A reflector's vector from its column's values below the pivot: v = x / d with the
// operands flushed, 0 everywhere when d is 0.
inline void scaled_vector(const float* x, std::int64_t rows, float d, float* v) {
  if (d == 0.0f) {
    std::fill(v, v + rows, 0.0f);
    return;
  }
  const __m256 dv = _mm256_set1_ps(d);
  std::int64_t i = 0;
  for (; i + 8 <= rows; i += 8) _mm256_storeu_ps(v + i, flush8(_mm256_div_ps(flush8(_mm256_loadu_ps(x + i)), dv)));
  for (; i < rows; ++i) v[i] = flush(flush(x[i]) / d);
}

// A trailing column's update from its pivot-row value, the fold of its slice chains and
// tau: u = (top + fold) · tau, each step flushed.
inline float update_of(float top, float fold, float tau) { return flush(flush(flush(top) + fold) * tau); }

// -x with the sign flipped on the bits: an arithmetic negation may be folded into a later
// operation, which would change the sign of a NaN.
inline float negated(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }

}  // namespace deruzo::x_decomp::qr_sliced_host::rules
