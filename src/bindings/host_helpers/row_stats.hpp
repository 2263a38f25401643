#pragma once
// Row-wise arg-maxima and probability checks over row-major matrices.
#include <cstdint>

#include "core/footprint.hpp"

namespace deruzo::bindings::host_helpers {

// out[r] = the lowest column index holding the row's largest value, found by ordered
// comparisons from column 0 (a NaN never wins after column 0; a NaN in column 0 gives 0).
// src: n_rows x n_cols (n_cols >= 1), out: n_rows int64.
void argmax_rows_f32(const float* src, std::int64_t n_rows, std::int64_t n_cols, std::int64_t* out);
void argmax_rows_f64(const double* src, std::int64_t n_rows, std::int64_t n_cols, std::int64_t* out);
// The footprint of both: out[r] from row r of src alone.
struct ArgmaxRowsFootprint {
  core::ReadExtent src;
  core::WriteExtent out;
};
inline ArgmaxRowsFootprint argmax_rows_footprint(std::int64_t n_rows, std::int64_t n_cols) {
  return {.src = core::row_reads(n_rows, n_cols), .out = core::row_writes(n_rows, 1)};
}

// Checks that rows of src (n_rows x n_cols float32, n_rows >= 1) are probabilities and
// returns 1 when a value is not finite, else 2 when one lies outside [0, 1], else 3 when a
// multi-class row sum (float64) is off 1 by more than sqrt(float32 epsilon), else 0. With
// `binary` (n_cols == 1) writes out[2r] = 1 - p and out[2r + 1] = p for every row (out:
// 2 x n_rows float32). Splits rows over the parallel-for from 32768 elements on; the result
// and output do not depend on the worker count.
int probability_rows_f32(const float* src, float* out, std::int64_t n_rows, std::int64_t n_cols, bool binary);

}  // namespace deruzo::bindings::host_helpers
