/*
 * Sums long float arrays as float-float pairs in an order fixed by index alone. ff_fold_host cuts
 * the input into ranges, ff_chunk_host sums each through lanes_sum, and the resulting pairs are
 * summed again in the same way until one is left. Within a range, term8 feeds the whole rounds and
 * ff_term the remainder, so both forms of a mode have to change together. The strided variant
 * shares the lane order but fetches its items one by one.
 */
#include "x_cluster/post_bodies.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <vector>

#include "checks/numerics_lanes.hpp"


namespace deruzo::x_cluster::post_bodies {

namespace fl = x_linear::fl;
using x_linear::ff_add;

namespace {

// Both sizes are part of the result: another value regroups the additions and can change the last
// bits. kRange is four full rounds of kLanes.
constexpr int kLanes = 256;
constexpr std::int64_t kRange = 1024;

float min_of(float a, float b) { return a < b ? a : b; }

// Eight lanes of the float-float addition at once: the same operations per lane.
struct FF8 {
  __m256 hi, lo;
};

// lo recovers the rounding error of a + b without requiring either operand to be the larger one.
inline FF8 two_sum8(__m256 a, __m256 b) {
  const __m256 s = fl::add8(a, b);
  const __m256 v = fl::sub8(s, a);
  return {s, fl::add8(fl::sub8(a, fl::sub8(s, v)), fl::sub8(b, v))};
}

// Shorter than two_sum8, but the error is exact only when a is zero or at least as large as b in
// magnitude; ff_add8 uses it to renormalise a large hi with a small lo.
inline FF8 fast_two_sum8(__m256 a, __m256 b) {
  const __m256 s = fl::add8(a, b);
  return {s, fl::sub8(b, fl::sub8(s, a))};
}

inline FF8 ff_add8(FF8 a, FF8 b) {
  FF8 s = two_sum8(a.hi, b.hi);
  const FF8 t = two_sum8(a.lo, b.lo);
  s.lo = fl::add8(s.lo, t.hi);
  s = fast_two_sum8(s.hi, s.lo);
  s.lo = fl::add8(s.lo, t.lo);
  return fast_two_sum8(s.hi, s.lo);
}

// Terms of items i .. i + 7 by mode (the vector form of ff_term).
inline FF8 term8(std::int64_t mode, const float* x, const float* y, const float* w, std::int64_t i) {
  const __m256 zero = _mm256_setzero_ps();
  switch (mode) {
    case 0:
      return {flush8(_mm256_loadu_ps(x + i)), zero};
    case 1:
      return {checks::numerics::portable_sqrtf8(_mm256_loadu_ps(x + i)), zero};
    case 2: {
      const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(y + i);
      const __m256 p = fl::mul8(a, b);
      return {p, fl::fma8(a, b, _mm256_sub_ps(zero, p))};
    }
    case 3:
    case 4: {
      const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(y + i);
      // The ordered comparison is false on NaN, so b is taken, as min_of does.
      const __m256 m = flush8(_mm256_blendv_ps(b, a, _mm256_cmp_ps(a, b, _CMP_LT_OQ)));
      if (mode == 3) return {m, zero};
      const __m256 wv = _mm256_loadu_ps(w + i);
      const __m256 p = fl::mul8(wv, m);
      return {p, fl::fma8(wv, m, _mm256_sub_ps(zero, p))};
    }
    default:
      return {_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)};
  }
}

// Lane j takes items start + j, start + j + 256, ... in order; then the tree fold. Whole
// rounds of 256 items run eight lanes at a time; the last partial round lane by lane.
template <class Term, class Term8>
FF lanes_sum(std::int64_t start, std::int64_t end, Term&& term, Term8&& term8v) {
  alignas(32) float hi[kLanes] = {}, lo[kLanes] = {};
  const std::int64_t len = end - start;
  const std::int64_t rounds = len / kLanes;
  // Finishing eight lanes over all rounds before the next eight is fine, because lanes do not
  // interact until the fold and each still sees its items in ascending order.
  for (int g = 0; g < kLanes; g += 8) {
    FF8 acc{_mm256_load_ps(hi + g), _mm256_load_ps(lo + g)};
    for (std::int64_t t = 0; t < rounds; ++t) acc = ff_add8(acc, term8v(start + t * kLanes + g));
    _mm256_store_ps(hi + g, acc.hi);
    _mm256_store_ps(lo + g, acc.lo);
  }
  // For 600 items, two rounds take 512 and the last 88 go to lanes 0 to 87; the other lanes get
  // nothing more.
  for (std::int64_t j = 0; j < len - rounds * kLanes; ++j) {
    const FF r = ff_add(FF{hi[j], lo[j]}, term(start + rounds * kLanes + j));
    hi[j] = r.hi;
    lo[j] = r.lo;
  }
  // Folds lane j + 128 onto j, then j + 64, down to j + 1. Short ranges go through the full tree
  // too, with untouched lanes adding (0, 0).
  for (int h = kLanes / 2; h >= 1; h /= 2) {
    for (int j = 0; j < h; ++j) {
      const FF r = ff_add(FF{hi[j], lo[j]}, FF{hi[j + h], lo[j + h]});
      hi[j] = r.hi;
      lo[j] = r.lo;
    }
  }
  return {hi[0], lo[0]};
}

}  // namespace

