#pragma once
// Univariate test scores of the interpreter and the p-value routines behind them. Every
// step is one float32 operation rounded to nearest with its result flushed on the bits; the
// only fused multiply-adds are those inside the portable logarithm and exponential, so the
// bits are the same on every host and for every worker count.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::stats {

using std::int32_t;
using std::int64_t;

// ln Gamma(x) by an upward shift to 8 and Stirling's series. +-0 and subnormals give +inf;
// negative arguments (-inf included) give NaN at once, without the shift loop; +inf and
// NaN give NaN. Kept apart from x_decomp's cells::log_gamma, which shifts only to 6: from 8
// on the two give the same bits, below it they differ (the interpreter's scores hold these).
// Accuracy (measured against long double on 10^8 sampled x, rounded up): 76 ulp on
// (0, 0.5], 83 x 2^-24 absolute on [0.5, 3] (around the zeros at 1 and 2), 73 ulp on
// [3, 8] (the shifted sum cancels), 3.65 ulp on [8, 1e36].
float lgammaf(float x);

// The regularised upper incomplete gamma function Q(a, x) for a > 0 and x > 0 (the
// chi-squared test's p-value): its series below x = a + 1, else its continued fraction by
// the modified Lentz method, at most 300 rounds each, on lgammaf and the portable exp and log.
// Accuracy (measured against long double on 10^7 sampled (a, x), a = (k - 1) / 2 for whole
// k up to 1001, rounded up): below x = a + 1 (1 minus the series) 4200 x 2^-24 absolute;
// above it 117 ulp for a <= 10 and 9400 ulp up to a = 500 (the prefactor's exponent, near
// a ln x, carries float32 rounding), results above 2^-100.
float gamma_q(float a, float x);

// The continued fraction of the regularised incomplete beta function I_x(a, b) by the
// modified Lentz method, at most 300 rounds (the last value when it has not converged).
// Meant for a, b > 0 and 0 < x < 1.
// Accuracy (measured against long double on 10^7 sampled (a, b, x) with a, b in [0.5, 1e4]
// and x below (a + 1) / (a + b + 2), where the incomplete beta function uses it, rounded up):
// 23.3 ulp for max(a, b) <= 10, 141 ulp up to 100, 9300 ulp up to 1e4 (more rounds).
float _betacf(float a, float b, float x);

// P(X > F) for X ~ F(d1, d2), as I_z(d2/2, d1/2) with z = d2 / (d2 + d1·F). F <= 0 gives 1,
// F = +inf gives +0, a NaN F gives NaN; z outside (0, 1) gives +0 or 1. The arguments are
// flushed and widened exactly; the steps of lgammaf and _betacf (same constants, FPMIN, EPS
// and round cap) then run in binary64 on the portable exp64 and log64, and the result is
// rounded once to float32 and flushed: within a few float32 ulps for every d2, bit-identical
// on every host and under any flush mode.
// Accuracy (measured against long double on 10^7 sampled whole d1 <= 1000, d2 <= 10^6 and
// F over the whole range of z, rounded up): 4.6 ulp for normal results.
float f_sf(float d1, float d2, float F);

// The slots of an op 63 record, p0 first.
struct FClassifSlots {
  std::int32_t x;           // the matrix
  std::int32_t rows;        // its rows
  std::int32_t stride;      // its row stride
  std::int32_t labels;      // class labels
  std::int32_t classes;     // k
  std::int32_t counts;      // class counts
  std::int32_t means;       // class means (means + i + g·stride)
  std::int32_t f_out;       // F out
  std::int32_t pvalue_out;  // p-values out
};

// Op 63, item = column i of the matrix (slots: FClassifSlots): one-way ANOVA against the
// labels with k classes, the class counts and the class means at means + i + g·stride
// (op 16's layout). F at f_out + i, p-value at pvalue_out + i. A row whose label is not a
// class in [0, k) (NaN included) makes the within-class sum NaN; it reads no class mean.
void f_classif_unit(int64_t i, float* arena, const int32_t* p);
// Columns [begin, end) in order, as the unit gives them, with one pass over the rows per
// group of 64 columns.
void f_classif_range(int64_t begin, int64_t end, float* arena, const int32_t* p);
// The columns of one op 63 item for a record of `cols` columns: 1, or 64 (one pass) for calls
// of 2^20 cells or more. The bits do not depend on it.
int64_t f_classif_width(int64_t cols, const int32_t* p);

// The slots of an op 64 record, p0 first.
struct FRegressionSlots {
  std::int32_t x;           // the matrix
  std::int32_t rows;        // its rows
  std::int32_t stride;      // its row stride
  std::int32_t target;      // the target
  std::int32_t centre;      // non-zero: centred
  std::int32_t f_out;       // F out
  std::int32_t pvalue_out;  // p-values out
  std::int32_t r_out;       // correlations out (negative: none)
  std::int32_t finite;      // non-zero: finite defaults
};

// Op 64, item = column i (slots: FRegressionSlots): F test of the linear regression of the
// target on the column, centred when centre != 0. F at f_out + i, p-value at
// pvalue_out + i, the correlation at r_out + i when r_out >= 0; finite != 0 asks for finite
// defaults (F 0, p 1, correlation 0) instead of NaN.
void f_regression_unit(int64_t i, float* arena, const int32_t* p);
// Columns [b, b + w), 1 <= w <= col_lanes::kCols, as the unit gives them, in one pass over
// the rows (two with centring) with one vector lane per column.
void f_regression_cols(int64_t b, int64_t w, float* arena, const int32_t* p);

// The slots of an op 65 record, p0 first.
struct Chi2Slots {
  std::int32_t observed;    // the observed table
  std::int32_t classes;     // its rows k
  std::int32_t stride;      // its row stride
  std::int32_t counts;      // class counts
  std::int32_t rows;        // N
  std::int32_t stat_out;    // statistics out
  std::int32_t pvalue_out;  // p-values out
};

// Op 65, item = column i of the k-row observed table (slots: Chi2Slots): chi-squared
// statistic against the class counts over N rows, at stat_out + i, and its p-value
// Q((k - 1)/2, chi/2) at pvalue_out + i. A grand total that is not positive gives NaN in both.
void chi2_unit(int64_t i, float* arena, const int32_t* p);

}  // namespace deruzo::x_prep::stats
