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
#include "core/flush.hpp"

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

// The scaled sum of squares of the values x[0], x[stride], .. (count of them) in order.
inline Scaled run_norm(const float* x, std::int64_t stride, std::int64_t count) {
  float sc = 0.0f;
  for (std::int64_t i = 0; i < count; ++i) {
    const float v = std::fabs(flush(x[i * stride]));
    if (v > sc) sc = v;
  }
  float q = 0.0f;
  if (sc != 0.0f)
    for (std::int64_t i = 0; i < count; ++i) {
      const float y = flush(flush(x[i * stride]) / sc);
      q = flush(std::fma(y, y, q));
    }
  return {sc, sc == 0.0f ? 0.0f : q};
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

// A trailing column's update from its pivot-row value, the fold of its slice chains and
// tau: u = (top + fold) · tau, each step flushed.
inline float update_of(float top, float fold, float tau) { return flush(flush(flush(top) + fold) * tau); }

// -x with the sign flipped on the bits: an arithmetic negation may be folded into a later
// operation, which would change the sign of a NaN.
inline float negated(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }

}  // namespace deruzo::x_decomp::qr_sliced_host::rules
