#pragma once
// The interpreter's own draw-preparation units and the seeded permutation of [0, m).
#include <cmath>

#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"
#include "x_prep/py2dizu.hpp"

namespace deruzo::x_prep::fam2 {

// Key offset and round-key step of the seeded permutation; K-fold shuffles use the same pair.
inline constexpr std::uint64_t kPermK0 = 0x0EDBE0CE21BC1745ull;
inline constexpr std::uint64_t kPermK1 = 0xB4D75D91C671DC92ull;

// Image of x < m under the six-round Feistel permutation of [0, 4^h) (4^h >= m, h >= 1)
// keyed by `seed`, walked back into [0, m). Requires x < m.
inline std::uint64_t seeded_perm(std::uint64_t x, std::uint64_t m, std::uint64_t seed) {
  unsigned h = 1;
  while ((std::uint64_t{1} << (2 * h)) < m) ++h;
  const std::uint64_t mask = (std::uint64_t{1} << h) - 1;
  const std::uint64_t key0 = seed + kPermK0;
  do {
    std::uint64_t L = x >> h, R = x & mask, key = key0;
    for (int round = 0; round < 6; ++round) {
      const std::uint64_t f = core::splitmix64_mix(R * core::kSplitMix64Gamma + key) & mask;
      const std::uint64_t t = L ^ f;
      L = R;
      R = t;
      key += kPermK1;
    }
    x = (L << h) | R;
  } while (x >= m);
  return x;
}

// Op 230, item = block b of 2048 rows among p1: the flushed running sum of the positive
// flushed weights at p0, at p2 + b.
inline void f2_block_wsum_unit(int64_t b, float* a, const int32_t* p) {
  const auto [lo, hi] = block_of(b, p[1], 2048);
  float acc = 0.0f;
  for (int64_t r = lo; r < hi; ++r) {
    const float x = flush(a[int64_t{p[0]} + r]);
    if (0.0f < x) acc = flush(acc + x);
  }
  a[int64_t{p[2]} + b] = acc;
}

// Op 231, whole op: flushed running totals of the p1 flushed values at p0 into p2.
inline void f2_cumsum_unit(float* a, const int32_t* p) {
  float acc = 0.0f;
  for (int64_t k = 0; k < p[1]; ++k) {
    acc = flush(acc + flush(a[int64_t{p[0]} + k]));
    a[int64_t{p[2]} + k] = acc;
  }
}

// Op 233: image of position i under the permutation of [0, p1) seeded by the 64-bit
// value at p0, as an int32 at p2 + i. Items at or past p1 write nothing: their walk
// would never end.
inline void f2_perm_unit(int64_t i, float* a, const int32_t* p) {
  if (i >= p[1]) return;
  const std::uint64_t x = seeded_perm(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(p[1]),
                                      py2dizu::get_u64(a, p[0]));
  seti(a, int64_t{p[2]} + i, static_cast<int32_t>(x));
}

// Op 235: flush(p0 + i) clamped below at zero (NaN and -0.0 pass) at p1 + i.
inline void f2_nonneg_unit(int64_t i, float* a, const int32_t* p) {
  const float x = flush(a[int64_t{p[0]} + i]);
  a[int64_t{p[1]} + i] = x < 0.0f ? 0.0f : x;
}

}  // namespace deruzo::x_prep::fam2
