#pragma once
// Largest-remainder apportionment (program op 81): T units divided among n items in
// proportion to int32 weights (or differences of two boundary arrays), floors first, the
// missing units to the largest remainders, ties drawn by a seeded SplitMix64 draw. All
// arithmetic is 64-bit integer. Each range call computes the totals, remainders and the
// ranking of the tied draws once, so a task costs O(n log n) per range rather than O(n^2).
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::apportion {

// The slots of a program op 81 record, p0 first: `units` units apportioned among n items
// by the int32 weights at weights (less those at lower, unless lower is -1), the shares at
// out; ties drawn under the seed words (seed_low, seed_high) plus the word at seed_offset
// (unless -1) and the stream words (stream_low, stream_high); the flag word at flag set
// when a draw decided a share.
struct ApportionSlots {
  std::int32_t n;
  std::int32_t weights;
  std::int32_t lower;
  std::int32_t units;
  std::int32_t out;
  std::int32_t seed_offset;
  std::int32_t flag;
  std::int32_t stream_low;
  std::int32_t stream_high;
  std::int32_t seed_low;
  std::int32_t seed_high;
};

void task_apportion(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 81

}  // namespace deruzo::x_metrics::apportion
