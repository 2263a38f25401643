#pragma once
// Per-class column statistics (counts or weight totals, sums, means, variances), centring
// by class means, the one-element-at-a-time matrix product and the row softmax. Every sum
// is one chain in row (or inner) order inside one item, flushed at every step, with no
// fused multiply-add outside the portable exponential and logarithm, so the bits never
// depend on the worker count. Each item writes only its own cells.
#include <cmath>

#include "checks/numerics.hpp"
#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::prims::class_stats {

// Rows of class g are those whose label truncates to g; a NaN label belongs to no class.
inline bool in_class(const float* a, int64_t labels, int64_t r, int64_t g) { return fcode(a[labels + r]) == g; }

// The slots of an op 16 record, p0 first.
struct ClassStatsSlots {
  std::int32_t x;        // X, row-major (row stride cols)
  std::int32_t rows;     // its rows
  std::int32_t cols;     // its columns
  std::int32_t labels;   // the row labels (row r at labels + r)
  std::int32_t classes;  // the class count (read by the whole-column form)
  std::int32_t counts;   // optional (< 0: none) class counts (class g at counts + g)
  std::int32_t means;    // optional (< 0: none) means (cell i at means + i)
  std::int32_t vars;     // optional (< 0: none) variances (cell i at vars + i)
  std::int32_t sums;     // optional (< 0: none) sums (cell i at sums + i)
};

// Op 16, item = cell (class g, column c of cols) over the rows of X with its labels (slots:
// ClassStatsSlots): mean, population variance (second pass only then) and sum, each when its
// slot is >= 0, and the class count at counts + g from the column-0 item. NaN values are
// kept; an empty class gives count 0 and +0 for the rest.
inline void class_stats_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ClassStatsSlots>(p);
  const int64_t cols = rec.cols;
  const auto [g, c] = split(i, cols);
  const int64_t x0 = int64_t{rec.x} + c, rows = rec.rows, labels = rec.labels;
  int64_t count = 0;
  float sum = 0.0f;
  for (int64_t r = 0; r < rows; ++r)
    if (in_class(a, labels, r, g)) {
      ++count;
      sum = flush(sum + flush(a[x0 + r * cols]));
    }
  const float cnt = static_cast<float>(count);
  float mean = 0.0f, var = 0.0f;
  if (count > 0) {
    mean = flush(sum / cnt);
    if (rec.vars >= 0) {
      float ss = 0.0f;
      for (int64_t r = 0; r < rows; ++r)
        if (in_class(a, labels, r, g)) {
          const float d = flush(flush(a[x0 + r * cols]) - mean);
          ss = flush(ss + flush(d * d));
        }
      var = flush(ss / cnt);
    }
  }
  if (rec.counts >= 0 && c == 0) a[int64_t{rec.counts} + g] = cnt;
  if (rec.means >= 0) a[int64_t{rec.means} + i] = mean;
  if (rec.vars >= 0) a[int64_t{rec.vars} + i] = var;
  if (rec.sums >= 0) a[int64_t{rec.sums} + i] = sum;
}

// The slots of an op 86 record, p0 first: op 16's and the row weights. Its own struct, since
// op 16's callers may hand a record of op 16's nine slots only.
struct ClassStatsWSlots {
  std::int32_t x;        // X, row-major (row stride cols)
  std::int32_t rows;     // its rows
  std::int32_t cols;     // its columns
  std::int32_t labels;   // the row labels (row r at labels + r)
  std::int32_t classes;  // the class count (not read)
  std::int32_t counts;   // optional (< 0: none) weight totals (class g at counts + g)
  std::int32_t means;    // optional (< 0: none) weighted means (cell i at means + i)
  std::int32_t vars;     // optional (< 0: none) weighted variances (cell i at vars + i)
  std::int32_t sums;     // optional (< 0: none) weighted sums (cell i at sums + i)
  std::int32_t weights;  // the row weights (row r at weights + r)
};

// Op 86 (slots: ClassStatsWSlots): op 16 with the row weights (zero weights and NaN values
// kept): weight total at counts + g, weighted mean, variance and sum; a total of zero gives
// mean and variance +0.
inline void class_stats_w_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ClassStatsWSlots>(p);
  const int64_t cols = rec.cols;
  const auto [g, c] = split(i, cols);
  const int64_t x0 = int64_t{rec.x} + c, rows = rec.rows, labels = rec.labels, wb = rec.weights;
  float S = 0.0f, W = 0.0f;
  for (int64_t r = 0; r < rows; ++r)
    if (in_class(a, labels, r, g)) {
      const float w = flush(a[wb + r]), x = flush(a[x0 + r * cols]);
      S = flush(S + flush(w * x));
      W = flush(W + w);
    }
  float mean = 0.0f, var = 0.0f;
  if (W != 0.0f) {
    mean = flush(S / W);
    if (rec.vars >= 0) {
      float ss = 0.0f;
      for (int64_t r = 0; r < rows; ++r)
        if (in_class(a, labels, r, g)) {
          const float w = flush(a[wb + r]);
          const float d = flush(flush(a[x0 + r * cols]) - mean);
          ss = flush(ss + flush(w * flush(d * d)));
        }
      var = flush(ss / W);
    }
  }
  if (rec.counts >= 0 && c == 0) a[int64_t{rec.counts} + g] = W;
  if (rec.means >= 0) a[int64_t{rec.means} + i] = mean;
  if (rec.vars >= 0) a[int64_t{rec.vars} + i] = var;
  if (rec.sums >= 0) a[int64_t{rec.sums} + i] = S;
}

