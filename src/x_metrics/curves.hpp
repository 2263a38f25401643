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

// The slots of task 22, p0 first: from the sorted key planes at sorted (`elements` words
// each, problems of `rows`), each ranked item's label, weight and score planes at work
// (label -1 for a zero-weight item) and its item number at order; scores, stride, labels
// and weights as in op 7.
struct PlanesSlots {
  std::int32_t rows;
  std::int32_t sorted;
  std::int32_t elements;
  std::int32_t scores;
  std::int32_t stride;
  std::int32_t labels;
  std::int32_t weights;
  std::int32_t work;
  std::int32_t order;
};

// The slots of tasks 32 (block totals) and 34 (running totals), p0 first: the work planes
// of task 22 (`elements` words each, problems of `rows`) in blocks of block_rows ranks,
// `blocks` per problem, each block's (true, false, ends) word triple at block_totals;
// weights >= 0 sums weights instead of counting.
struct CurveBlocksSlots {
  std::int32_t rows;
  std::int32_t work;
  std::int32_t elements;
  std::int32_t block_totals;
  std::int32_t blocks;
  std::int32_t block_rows;
  std::int32_t weights;
};

// The slots of task 33, p0 first: the block totals of task 32 turned into carries per
// problem, each problem's point count after the work planes.
struct CurveCarriesSlots {
  std::int32_t work;
  std::int32_t elements;
  std::int32_t block_totals;
  std::int32_t blocks;
  std::int32_t weights;
};

// The slots of task 27, p0 first: the group ends of task 34's work planes scattered as
// points into op 7's fps, tps and thresholds, the point counts at counts.
struct ScatterSlots {
  std::int32_t rows;
  std::int32_t work;
  std::int32_t elements;
  std::int32_t fps;
  std::int32_t tps;
  std::int32_t thresholds;
  std::int32_t counts;
};

// The slots of task 35, p0 first: the keep flag (0/1) at keep of each of the counts[q]
// points of problem q (`rows` words per problem), a point kept unless collinear in
// (fps, tps) with both neighbours.
struct KeepSlots {
  std::int32_t rows;
  std::int32_t fps;
  std::int32_t tps;
  std::int32_t counts;
  std::int32_t keep;
};

// The slots of task 43, p0 first: the block counts of task 42 turned in place into each
// block's offset, each problem's kept total at totals.
struct KeptScanSlots {
  std::int32_t kept_offsets;
  std::int32_t blocks;
  std::int32_t totals;
};

// The slots of tasks 42 (kept counts, which stops at block_rows) and 44 (compaction), p0
// first: the kept points (keep flags at keep, point counts at counts) counted per block of
// block_rows points, `blocks` per problem, at kept_offsets (task 43 turns them into
// offsets); task 44 moves the kept points of the three planes fps, tps and thresholds to
// compact (three planes of plane_len words).
struct CompactSlots {
  std::int32_t rows;
  std::int32_t keep;
  std::int32_t counts;
  std::int32_t kept_offsets;
  std::int32_t blocks;
  std::int32_t block_rows;
  std::int32_t fps;
  std::int32_t tps;
  std::int32_t thresholds;
  std::int32_t compact;
  std::int32_t plane_len;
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
