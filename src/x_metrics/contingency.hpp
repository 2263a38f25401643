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

// The slots of task 71, p0 first: op 70's cells (bounds, stride, addend, cells and
// float_cells as there) of the rows × cols table.
struct CellsSlots {
  std::int32_t bounds;
  std::int32_t cols;
  std::int32_t stride;
  std::int32_t addend;
  std::int32_t cells;
  std::int32_t float_cells;
  std::int32_t rows;
};

// The slots of tasks 72 (row sums) and 73 (column sums), p0 first: the int64 sums of the
// rows × cols int64 cells at cells at sums; task 72 also the rows' sums of squares at
// squares.
struct MarginSlots {
  std::int32_t cells;
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t sums;
  std::int32_t squares;
};

// The slots of task 74, p0 first: per block of `block` rows and columns (`blocks` of them),
// the sums of the squared row sums, squared column sums and row squares (three int64) at
// block_squares.
struct BlockSquaresSlots {
  std::int32_t row_sums;
  std::int32_t col_sums;
  std::int32_t row_squares;
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t block_squares;
  std::int32_t block;
  std::int32_t blocks;
};

// The slots of task 75, p0 first: the block sums of task 74 folded into op 70's four int64
// pair-confusion words at pairs over `total` samples.
struct PairsSlots {
  std::int32_t block_squares;
  std::int32_t blocks;
  std::int32_t total;
  std::int32_t pairs;
};

// The slots of tasks 76 (entropy terms, rows + cols items) and 80 (expected-MI cells,
// rows × cols items), p0 first: the int64 row and column sums over `total` samples, each
// item's compensated binary64 term (4 words) at terms.
struct MarginTermsSlots {
  std::int32_t row_sums;
  std::int32_t col_sums;
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t total;
  std::int32_t terms;
};

// The slots of task 77, p0 first: the n compensated terms at terms summed in blocks of
// `block` (`blocks` of them) into compensated partials at partials.
struct BlockFoldSlots {
  std::int32_t terms;
  std::int32_t n;
  std::int32_t partials;
  std::int32_t block;
  std::int32_t blocks;
};

// The slots of task 78, p0 first: the `blocks` partials of task 77 summed into one binary64
// at out, finished by kind: 0 an entropy (negated; 1.0 when extra, the sample total, is 0),
// 1 a mutual information (0 when extra is nonzero or the sum is not positive), else as is.
struct FinalFoldSlots {
  std::int32_t partials;
  std::int32_t blocks;
  std::int32_t out;
  std::int32_t kind;
  std::int32_t extra;
};

// The slots of task 79, p0 first: each cell's mutual-information term (4 words) at terms,
// from the int64 cells, row and column sums of the rows × cols table over `total` samples.
struct MiTermsSlots {
  std::int32_t cells;
  std::int32_t row_sums;
  std::int32_t col_sums;
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t total;
  std::int32_t terms;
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
// information of random labellings with the int64 row and column sums (MarginTermsSlots:
// R rows, C columns, N samples), stored as a compensated float64 pair at terms + 4i. The
// hypergeometric weights come from their ratio recurrence walked outward from the mode
// until a ratio underflows, normalised by the compensated sum of the ratios.
void emi_cell_unit(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);

}  // namespace deruzo::x_metrics::contingency
