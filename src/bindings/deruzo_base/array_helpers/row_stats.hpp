#pragma once
// Class weights and priors from class counts.
#include <cstdint>

namespace deruzo::bindings::array_helpers {

// counts: k int64, out: k float64, k >= 1. mode 0 (balanced): out[i] = n_rows / (counts[i]
// * k) with the product in 64-bit integers (wrapping), 0.0 for a zero count; returns the
// number of zero counts. mode 1 (prior): out[i] = counts[i] / n_rows; returns 0.
std::int64_t class_ratio_f64(const std::int64_t* counts, std::int64_t k, std::int64_t n_rows, int mode, double* out);

}  // namespace deruzo::bindings::array_helpers