FF ff_term(std::int64_t mode, const float* x, const float* y, const float* w, std::int64_t i) {
  switch (mode) {
    case 0:
      return {flush(x[i]), 0.0f};
    case 1:
      return {checks::numerics::portable_sqrtf(x[i]), 0.0f};
    case 2:
      return x_linear::two_prod(flush(x[i]), flush(y[i]));
    case 3:
      return {flush(min_of(x[i], y[i])), 0.0f};
    case 4:
      return x_linear::two_prod(flush(w[i]), flush(min_of(x[i], y[i])));
    default:
      return {x[i], y[i]};
  }
}

FF ff_chunk_host(std::int64_t mode, const float* x, const float* y, const float* w, std::int64_t start,
                 std::int64_t end) {
  if (start >= end) return {0.0f, 0.0f};
  return lanes_sum(
      start, end, [&](std::int64_t i) { return ff_term(mode, x, y, w, i); },
      [&](std::int64_t i) { return term8(mode, x, y, w, i); });
}

FF ff_strided_chunk_host(bool pair, const float* hi_values, const float* lo_values, std::int64_t offset,
                         std::int64_t stride, std::int64_t start, std::int64_t end) {
  if (start >= end) return {0.0f, 0.0f};
  auto term = [&](std::int64_t i) -> FF {
    const std::int64_t p = offset + stride * i;
    return pair ? FF{hi_values[p], lo_values[p]} : FF{flush(hi_values[p]), 0.0f};
  };
  // Strided items are not adjacent in memory, so the eight lanes are gathered through the scalar
  // term.
  auto term8v = [&](std::int64_t i) -> FF8 {
    alignas(32) float h[8], l[8];
    for (int q = 0; q < 8; ++q) {
      const FF f = term(i + q);
      h[q] = f.hi;
      l[q] = f.lo;
    }
    return {_mm256_load_ps(h), _mm256_load_ps(l)};
  };
  return lanes_sum(start, end, term, term8v);
}

FF ff_fold_host(std::int64_t mode, const float* x, const float* y, const float* w, std::int64_t n) {
  if (n <= 0) return {0.0f, 0.0f};
  // Rounded up: n = 2500 gives 3 ranges, the last holding items 2048 to 2499.
  std::int64_t m = (n + kRange - 1) / kRange;
  std::vector<float> hi(m), lo(m);
  for (std::int64_t q = 0; q < m; ++q) {
    const FF p = ff_chunk_host(mode, x, y, w, kRange * q, std::min(kRange * q + kRange, n));
    hi[q] = p.hi;
    lo[q] = p.lo;
  }
  while (m > 1) {
    const std::int64_t next = (m + kRange - 1) / kRange;
    std::vector<float> nhi(next), nlo(next);
    for (std::int64_t q = 0; q < next; ++q) {
      // Mode -1 passes the partials on as given pairs, so their low parts enter the next level.
      // 1025 partials become 2, then 1.
      const FF p = ff_chunk_host(-1, hi.data(), lo.data(), nullptr, kRange * q, std::min(kRange * q + kRange, m));
      nhi[q] = p.hi;
      nlo[q] = p.lo;
    }
    hi.swap(nhi);
    lo.swap(nlo);
    m = next;
  }
  return {hi[0], lo[0]};
}

}  // namespace deruzo::x_cluster::post_bodies
