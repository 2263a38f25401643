#pragma once
// Row helpers of an imputation round driven from Python: gather of listed rows and
// columns, and the change norm between two rounds.
#include <cstdint>

namespace deruzo::x_prep::user_host {

// For r < m: out[r·k + c] = X[rows[r]·d + cols[c]] (c < k), and target[r] = X[rows[r]·d + j]
// when j >= 0; raw 32-bit copies. Indices are the caller's to keep inside X.
void ii_gather(const float* x, std::int64_t d, const std::int32_t* rows, std::int64_t m, const std::int32_t* cols,
               std::int64_t k, std::int64_t j, float* out, float* target);

// The largest row sum of |new - old| over n × d float32 matrices, in float64 (each term
// widened before the subtraction); bit 0 of `compensated` sums each row by Neumaier's
// method. A NaN first row gives NaN; later NaN rows are ignored. 0.0 when n or d <= 0.
double ii_conv(const float* now, const float* old, std::int64_t n, std::int64_t d, std::int64_t compensated);

}  // namespace deruzo::x_prep::user_host
