#pragma once
// Univariate F tests in passes over 2048-row blocks: part passes write one partial per
// (block, column) (item i = b·d + j), finish passes add them in block order and form the
// statistic and its p-value. Every sum is one chain in row or block order, every value and
// result flushed on the bits, so the bits do not depend on the worker count.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::select_blocked {

using std::int32_t;
using std::int64_t;

// The slots of an op 166 record, p0 first.
struct FcbPartSlots {
  std::int32_t x;       // X, N × d
  std::int32_t rows;    // N
  std::int32_t cols;    // d
  std::int32_t labels;  // class codes
  std::int32_t means;   // class means (means + k·d + j)
  std::int32_t within;  // within partials out (within + i)
};

// Op 166 (slots: FcbPartSlots): over block b of X the squared deviations of column j from
// the mean of each row's class (class means at means + k·d + j) to within + i. Rows whose
// class code is negative (a NaN label too) are skipped.
void fcb_part_unit(int64_t i, float* arena, const int32_t* p);

// The slots of an op 167 record, p0 first.
struct FcbFinSlots {
  std::int32_t within;      // within partials (row stride d)
  std::int32_t rows;        // N
  std::int32_t cols;        // d
  std::int32_t blocks;      // nb
  std::int32_t classes;     // K
  std::int32_t counts;      // class counts
  std::int32_t means;       // class means
  std::int32_t f_out;       // F out
  std::int32_t pvalue_out;  // p-values out
};

// Op 167, item = column j (slots: FcbFinSlots): ANOVA F and p from the nb within partials
// (row stride d), the K class counts and class means; F at f_out + j, p at pvalue_out + j.
void fcb_fin_unit(int64_t j, float* arena, const int32_t* p);

// The slots of an op 168 record, p0 first.
struct FrbPart1Slots {
  std::int32_t x;            // X, N × d
  std::int32_t rows;         // N
  std::int32_t cols;         // d
  std::int32_t target;       // the target
  std::int32_t col_sums;     // column block sums out
  std::int32_t target_sums;  // target block sums out
};

// Op 168 (slots: FrbPart1Slots): the block sum of column j to col_sums + i; the j = 0 item
// also the block sum of the target to target_sums + b.
void frb_part1_unit(int64_t i, float* arena, const int32_t* p);
// Items [begin, end) as the unit gives them, one lane per column of a block.
void frb_part1_range(int64_t begin, int64_t end, float* arena, const int32_t* p);

// The slots of an op 169 record, p0 first.
struct FrbMeanSlots {
  std::int32_t col_sums;     // column block sums
  std::int32_t target_sums;  // target block sums
  std::int32_t blocks;       // nb
  std::int32_t stride;       // block stride of the column sums
  std::int32_t rows;         // N
  std::int32_t col_means;    // column means out
  std::int32_t target_mean;  // target mean out
};

// Op 169, item = column j (slots: FrbMeanSlots): the mean over N rows of the nb column
// partials to col_means + j; item 0 also the target mean to target_mean.
void frb_mean_unit(int64_t j, float* arena, const int32_t* p);

// The slots of an op 170 record, p0 first.
struct FrbPart2Slots {
  std::int32_t x;               // X, N × d
  std::int32_t rows;            // N
  std::int32_t cols;            // d
  std::int32_t target;          // the target
  std::int32_t col_means;       // column means (negative: uncentred)
  std::int32_t target_mean;     // target mean
  std::int32_t cross;           // dx·dy block sums out
  std::int32_t col_squares;     // dx² block sums out
  std::int32_t target_squares;  // dy² block sums out
};

// Op 170 (slots: FrbPart2Slots): block sums of dx·dy to cross + i and dx² to
// col_squares + i (dx, dy centred on the means at col_means + j and target_mean, or
// uncentred when col_means < 0); the j = 0 item also dy² to target_squares + b.
void frb_part2_unit(int64_t i, float* arena, const int32_t* p);
// Items [begin, end) as the unit gives them, one lane per column of a block.
void frb_part2_range(int64_t begin, int64_t end, float* arena, const int32_t* p);

// The slots of an op 171 record, p0 first.
struct FrbFinSlots {
  std::int32_t cross;           // dx·dy partials
  std::int32_t col_squares;     // dx² partials
  std::int32_t target_squares;  // dy² partials
  std::int32_t blocks;          // nb
  std::int32_t stride;          // block stride of the column partials
  std::int32_t rows;            // N
  std::int32_t centred;         // non-zero: dof N - 2, else N - 1
  std::int32_t f_out;           // F out
  std::int32_t pvalue_out;      // p-values out
  std::int32_t r_out;           // correlations out (negative: none)
  std::int32_t finite;          // non-zero: finite defaults
};

// Op 171, item = column j (slots: FrbFinSlots): correlation, F and p from the partials,
// dof N - 2 when centred != 0 else N - 1; F at f_out + j, p at pvalue_out + j, r at
// r_out + j when r_out >= 0; finite != 0 gives finite defaults.
void frb_fin_unit(int64_t j, float* arena, const int32_t* p);

}  // namespace deruzo::x_prep::select_blocked
