#pragma once
// The power transform (Box-Cox, Yeo-Johnson): the element map and its inverse, and the
// golden-section search for each column's lambda on [-8, 8] run one evaluation per op
// chain (104, 109, 105, 106) or as batches of up to 63 trial points (110 - 113). Every
// form maps with the same operations, forms the negative log-likelihood (NLL) with the same
// formula and takes the same step, so every form ends at the same lambda. All values and
// intermediates are flushed; logarithms and exponentials are the portable ones.
//
// PowerSearchState: ten float32 cells per column at state + 10·j: lo, hi, inner_c, inner_d,
// nll_c, nll_d, pending (1: inner_c, 2: inner_d), done (non-zero or NaN: settled),
// log_term_sum, valid_count (int32 bits).
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::transform {

// Method code: 1 = Box-Cox, any other value = Yeo-Johnson.
inline constexpr std::int32_t kBoxCox = 1;

// Forward map of one non-NaN value: (x^λ - 1)/λ (ln x at λ = 0) for Box-Cox;
// ((1 + x)^λ - 1)/λ for x >= 0 and -((1 - x)^(2-λ) - 1)/(2 - λ) for x < 0 for Yeo-Johnson.
float power(float x, float lambda, std::int32_t method);
// The same from the value's stored log term L (ln x, or ln(1 + |x|)); `negative` selects
// the x < 0 branch of Yeo-Johnson.
float power_from_log(float L, float lambda, bool negative);
// (1 + a·b)^(1/b) - 1.
float _inv_pow_m1(float a, float b);

// NLL (n/2)·ln(ss/n) - (λ - 1)·A of n >= 1 values (0 for n < 1). A zero variance (every
// mapped value equal although the column is not settled) is the worst fit: +inf, not the
// -inf of the logarithm; a NaN stays NaN.
float pt_nll(std::int64_t n, float A, float ss, float lambda);

// The slots of an op 45 or 75 record, p0 first.
struct PtApplySlots {
  std::int32_t x;        // the matrix (input of the map or its inverse)
  std::int32_t unused;   // not read
  std::int32_t cols;     // its columns
  std::int32_t lambdas;  // lambda of column j at lambdas + j
  std::int32_t method;   // 1: Box-Cox, other: Yeo-Johnson
  std::int32_t mean;     // column means (negative: no standardisation)
  std::int32_t scale;    // column scales
  std::int32_t out;      // output (out + i)
};

// Op 45, item = element i (column j = i mod cols) at x + i (slots: PtApplySlots):
// power(x, lambdas + j, method), then, when mean >= 0, (y - mean + j) / scale + j, at
// out + i. NaN is copied.
void pt_apply_unit(std::int64_t i, float* arena, const std::int32_t* p);
// Op 75, the inverse of op 45 (same slots, PtApplySlots; method 1 = Box-Cox). NaN is copied; a value
// outside the map's range gives 0x7FC00000.
void pt_inverse_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 104 record, p0 first.
struct PtInitSlots {
  std::int32_t mode;         // 0: a zero or subnormal variance settles the column
  std::int32_t stats;        // statistics table (variance row 2)
  std::int32_t cols;         // its row length
  std::int32_t lambdas_out;  // final lambdas
  std::int32_t state;        // search states
  std::int32_t trial;        // trial lambdas
};

// Op 104, item = column j (slots: PtInitSlots): state + 10·j initialised (bracket
// [-8, 8], inner points -1.8885441 and 1.8885441), trial λ trial + j = inner_c. With
// mode = 0 a zero or subnormal variance cell stats + 2·cols + j settles the column:
// done = 1, final λ lambdas_out + j = 1.0.
void pt_init_unit(std::int64_t j, float* arena, const std::int32_t* p);

// The slots of an op 109 record, p0 first.
struct PtLogSlots {
  std::int32_t x;       // the matrix, row-major
  std::int32_t rows;    // its rows
  std::int32_t cols;    // its columns
  std::int32_t method;  // 1: Box-Cox, other: Yeo-Johnson
  std::int32_t logs;    // log terms out, column-major (logs + j·rows + r)
};

// Op 109, item = element (r, j) of the rows × cols matrix at x (slots: PtLogSlots): its
// log term (method) at logs + j·rows + r; NaN gives 0x7FC00000.
void pt_log_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 105 record, p0 first.
struct PtMapSlots {
  std::int32_t x;       // the matrix, row-major
  std::int32_t rows;    // its rows
  std::int32_t cols;    // its columns
  std::int32_t method;  // 1: Box-Cox, other: Yeo-Johnson
  std::int32_t trial;   // trial lambdas
  std::int32_t mapped;  // mapped values out, column-major
  std::int32_t logs;    // stored log terms + 1 (0 or less: none, map from x)
};

// Op 105, item = element (r, j) (slots: PtMapSlots): mapped under the column's trial λ
// (trial + j) at mapped + j·rows + r, from the stored log terms at logs - 1 when logs > 0.
void pt_map_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 106 record, p0 first.
struct PtFoldSlots {
  std::int32_t x;            // the matrix, row-major
  std::int32_t rows;         // its rows
  std::int32_t cols;         // its columns (row stride)
  std::int32_t method;       // 1: Box-Cox, other: Yeo-Johnson
  std::int32_t mapped;       // mapped values, column-major
  std::int32_t evaluation;   // evaluation number (0: first)
  std::int32_t state;        // search states
  std::int32_t trial;        // trial lambdas
  std::int32_t lambdas_out;  // final lambdas
};

// Op 106, item = column j (slots: PtFoldSlots): count, log-term sum (first evaluation,
// evaluation = 0), mean and squared deviations of the mapped column at mapped + j·rows,
// then pt_finish.
void pt_fold_unit(std::int64_t j, float* arena, const std::int32_t* p);
// Where a λ search keeps column j's state: the evaluation number and the arena offsets of
// the search states, the trial λs and the final λs (op 106's slots, and op 176's).
struct PtSearch {
  std::int64_t evaluation, state, trial, lambdas_out;
};
// Closes evaluation `at.evaluation` of column j: records the NLL and steps the bracket;
// evaluation 0 asks for inner_d; an evaluation past 48 writes the final λ, the midpoint of
// the bracket.
void pt_finish(std::int64_t j, float* arena, const PtSearch& at, std::int64_t n, float log_term_sum, float ss);

// The slots of an op 110 record, p0 first.
struct PtSptsSlots {
  std::int32_t state;             // search states
  std::int32_t trial;             // pending trial lambdas
  std::int32_t points;            // trial points out (points + i·per_column)
  std::int32_t per_column;        // trial points per column
  std::int32_t first_evaluation;  // evaluation number of the batch's first point (0: the first batch)
};

// Op 110, item = column i (slots: PtSptsSlots): the batch's trial points
// (K = min(max(per_column, 1), 63)) at points + i·per_column: the first batch (evaluation 0)
// inner_c and inner_d; later ones the pending point, then the points of the next steps'
// outcomes in heap order (left child 2m + 1, right 2m + 2).
void pt_spts_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 111 record, p0 first.
struct PtSmapSlots {
  std::int32_t x;           // the matrix, row-major
  std::int32_t rows;        // its rows
  std::int32_t cols;        // its columns
  std::int32_t method;      // 1: Box-Cox, other: Yeo-Johnson
  std::int32_t points;      // trial points (points + j·per_column + k)
  std::int32_t per_column;  // trial points per column
  std::int32_t mapped;      // mapped values out
  std::int32_t logs;        // log terms, column-major
  std::int32_t layout;      // 0: item order; else mapped + (j·rows + r)·per_column + k
};

// Op 111, item = (row, trial point, column) in layout `layout` (slots: PtSmapSlots): one
// element mapped from the log table under one trial point.
void pt_smap_unit(std::int64_t t, float* arena, const std::int32_t* p);

// The slots of an op 112 record, p0 first.
struct PtSfoldSlots {
  std::int32_t x;            // the matrix, row-major
  std::int32_t rows;         // its rows
  std::int32_t cols;         // its columns (row stride)
  std::int32_t method;       // 1: Box-Cox, other: Yeo-Johnson
  std::int32_t mapped;       // mapped values
  std::int32_t per_column;   // trial points per column
  std::int32_t state;        // search states
  std::int32_t points;       // trial points
  std::int32_t nll;          // NLL out (nll + item)
  std::int32_t first;        // non-zero: the first evaluation
  std::int32_t trial_inner;  // non-zero: mapped values with the trial point innermost
};

// Op 112, item = (column, trial point) (slots: PtSfoldSlots): the NLL of the point at
// nll + a.
void pt_sfold_unit(std::int64_t a, float* arena, const std::int32_t* p);

// The slots of an op 113 record, p0 first.
struct PtSresSlots {
  std::int32_t state;             // search states
  std::int32_t trial;             // trial lambdas
  std::int32_t nll_stride;        // NLL table row length
  std::int32_t nll;               // NLL table (nll + i·nll_stride)
  std::int32_t first_evaluation;  // evaluation number of the first level
  std::int32_t levels;            // levels of steps to replay
  std::int32_t lambdas_out;       // final lambdas
};

// Op 113, item = column i (slots: PtSresSlots): replays `levels` levels of steps from the
// NLL table.
void pt_sres_unit(std::int64_t i, float* arena, const std::int32_t* p);

}  // namespace deruzo::x_prep::transform
