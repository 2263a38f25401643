#pragma once
// Exact column sums, centring and row scaling of row-major float32 matrices in caller
// memory. The sums are exact (a fixed-point integer of 2^-149 units, rounded once to the
// nearest float64), so any split of the rows gives the same result; centring and scaling
// are one flushed float32 operation per element.
#include <cstdint>

#include "core/footprint.hpp"

namespace deruzo::glm::host {

// out[j] = the exact sum of column j of X (rows x cols), rounded once to nearest even:
// NaN when a NaN or both infinities occur, the infinity otherwise seen, +0 for an exact
// zero. Refuses (deruzo::Refusal) rows < 1 or cols < 1 with "col_sums: rows and cols must
// be positive" before reading anything.
void col_sums_on_cpu(const float* X, double* out, std::int64_t rows, std::int64_t cols);
// The sums are merged in owned lists and stored last, after every read of X.
inline constexpr bool col_sums_on_cpu_reads_first = true;

// out[i] = flush(flush(x[i]) - flush(mean[i mod cols])) over the rows*cols elements; out
// may be x itself. Any other overlap of out with x or mean gives the index order's bits only
// under the one-worker scope (rows split over tasks above 2^20 elements). Nothing when rows
// or cols is below 1.
void center_on_cpu(const float* x, const float* mean, float* out, std::int64_t rows, std::int64_t cols);
// Its footprint: out[i] from x[i] alone (lanes of rows*cols), the cols means read by every row.
struct CenterFootprint {
  core::ReadExtent x, mean;
  core::WriteExtent out;
};
inline CenterFootprint center_footprint(std::int64_t rows, std::int64_t cols) {
  const std::int64_t n = core::host_sat_mul(rows, cols);
  return {.x = core::lane_reads(n), .mean = core::reads(cols), .out = core::lane_writes(n)};
}

// out[i] = flush(flush(x[i]) * flush(s[i div cols])): row r times its factor s[r]; out may
// be x itself, other overlaps as for center_on_cpu. Nothing when rows or cols is below 1.
void scale_rows_on_cpu(const float* x, const float* s, float* out, std::int64_t rows, std::int64_t cols);
// Its footprint: out[i] from x[i] alone (lanes of rows*cols), the rows factors read by every
// element of their row.
struct ScaleRowsFootprint {
  core::ReadExtent x, s;
  core::WriteExtent out;
};
inline ScaleRowsFootprint scale_rows_footprint(std::int64_t rows, std::int64_t cols) {
  const std::int64_t n = core::host_sat_mul(rows, cols);
  return {.x = core::lane_reads(n), .s = core::reads(rows), .out = core::lane_writes(n)};
}

}  // namespace deruzo::glm::host
