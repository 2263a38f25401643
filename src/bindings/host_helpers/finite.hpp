#pragma once
// Finiteness scans.
#include <cstdint>

namespace deruzo::bindings::host_helpers {

// true when none of src[0..n) has an all-ones exponent (NaN or +-inf); stops at the first.
bool all_finite_f32(const float* src, std::int64_t n);
bool all_finite_f64(const double* src, std::int64_t n);

}  // namespace deruzo::bindings::host_helpers
