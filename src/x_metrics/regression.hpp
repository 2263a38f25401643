#pragma once
// Weighted percentiles of program op 5 over sorted problems (the layout of op 4's output):
// the direct form (one sequential cumulative sum per problem) and the expanded tasks
// (gather, 1024-row block sums, carries, block rescan or unit ranks, copy, selection).
// Sorted indices read from the arena must lie in [0, n); one that does not is skipped and
// sets the run flag. Units as in grouping.hpp.
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::regression {

using common::Arena;

// The selection of problem i (parameters p0..p8 of op 5): writes arena[p7 + i] and, for a
// zero total weight, the marker 0xFFFFFFFF into cum[0].
void wpct_select(const Arena& a, const std::int32_t* p, std::int64_t i);

void task_percentile(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 5
void task_gather(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);        // 24
void task_select(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);        // 26
void task_copy_cum(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 28
void task_unit_ranks(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 31
void task_block_totals(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 49
void task_carries(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);       // 50
void task_block_scan(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 51

}  // namespace deruzo::x_metrics::regression
