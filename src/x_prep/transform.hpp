#pragma once
// Quantile transform and its inverse, standard-scaler parameters, row normalisation,
// polynomial terms and the robust scaler's unit-variance factor. Every value read and
// every intermediate is flushed (subnormal -> zero of its sign) on the bits; sums run in
// one chain in element order, so results do not depend on the worker count.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::transform {

// Inverse standard normal distribution function (Acklam's rational form, float32, no
// refinement); NaN, p <= 0, p >= 1 and subnormal p give NaN.
// Accuracy (measured against long double on 10^8 sampled p, rounded up): 7.4 ulp on the
// tails, p < 0.02425 and p > 0.97575; 3480 ulp (2.1e-4 relative) on the central
// [0.02425, 0.97575], where the float32 numerator cancels near its ends.
float norm_ppf(float p);

// The slots of an op 43 or 74 record, p0 first.
struct QtSlots {
  std::int32_t x;            // the row-major matrix
  std::int32_t unused;       // not read
  std::int32_t cols;         // its columns
  std::int32_t quantiles;    // column c's quantiles at quantiles + c·n_quantiles
  std::int32_t n_quantiles;  // quantiles per column
  std::int32_t levels;       // the quantile levels
  std::int32_t normal;       // 1: the normal output, else the uniform one
  std::int32_t out;          // output (out + i)
};

// Op 43, item = element i of the row-major matrix (slots: QtSlots): through its column's
// quantiles against the levels, to the uniform output or (normal = 1) the normal one
// clipped to ±5.1993375, at out + i. NaN is copied.
void qt_apply_unit(std::int64_t i, float* arena, const std::int32_t* p);
void qt_apply_range(std::int64_t begin, std::int64_t end, float* arena, const std::int32_t* p);

// Op 74, the inverse of op 43 (same slots, QtSlots): back onto the column's quantiles.
void qt_inverse_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 46 record, p0 first.
struct StdParamsSlots {
  std::int32_t stats;   // statistics table
  std::int32_t cols;    // its row length
  std::int32_t means;   // means out
  std::int32_t scales;  // scales out
};

// Op 46, item = column c of the statistics table (slots: StdParamsSlots; row 1 means, row 2
// variances): mean at means + c, sqrt(variance) at scales + c, 1.0 when below 1.1920929e-6.
void std_params_unit(std::int64_t c, float* arena, const std::int32_t* p);

// The slots of an op 47 record, p0 first.
struct NormalizeSlots {
  std::int32_t x;       // the rows
  std::int32_t unused;  // not read
  std::int32_t cols;    // cells per row
  std::int32_t norm;    // 0: l1, 1: l2, other: max
  std::int32_t out;     // output rows (may equal x)
};

// Op 47, item = row r of `cols` cells (slots: NormalizeSlots): divided by its l1 (norm = 0),
// l2 (1) or max norm (other), a zero norm dividing by 1.0, at out + r·cols (may equal the
// input).
void normalize_unit(std::int64_t r, float* arena, const std::int32_t* p);

// The slots of an op 48 record, p0 first.
struct PolySlots {
  std::int32_t x;         // the rows
  std::int32_t unused;    // not read
  std::int32_t stride;    // their row stride
  std::int32_t features;  // feature indices of every term (float32 whole numbers)
  std::int32_t offsets;   // term t's features between offsets + t and offsets + t + 1
  std::int32_t terms;     // terms per row
  std::int32_t out;       // output (out + i)
};

// Op 48, item = (row r, term t) with `terms` terms per row (slots: PolySlots): the product
// from 1.0 of the row's features listed at `features` between the term offsets
// offsets + t and offsets + t + 1 (float32 whole numbers), at out + i.
void poly_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 73 record, p0 first.
struct RobustUvSlots {
  std::int32_t scales;  // the scales, divided in place
  std::int32_t levels;  // the quantile levels (lower at levels, upper at levels + 2)
};

// Op 73, item = scale i (slots: RobustUvSlots): divided by
// norm_ppf(level at levels + 2) - norm_ppf(level at levels).
void robust_uv_unit(std::int64_t i, float* arena, const std::int32_t* p);

}  // namespace deruzo::x_prep::transform
