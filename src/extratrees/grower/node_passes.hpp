#pragma once
// The two passes of a node's split search over a row-major copy of the training data: the
// range pass (every column's minimum, maximum and NaN flag over the node's rows, in row
// order) and the count pass (for every column at once: rows at or below the column's
// threshold, their class counts or label sums, and a per-row bit mask of the comparisons).
// Rows are read through the tree's row list, so a pass over a node reads each of its rows
// once for all columns. 16-lane AVX-512 forms (chosen once per process) give the same bits
// as the 8-lane AVX2 forms: the passes are exact.
#include <cstdint>
#include <type_traits>

namespace deruzo::extratrees::grower::node_passes {

// Widest row (padded columns) the passes take, and the most classes they count.
inline constexpr std::int64_t kMaxWidth = 64;
inline constexpr std::int64_t kMaxClasses = 32;

// Calls body(std::integral_constant<int, width / lanes>{}) for a width of 16, 32, 48 or 64:
// the vector count of a row, fixed at compile time for each form of a pass.
template <int Lanes, class Body>
void by_width(std::int64_t width, Body&& body) {
  switch (width) {
    case 16: body(std::integral_constant<int, 16 / Lanes>{}); break;
    case 32: body(std::integral_constant<int, 32 / Lanes>{}); break;
    case 48: body(std::integral_constant<int, 48 / Lanes>{}); break;
    default: body(std::integral_constant<int, 64 / Lanes>{}); break;
  }
}

// n_cols rounded up to a multiple of 16: the row stride of the row-major copy.
inline std::int64_t padded_width(std::int64_t n_cols) { return (n_cols + 15) / 16 * 16; }

// Per column over the rows passed so far, in row order: the minimum and maximum of the
// numbers (+inf and -inf before any; a later value replaces the minimum only when strictly
// smaller, the maximum only when strictly larger, so the first of equal values stays) and
// bit c of `nan` when a NaN was met.
struct Ranges {
  alignas(64) float mn[kMaxWidth];
  alignas(64) float mx[kMaxWidth];
  std::uint64_t nan = 0;

  void reset();
  bool seen(std::int64_t c) const { return !(mn[c] > mx[c]); }
  bool has_nan(std::int64_t c) const { return (nan >> c) & 1u; }
  // Continues these ranges over `later`, the ranges of the rows that follow: the same
  // values as one pass over both row sets in order.
  void fold(const Ranges& later, std::int64_t width);
};

// Rows: x_rm + ids[p] * width for p in [p0, p1); width a multiple of 16, at most kMaxWidth.
// The rows at positions up to p_fetch (>= p1; ids must be valid there) are fetched ahead, so
// a run of small nodes over consecutive positions streams like one large node. With
// nan_free (the caller knows that no row holds a NaN) the pass does not look for NaNs.
void range_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, std::int64_t p0, std::int64_t p1,
                std::int64_t p_fetch, Ranges& ranges, bool nan_free = false);

// Over the same rows, with lab[p] the label of the row at position p and thr[width] the
// column thresholds (NaN for a column that is not a candidate: its comparisons are false):
// n_left[c] += rows with x[c] <= thr[c]; with n_classes >= 1, acc[(y) * width + c] += the same
// rows of class y, where a label outside [0, n_classes) counts as class n_classes (a spare
// row of acc, so acc holds (n_classes + 1) * width counts); with n_classes 0, acc[c] += the
// labels of those rows, in 32-bit wrapping arithmetic. masks[p - mask_base] gets bit c set
// when x[c] <= thr[c] for the row at position p. Counts and sums are int32.
void count_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, const std::int32_t* lab,
                std::int64_t p0, std::int64_t p1, std::int64_t p_fetch, const float* thr, std::int64_t n_classes,
                std::int32_t* n_left, std::int32_t* acc, std::uint64_t* masks, std::int64_t mask_base = 0);

// The thresholds of a node's candidates, all columns at once: for every column c in the bit
// set `candidates` whose range can split (no NaN, max > min + 1e-7f), thr[c] is the draw
// split_rules::draw_threshold(seed, FNV-1a of key_prefix[c] over node_id, mn[c], mx[c]);
// every other column of the width gets NaN. key_prefix holds `width` entries.
void draw_thresholds(const Ranges& ranges, std::int64_t width, const std::uint32_t* key_prefix, std::uint32_t node_id,
                     std::uint64_t seed, std::uint64_t candidates, float* thr);

// The 16-lane forms, for hosts where core::wide_kernels() holds (node_passes_wide.cpp).
void wide_draw_thresholds(const Ranges& ranges, std::int64_t width, const std::uint32_t* key_prefix,
                          std::uint32_t node_id, std::uint64_t seed, std::uint64_t candidates, float* thr);
void wide_range_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, std::int64_t p0, std::int64_t p1,
                     std::int64_t p_fetch, Ranges& ranges, bool nan_free);
void wide_count_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, const std::int32_t* lab,
                     std::int64_t p0, std::int64_t p1, std::int64_t p_fetch, const float* thr, std::int64_t n_classes,
                     std::int32_t* n_left, std::int32_t* acc, std::uint64_t* masks, std::int64_t mask_base);

// Rows fetched ahead of the one being read: a row takes a few nanoseconds, so a miss to
// memory needs about this many rows in flight to be hidden (16 left a third of the fit
// waiting on the range pass's loads).
inline constexpr std::int64_t kPrefetchRows = 96;

}  // namespace deruzo::extratrees::grower::node_passes
