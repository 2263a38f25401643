#pragma once
// Row-wise normalisations, row and column sums and gathers of float32 matrices (X n × d,
// row-major). Every row or column fold is sequential from +0 with flushed operands, inside
// one item, so the bits never depend on the worker count or DERUZO_XN_HOST_SERIAL.
#include <cstdint>

#include "core/footprint.hpp"

namespace deruzo::x_neighbors::row_ops {

// Row i of Y (n × d; Y may be X): softmax, log-softmax, or division by the plain signed row
// sum (a zero sum divides by 1). Nothing for d < 1.
void softmax_item(std::int64_t i, const float* X, float* Y, std::int64_t n, std::int64_t d);
void log_softmax_item(std::int64_t i, const float* X, float* Y, std::int64_t n, std::int64_t d);
void row_normalize_item(std::int64_t i, const float* X, float* Y, std::int64_t n, std::int64_t d);

void op_softmax(const float* X, float* Y, std::int64_t n, std::int64_t d);
void op_log_softmax(const float* X, float* Y, std::int64_t n, std::int64_t d);
void op_row_normalize(const float* X, float* Y, std::int64_t n, std::int64_t d);
// Y (int32 n): column of the first row maximum (NaN never chosen after column 0; 0 for d < 2).
void op_row_argmax(const float* X, std::int32_t* Y, std::int64_t n, std::int64_t d);
// Y (int32 n): 1 when every element is ±0.
void op_row_all_zero(const float* X, std::int32_t* Y, std::int64_t n, std::int64_t d);

// Y (n) row sums, Y (d) column sums: sequential flushed folds from +0.
void op_rowsum(const float* X, float* Y, std::int64_t n, std::int64_t d);
void op_colsum(const float* X, float* Y, std::int64_t n, std::int64_t d);

// The footprints of the operations above, X in and Y out.
struct RowsFootprint {
  core::ReadExtent X;
  core::WriteExtent Y;
};
// Softmax, log-softmax and row normalisation: row i of Y from row i of X alone, read whole
// before it is stored (Y exactly over X is in place).
inline RowsFootprint row_map_footprint(std::int64_t n, std::int64_t d) {
  return {.X = core::row_reads(n, d), .Y = core::row_writes(n, d)};
}
// Row argmax, the all-zero test and row sums: one value per row, from all of its row.
inline RowsFootprint row_fold_footprint(std::int64_t n, std::int64_t d) {
  return {.X = core::reads(core::host_sat_mul(n, d)), .Y = core::writes(n)};
}
// Column sums: one value per column, from every row.
inline RowsFootprint col_fold_footprint(std::int64_t n, std::int64_t d) {
  return {.X = core::reads(core::host_sat_mul(n, d)), .Y = core::writes(d)};
}
// Y (m × d) = rows I of X; refuses a negative index when m·d >= 1 (the row count of X is the
// caller's). Y (n × m) = columns J of X (n × d); refuses an index outside [0, d) when
// n·m >= 1. Bits copied unchanged.
void op_take_rows(const float* X, const std::int32_t* I, float* Y, std::int64_t m, std::int64_t d,
                  std::int64_t rows);
void op_take_cols(const float* X, const std::int32_t* J, float* Y, std::int64_t n, std::int64_t d,
                  std::int64_t m);

}  // namespace deruzo::x_neighbors::row_ops