// The slots of an op 17 record, p0 first.
struct CenterRowsSlots {
  std::int32_t x;          // X, row-major
  std::int32_t unused;     // not read
  std::int32_t cols;       // its columns (also the row stride of the means)
  std::int32_t means;      // the class means, one row per class
  std::int32_t row_codes;  // optional (< 0: all rows use means row 0) per-row class codes
  std::int32_t factors;    // optional (< 0: none) per-column factors
  std::int32_t out;        // the results (element i at out + i)
};

// Op 17, item = element i (row r, column c of cols) of X (slots: CenterRowsSlots): minus row
// k of the class means (k from the optional row codes at row_codes + r, else 0), times the
// optional column factor (factors + c), at out + i. A NaN or negative code reads no means
// row and gives the default NaN; codes past the table are the program's duty.
inline void center_rows_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CenterRowsSlots>(p);
  const int64_t cols = rec.cols;
  const auto [r, c] = split(i, cols);
  const int64_t k = rec.row_codes >= 0 ? fcode(a[int64_t{rec.row_codes} + r]) : 0;
  const int64_t out = int64_t{rec.out} + i;
  if (k < 0) {
    a[out] = std::bit_cast<float>(0x7FC00000u);
    return;
  }
  float v = flush(flush(a[int64_t{rec.x} + i]) - flush(a[int64_t{rec.means} + k * cols + c]));
  if (rec.factors >= 0) v = flush(v * flush(a[int64_t{rec.factors} + c]));
  a[out] = v;
}

// The slots of an op 13 record, p0 first.
struct MatmulSlots {
  std::int32_t lhs;             // A: A(r, t) at lhs + r·lhs_row_step + t·lhs_inner_step
  std::int32_t lhs_row_step;    // A's step between rows
  std::int32_t lhs_inner_step;  // A's step along the inner index
  std::int32_t rhs;             // B: B(t, c) at rhs + c·rhs_col_step + t·rhs_inner_step
  std::int32_t rhs_inner_step;  // B's step along the inner index
  std::int32_t rhs_col_step;    // B's step between columns
  std::int32_t out;             // the product, row-major with cols columns
  std::int32_t cols;            // the output columns
  std::int32_t inner;           // the inner length
  std::int32_t bias;            // optional (< 0: none) per-column bias
  std::int32_t scale;           // optional (< 0: none) scale cell
};

// Op 13, item = output element (r, c of cols) (slots: MatmulSlots): the inner-order sum over
// t < inner of A(r, t) times B(t, c), times the optional scale cell, plus the optional bias at
// bias + c, at out + i. Multiply and add stay separate.
inline void matmul_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MatmulSlots>(p);
  const auto [r, c] = split(i, rec.cols);
  const int64_t ar = int64_t{rec.lhs} + r * rec.lhs_row_step, bc = int64_t{rec.rhs} + c * rec.rhs_col_step;
  const int64_t as = rec.lhs_inner_step, bs = rec.rhs_inner_step, inner = rec.inner;
  float acc = 0.0f;
  for (int64_t t = 0; t < inner; ++t) acc = flush(acc + flush(flush(a[ar + t * as]) * flush(a[bc + t * bs])));
  if (rec.scale >= 0) acc = flush(acc * flush(a[rec.scale]));
  if (rec.bias >= 0) acc = flush(acc + flush(a[int64_t{rec.bias} + c]));
  a[int64_t{rec.out} + i] = acc;
}

// The slots of an op 14 record, p0 first.
struct RowSoftmaxSlots {
  std::int32_t x;         // the rows (row i at x + i·width)
  std::int32_t unused;    // not read
  std::int32_t width;     // the row length
  std::int32_t log_out;   // optional (< 0: none) log-probabilities (row i at log_out + i·width)
  std::int32_t prob_out;  // optional (< 0: none) probabilities (row i at prob_out + i·width)
};

// Op 14, item = row i of length width (slots: RowSoftmaxSlots): log-probabilities and
// probabilities (their exponentials), each when its slot is >= 0. A row with no value above
// -inf is uniform; a NaN or +inf otherwise makes the row NaN.
inline void row_softmax_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<RowSoftmaxSlots>(p);
  using checks::numerics::portable_expf;
  using checks::numerics::portable_logf;
  const int64_t L = rec.width;
  if (L <= 0) return;
  const int64_t row = i * L;
  const int64_t in = row + rec.x;
  float m = flush(a[in]);
  for (int64_t k = 1; k < L; ++k) {
    const float x = flush(a[in + k]);
    if (x > m) m = x;
  }
  if (m == -INFINITY) {
    const float n = static_cast<float>(L);
    const float lp = flush(0.0f - flush(portable_logf(n))), pr = flush(1.0f / n);
    for (int64_t k = 0; k < L; ++k) {
      if (rec.log_out >= 0) a[row + rec.log_out + k] = lp;
      if (rec.prob_out >= 0) a[row + rec.prob_out + k] = pr;
    }
    return;
  }
  float s = 0.0f;
  for (int64_t k = 0; k < L; ++k) s = flush(s + flush(portable_expf(flush(flush(a[in + k]) - m))));
  const float lse = flush(m + flush(portable_logf(s)));
  for (int64_t k = 0; k < L; ++k) {
    const float lp = flush(flush(a[in + k]) - lse);
    if (rec.log_out >= 0) a[row + rec.log_out + k] = lp;
    if (rec.prob_out >= 0) a[row + rec.prob_out + k] = flush(portable_expf(lp));
  }
}

}  // namespace deruzo::x_prep::prims::class_stats
