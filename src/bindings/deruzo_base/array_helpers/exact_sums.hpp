#pragma once
// float64 sums that do not depend on an order of additions: a compensated running sum and
// correctly rounded sums (glm::impl::_exact_sum) with special values and overflow handled.
#include <cstdint>
#include <span>
#include <utility>

#include "core/footprint.hpp"

namespace deruzo::bindings::array_helpers {

// Neumaier's compensated sum of src[0..n), n >= 1, strictly in index order; s + c when the
// compensation c is non-zero and finite, else s (NaN and infinities come through s).
double nsum_f64(const double* src, std::int64_t n);

// (conflict, value) of the first n values: with a NaN, (both infinities seen, the last
// NaN); else with +inf, (-inf also seen, +inf); else with -inf, (false, -inf); else
// (false, the correctly rounded sum), rescued by scaling by 2^-64 when finite terms
// overflow on the way (the result is then +-inf only when the true sum overflows).
std::pair<bool, double> _fsum_terms(std::span<const double> values, std::int64_t n);

// Correctly rounded sum of src[0..n), n >= 1. Returns 1 with *out untouched when +inf and
// -inf are both among the inputs; writes +-inf and returns 1 when finite inputs overflow;
// else writes the sum (a NaN when one was present) and returns 0.
int fsum_f64(const double* src, std::int64_t n, double* out);
// src is copied whole before *out is stored.
inline constexpr bool fsum_f64_reads_first = true;

// Per row of src (rows x cols float64, row-major): out[r] = exact sum / cols, where a row
// with a NaN gives its last NaN, else +-inf when it holds one infinity; a row holding both
// infinities is left unwritten and counted. No overflow rescue (an overflowing finite row
// gives NaN). Returns the number of rows left unwritten. rows, cols >= 1.
std::int64_t row_means_f64(const double* src, std::int64_t rows, std::int64_t cols, double* out);
// Its footprint: out[r] from row r of src alone.
struct RowMeansFootprint {
  core::ReadExtent src;
  core::WriteExtent out;
};
inline RowMeansFootprint row_means_footprint(std::int64_t rows, std::int64_t cols) {
  return {.src = core::row_reads(rows, cols), .out = core::row_writes(rows, 1)};
}

// Population standard deviation per row: out[r] = sqrt(fsum((x - means[r])^2) / cols),
// the squares unfused and summed by _fsum_terms. rows, cols >= 1.
void row_stds_f64(const double* src, std::int64_t rows, std::int64_t cols, const double* means, double* out);
// Its footprint: out[r] from row r of src and means[r] alone.
struct RowStdsFootprint {
  core::ReadExtent src, means;
  core::WriteExtent out;
};
inline RowStdsFootprint row_stds_footprint(std::int64_t rows, std::int64_t cols) {
  return {.src = core::row_reads(rows, cols), .means = core::row_reads(rows, 1), .out = core::row_writes(rows, 1)};
}

}  // namespace deruzo::bindings::array_helpers
