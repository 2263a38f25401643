#pragma once
// The seeded permutation of program op 10: positions ordered by their SplitMix64 hash
// under a 64-bit seed, ties (never seen in practice) by position. Direct form only here;
// the merge form is the sort tasks of sort.hpp with key kind 2.
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::split {

void task_permutation(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 10

}  // namespace deruzo::x_metrics::split
