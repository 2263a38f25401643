#pragma once
// Small float32 statistics accumulated in float64 in fixed orders.
#include <cstdint>

namespace deruzo::bindings::hotpath_helpers {

// Mean and population standard deviation of src[i * stride], i < n (n, stride >= 1):
// out[0] = sum / n (ascending sum), out[1] = sqrt(sum of fma-accumulated squared
// deviations / n). out: 2 float64.
void mean_std_f32(const float* src, std::int64_t n, std::int64_t stride, double* out);
// Both results are stored at the end, after every read of src.
inline constexpr bool mean_std_f32_reads_first = true;

// out[j] = float32(sum over i ascending of fma(w[i], src[i*d + j], acc)) in float64.
// w: m float32, src: m x d float32 row-major, out: d float32. m >= 0, d >= 1.
void dot_rows_f32(const float* w, const float* src, std::int64_t m, std::int64_t d, float* out);

}  // namespace deruzo::bindings::hotpath_helpers
