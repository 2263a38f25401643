#pragma once
// float64 -> float32 conversion of caller buffers.
#include <cstdint>

namespace deruzo::bindings::host_helpers {

// dst[i] = src[i] rounded once to float32 under the calling thread's rounding mode, for
// i < n: values beyond the float32 range give infinities, a NaN stays a NaN. No checks.
void cast_f64_to_f32(const double* src, float* dst, std::int64_t n);

}  // namespace deruzo::bindings::host_helpers
