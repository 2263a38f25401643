#pragma once
// Weighted percentiles of program op 5 over sorted problems (the layout of op 4's output):
// the direct form (one sequential cumulative sum per problem) and the expanded tasks
// (gather, 1024-row block sums, carries, block rescan or unit ranks, copy, selection).
// Sorted indices read from the arena must lie in [0, n); one that does not is skipped and
// sets the run flag. Units as in grouping.hpp.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::regression {

using common::Arena;

// The slots of a program op 5 record (and of its selection task 26), p0 first: h problems
// of `rows` values at values + i + j * stride, ranked by op 4's ranks at ranks, weighted by
// the weights at weights (-1 for none); the percentile word at q, interpolating between
// neighbours unless interpolate is 0; problem i's percentile at out + i and its cumulative
// weights at cum + i * rows.
struct PercentileSlots {
  std::int32_t values;
  std::int32_t rows;
  std::int32_t stride;
  std::int32_t ranks;
  std::int32_t weights;
  std::int32_t q;
  std::int32_t interpolate;
  std::int32_t out;
  std::int32_t cum;
};

// The slots of task 24, p0 first: each sorted position's weight (1 without weights) at
// gathered, read through op 4's ranks at ranks from the weights of `rows` rows at weights.
struct GatherSlots {
  std::int32_t rows;
  std::int32_t ranks;
  std::int32_t weights;
  std::int32_t gathered;
};

// The slots of task 28, p0 first: the running sums at running copied to op 5's cum.
struct CopyCumSlots {
  std::int32_t running;
  std::int32_t cum;
};

// The slots of task 31, p0 first: the running sums of unit weights (1 .. rows per problem)
// at running.
struct UnitRanksSlots {
  std::int32_t rows;
  std::int32_t running;
};

// The slots of task 49, p0 first: the sums of `block_rows`-row blocks (`blocks` per
// problem) of the gathered weights at gathered, at block_totals.
struct WeightBlockTotalsSlots {
  std::int32_t rows;
  std::int32_t gathered;
  std::int32_t block_totals;
  std::int32_t blocks;
  std::int32_t block_rows;
};

// The slots of task 50, p0 first: the block totals of task 49 turned in place into each
// block's carry (the exclusive running sum), `blocks` per problem.
struct WeightCarriesSlots {
  std::int32_t block_totals;
  std::int32_t blocks;
};

// The slots of task 51, p0 first: the gathered weights' running sums at running, each
// block rescanned from its carry of task 50.
struct WeightBlockScanSlots {
  std::int32_t rows;
  std::int32_t gathered;
  std::int32_t running;
  std::int32_t block_totals;
  std::int32_t blocks;
  std::int32_t block_rows;
};

// The selection of problem i (the slots of op 5): writes out + i and, for a zero total
// weight, the marker 0xFFFFFFFF into cum[0].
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
