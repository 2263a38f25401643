#pragma once
// Whole-row and whole-column forms of two per-cell units: the matrix product (op 13) and
// the per-class column statistics (op 16). Each gives, cell for cell, the bits of the
// per-cell unit (x_prep/prims/class_stats.hpp) with the same chain order, reading each
// input element once per row or column instead of once per cell.
#include <cstdint>

namespace deruzo::x_prep::host::dense {

// Op 13, item = output row r of cols cells (slots: prims::class_stats::MatmulSlots). The
// columns go in blocks of 16 running sums, each the unfused, flushed chain over k < inner.
void matmul_host_row(std::int64_t r, float* arena, const std::int32_t* p);
// Rows [begin, end) with the bits of matmul_host_row row by row; a strided or narrow B is
// copied once for the range (up to 2^16 cells) so that every block runs sixteen lanes.
void matmul_host_rows(std::int64_t begin, std::int64_t end, float* arena, const std::int32_t* p);

// Op 16, item = group g of columns (the last one narrower) with all the
// classes (slots: prims::class_stats::ClassStatsSlots; class count at counts + k from group
// 0; mean, variance, sum of (k, j) at means/vars/sums + k·cols + j when >= 0). One lane per
// column, so one pass over the rows (two for variances) serves the group. Groups are
// col_lanes::kCols columns wide, 64 for calls of 2^20 cells or more; the bits do not depend
// on the width.
void class_stats_host_cols(std::int64_t g, float* arena, const std::int32_t* p);
// Groups [begin, end) with the bits of class_stats_host_cols group by group; neighbouring
// groups share one pass over the rows, up to 64 columns at a time.
void class_stats_host_range(std::int64_t begin, std::int64_t end, float* arena, const std::int32_t* p);

// The grouping rules: the host item count when the op runs its host form, else -1.
std::int64_t matmul_host_items(std::int64_t n, const std::int32_t* p);
std::int64_t class_stats_host_items(std::int64_t n, const std::int32_t* p);

}  // namespace deruzo::x_prep::host::dense
