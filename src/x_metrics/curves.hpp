#pragma once
// Curve points of scored, labelled items (program op 7) and their thinning and compaction.
// Direct form: task 7 ranks each problem alone (one problem per item). Expanded form, after
// sort kind 1: task 22 fills the label, weight and score planes, 32 totals blocks of 1024
// ranks, 33 scans the block carries per problem, 34 writes running totals and point slots,
// 27 scatters the group ends as points. Thinning: 35 marks collinear points, 42/43/44
// compact the kept ones (block counts, positions, moves). Units as in grouping.hpp: a task
// unit runs items [lo, hi) of its task with the record's words p.
//
// Point counts K read back from the arena are trusted only up to n: a larger one sets the
// run flag and its problem is skipped.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::curves {

using common::Arena;

// The slots of a program op 7 record, p0 first: h problems of `rows` items, problem q's
// scores at scores + q + i * stride, its 0/1 labels at labels + q * rows, the item weights
// at weights (-1 for none); the ranked item order at order, the points (false and true
// positive totals, thresholds) at fps, tps and thresholds (rows words per problem) and the
// point counts at counts. With thin 1 the planner also marks the kept points at keep and,
// for compact >= 1, moves them (3 planes) to compact with their counts at compact_counts.
struct CurvePointsSlots {
  std::int32_t scores;
  std::int32_t stride;
  std::int32_t labels;
  std::int32_t weights;
  std::int32_t rows;
  std::int32_t order;
  std::int32_t fps;
  std::int32_t tps;
  std::int32_t thresholds;
  std::int32_t counts;
  std::int32_t keep;
  std::int32_t thin;
  std::int32_t compact;
  std::int32_t compact_counts;
};

void task_curve_points(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 7
void task_planes(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);        // 22
void task_block_totals(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 32
void task_block_carries(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi); // 33
void task_running(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);       // 34
void task_scatter(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);       // 27
void task_keep(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);          // 35
void task_kept_counts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 42
void task_kept_scan(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 43
void task_compact(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);       // 44

// The error term of a difference b - x_prev carried as (s, e) = two-sum of b and -x_prev
// with b on the accumulator side; both flushed. Task 35 compares these exactly.
struct Diff {
  float s, e;
};
Diff exact_diff(float x_prev, float x_next);

}  // namespace deruzo::x_metrics::curves
