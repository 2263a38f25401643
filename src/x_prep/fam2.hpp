#pragma once
// The interpreter's own draw-preparation units and the seeded permutation of [0, m).
#include <cmath>

#include "core/record_slots.hpp"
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

// The slots of an op 230 record, p0 first.
struct F2BlockWsumSlots {
  std::int32_t weights;   // row weights
  std::int32_t rows;      // how many
  std::int32_t sums_out;  // float32 sum per block of 2048 rows
};

// Op 230, item = block b of 2048 rows (slots: F2BlockWsumSlots): the flushed running sum of
// the positive flushed weights, at sums_out + b.
inline void f2_block_wsum_unit(int64_t b, float* a, const int32_t* p) {
  const auto s = core::slots_of<F2BlockWsumSlots>(p);
  const auto [lo, hi] = block_of(b, s.rows, 2048);
  float acc = 0.0f;
  for (int64_t r = lo; r < hi; ++r) {
    const float x = flush(a[int64_t{s.weights} + r]);
    if (0.0f < x) acc = flush(acc + x);
  }
  a[int64_t{s.sums_out} + b] = acc;
}

// The slots of an op 231 record, p0 first.
struct F2CumsumSlots {
  std::int32_t values;      // the values
  std::int32_t count;       // how many
  std::int32_t totals_out;  // running total per value
};

// Op 231, whole op (slots: F2CumsumSlots): flushed running totals of the count flushed
// values into totals_out.
inline void f2_cumsum_unit(float* a, const int32_t* p) {
  const auto s = core::slots_of<F2CumsumSlots>(p);
  float acc = 0.0f;
  for (int64_t k = 0; k < s.count; ++k) {
    acc = flush(acc + flush(a[int64_t{s.values} + k]));
    a[int64_t{s.totals_out} + k] = acc;
  }
}

// The slots of an op 233 record, p0 first.
struct F2PermSlots {
  std::int32_t key;         // the 64-bit seed (two slots)
  std::int32_t count;       // m, the permutation of [0, m)
  std::int32_t images_out;  // int32 image per position
};

// Op 233 (slots: F2PermSlots): image of position i under the permutation of [0, m) seeded
// by the key, as an int32 at images_out + i. Items at or past m write nothing: their walk
// would never end.
inline void f2_perm_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<F2PermSlots>(p);
  if (i >= s.count) return;
  const std::uint64_t x = seeded_perm(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(s.count),
                                      py2dizu::get_u64(a, s.key));
  seti(a, int64_t{s.images_out} + i, static_cast<int32_t>(x));
}

// The slots of an op 235 record, p0 first.
struct F2NonnegSlots {
  std::int32_t x;    // the values
  std::int32_t out;  // the clamped values
};

// Op 235 (slots: F2NonnegSlots): flush(x + i) clamped below at zero (NaN and -0.0 pass) at
// out + i.
inline void f2_nonneg_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<F2NonnegSlots>(p);
  const float x = flush(a[int64_t{s.x} + i]);
  a[int64_t{s.out} + i] = x < 0.0f ? 0.0f : x;
}

}  // namespace deruzo::x_prep::fam2
