#pragma once
// The contingency statistics program (op 70's tasks 71 to 80): cells from the bucket
// boundaries of a counting sort of label pairs, marginals, the pair confusion matrix,
// entropy, mutual-information and expected-mutual-information terms, and the two-level
// compensated fold that finishes every float64 total. All float64 work gives the bits of
// software binary64 (the expected-MI cell reaches them on the hardware unit under a pinned
// control word);
// 64-bit integer sums and products wrap (never signed overflow), so a wrong sample count
// gives wrong numbers, never undefined behaviour or an unbounded walk.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::contingency {

using common::Arena;

// The slots of a program op 70 record (one problem), p0 first: the rows × cols table whose
// cell (r, c) counts bounds[r * stride + c + 1] - bounds[r * stride + c]; the cells as
// int64 at cells and, unless float_cells is -1, as binary64 plus the binary64 addend at
// addend; the int64 row and column sums at row_sums and col_sums, the pair-confusion words
// at pairs (8), the row and column entropies at entropies (4), the mutual information at
// mi and its expected value at emi (2 words each, -1 for none), over `total` samples.
struct ContingencySlots {
  std::int32_t bounds;
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t stride;
  std::int32_t addend;
  std::int32_t cells;
  std::int32_t float_cells;
  std::int32_t row_sums;
  std::int32_t col_sums;
  std::int32_t pairs;
  std::int32_t entropies;
  std::int32_t mi;
  std::int32_t emi;
  std::int32_t total;
};

void task_cells(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);         // 71
void task_row_sums(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 72
void task_col_sums(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 73
void task_block_squares(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi); // 74
void task_pairs(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);         // 75
void task_entropy_terms(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi); // 76
void task_block_fold(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 77
void task_final_fold(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 78
void task_mi_terms(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 79

// Task 80, item i = cell (i div C, i mod C): the cell's share of the expected mutual
// information of random labellings with the row sums (p0) and column sums (p1) as int64,
// R = p2, C = p3, N = p4, stored as a compensated float64 pair at p5 + 4i. The hypergeometric
// weights come from their ratio recurrence walked outward from the mode until a ratio
// underflows, normalised by the compensated sum of the ratios.
void emi_cell_unit(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);

}  // namespace deruzo::x_metrics::contingency
