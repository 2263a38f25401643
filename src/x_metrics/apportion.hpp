#pragma once
// Largest-remainder apportionment (program op 81): T units divided among n items in
// proportion to int32 weights (or differences of two boundary arrays), floors first, the
// missing units to the largest remainders, ties drawn by a seeded SplitMix64 draw. All
// arithmetic is 64-bit integer. Each range call computes the totals, remainders and the
// ranking of the tied draws once, so a task costs O(n log n) per range rather than O(n^2).
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::apportion {

void task_apportion(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 81

}  // namespace deruzo::x_metrics::apportion
