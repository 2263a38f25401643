#pragma once
// The seeded permutation of program op 10: positions ordered by their SplitMix64 hash
// under a 64-bit seed, ties (never seen in practice) by position. Direct form here (a heap
// sort in the output); the merge form is the sort tasks of sort.hpp with key kind 2.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::split {

// The slots of a program op 10 record, p0 first: the permutation of n positions as int32
// at out, under the seed words seed_low and seed_high.
struct PermutationSlots {
  std::int32_t n;
  std::int32_t out;
  std::int32_t seed_low;
  std::int32_t seed_high;
};

// One sift-down of node `node` in the max-heap of `size` int32 positions at arena offset
// `at`, ordered by (hash of the position under `seed`, position).
void _sift(const common::Arena& a, std::int64_t at, std::uint64_t seed, std::int64_t node, std::int64_t size);

void task_permutation(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 10

}  // namespace deruzo::x_metrics::split
