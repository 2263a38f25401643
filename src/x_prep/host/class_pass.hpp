#pragma once
// The row passes of op 16's column groups (dense.cpp) in their two forms: eight-lane AVX2 and,
// for hosts where core::wide_kernels() holds, sixteen-lane AVX-512 (class_pass_wide.cpp).
// Each lane is one column; a class's cells of the pass sit in a row of P lanes of a C × P
// table, and each cell keeps its own chain over the class's rows in row order, so both forms
// give the bits of the per-cell unit.
#include <cstdint>

namespace deruzo::x_prep::host::dense {

// The rows' view of one pass: rows rows of the columns at x with row stride `stride`, the
// labels (row r at labels[r]), C classes, P lanes per class in the tables (16, 32 or 64).
struct ClassPass {
  const float* x;
  std::int64_t rows, stride;
  const float* labels;
  std::int64_t C, P;
};

// Over the rows whose label is a class k in [0, C), in order: ++counts[k] and, for j < w
// (1 <= w <= P), sums[k·P + j] = flush(sums[k·P + j] + flush(x_rj)). sums and counts start
// zeroed by the caller.
void class_sums_wide(const ClassPass& pass, std::int64_t w, float* sums, std::int64_t* counts);

// Over the same rows: devs[k·P + j] = flush(devs[k·P + j] + flush(d·d)), d =
// flush(flush(x_rj) − means[k·P + j]), means flushed. devs starts zeroed by the caller.
void class_devs_wide(const ClassPass& pass, std::int64_t w, const float* means, float* devs);

}  // namespace deruzo::x_prep::host::dense
