#pragma once
// The interpreter's own primitive units: index gather, and the block passes over one long
// sorted vector (distinct-value runs, heads, negative counts) with the scan between them.
#include <cmath>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::prims {

// Run key of a float32: equal exactly when the bits are equal or both are NaN, so -0.0
// and +0.0 stay apart and no flush applies.
inline std::uint32_t order_key(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  if (std::isnan(x)) return 0xFFFFFFFFu;
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Does position j start a run of the vector at p0 (its predecessor may lie in the
// previous block)?
inline bool run_head(const float* a, int64_t base, int64_t j) {
  return j == 0 || order_key(a[base + j]) != order_key(a[base + j - 1]);
}

// Op 114, item (q, c) = split(i, K = p1): t = int32 at p0 + i; for 0 <= t < K, the value
// p5 + t goes to p6 + i and row t of the p4-wide table at p3 to column c of output rows
// p2 + q·p4 + k.
inline void index_gather_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t K = p[1];
  const auto [q, c] = split(i, K);
  const int64_t t = geti(a, int64_t{p[0]} + i);
  if (t < 0 || t >= K) return;
  copy_bits(a, int64_t{p[6]} + i, int64_t{p[5]} + t);
  for (int64_t k = 0; k < p[4]; ++k)
    copy_bits(a, int64_t{p[6]} + (int64_t{p[2]} + q * p[4] + k) * K + c, int64_t{p[3]} + t * p[4] + k);
}

// Op 120, item = block i of the vector (p0, N = p1, B = p2): its run heads as an int32 at p3 + i.
inline void block_runs_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[2]);
  int32_t count = 0;
  for (int64_t j = b; j < e; ++j) count += run_head(a, p[0], j) ? 1 : 0;
  seti(a, int64_t{p[3]} + i, count);
}

// Op 121, whole op: exclusive int64 prefix sums of the m = p1 int32 counts at p0, low 32
// bits to p2 + k; the total as a flushed float32 (caller's rounding) at p3.
inline void block_scan_unit(float* a, const int32_t* p) {
  int64_t r = 0;
  for (int64_t k = 0; k < p[1]; ++k) {
    seti(a, int64_t{p[2]} + k, static_cast<int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(r))));
    r += geti(a, int64_t{p[0]} + k);
  }
  const volatile int64_t total = r;  // converted at run time, under the caller's rounding mode
  a[p[3]] = flush(static_cast<float>(total));
}

// Op 122, same blocks as op 120: each run head's bits go to p4 + position, position
// starting at the block's int32 offset at p3 + i.
inline void block_heads_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[2]);
  int64_t pos = geti(a, int64_t{p[3]} + i);
  for (int64_t j = b; j < e; ++j)
    if (run_head(a, p[0], j)) copy_bits(a, int64_t{p[4]} + pos++, int64_t{p[0]} + j);
}

// Op 123, same blocks: the values below 0.0 that are not subnormal, as an int32 at p3 + i.
inline void block_neg_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[2]);
  int32_t count = 0;
  for (int64_t j = b; j < e; ++j) {
    const float x = a[int64_t{p[0]} + j];
    count += (x < 0.0f && flush(x) != 0.0f) ? 1 : 0;
  }
  seti(a, int64_t{p[3]} + i, count);
}

}  // namespace deruzo::x_prep::prims
