#pragma once
// The curve_out and auc_xy program ops, finished inside the program in software binary64:
// keep flags of the thinning (task 64), the DET slice (66), the ROC / precision-recall / DET
// output points (65), and the trapezoid area in blocks (68) folded in block order (69).
// Point counts read from the arena take the stored-index guard (a count past n skips the
// work and the run reports it).
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::curve_out {

// The slots of a program op 63 record (one problem), p0 first: the curve of mode `mode`
// (0 ROC, 1 precision-recall, 2 DET) from the `rows` points at fps, tps and thresholds with
// their count at counts, thinned first when thin is nonzero; three planes of rows + 1
// binary64 values at out and the six header words at header.
struct CurveOutSlots {
  std::int32_t mode;
  std::int32_t rows;
  std::int32_t fps;
  std::int32_t tps;
  std::int32_t thresholds;
  std::int32_t counts;
  std::int32_t thin;
  std::int32_t out;
  std::int32_t header;
};

// The slots of a program op 67 record (one problem), p0 first: the trapezoid area of the
// `rows` binary64 points at x and y, summed in blocks of `block` points, its three result
// words at out.
struct AucXySlots {
  std::int32_t rows;
  std::int32_t x;
  std::int32_t y;
  std::int32_t out;
  std::int32_t block;
};

// The slots of task 64, p0 first: the thinning's keep flag of each of the counts[0]
// points (`rows` at most) at flags, a point dropped when its tps equal both neighbours'.
struct KeepFlagsSlots {
  std::int32_t rows;
  std::int32_t tps;
  std::int32_t counts;
  std::int32_t flags;
};

// The slots of task 65, p0 first: op 63's curve of mode `mode` from the (thinned or
// given) points at fps, tps and thresholds with their count at counts (`rows` at most),
// its planes at out and header at header; DET reads its first point from the word at first.
struct PointsSlots {
  std::int32_t mode;
  std::int32_t rows;
  std::int32_t fps;
  std::int32_t tps;
  std::int32_t thresholds;
  std::int32_t counts;
  std::int32_t out;
  std::int32_t header;
  std::int32_t first;
};

// The slots of task 66, p0 first: the DET slice of the points at fps and tps (their count
// at counts, trusted up to `rows`): its length into the header at header, its first
// point into the word at first.
struct DetSliceSlots {
  std::int32_t fps;
  std::int32_t tps;
  std::int32_t counts;
  std::int32_t header;
  std::int32_t first;
  std::int32_t rows;
};

// The slots of task 68, p0 first: the trapezoid area of op 67's points in blocks of
// `block` points, `blocks` of them, each a (sum, compensation, flags) five-word record at
// block_areas.
struct BlockAreaSlots {
  std::int32_t rows;
  std::int32_t x;
  std::int32_t y;
  std::int32_t block_areas;
  std::int32_t blocks;
  std::int32_t block;
};

// The slots of task 69, p0 first: the block areas of task 68 folded in block order into
// op 67's three result words at out.
struct TotalAreaSlots {
  std::int32_t block_areas;
  std::int32_t blocks;
  std::int32_t out;
};

void task_keep_flags(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 64
void task_points(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);       // 65
void task_det_slice(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 66
void task_block_area(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 68
void task_total_area(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 69

}  // namespace deruzo::x_metrics::curve_out
