#pragma once
// The numbered elementwise operations of the decomposition layer (codes 0 .. 41) and the
// range kernel that applies one of them with broadcasting of the second and third operands.
#include <immintrin.h>

#include <cstdint>

namespace deruzo::x_decomp::cells {

// The table row of op for one cell: x, y, z, s and the result flushed, the marked
// intermediates flushed. Unknown codes (29, 32, negative, above 41) give +0. Pure.
float ew_cell(std::int64_t op, float x, float y, float z, float s);

// Float32 digamma by upward recurrence to 6 and the asymptotic series; +0 for x <= 0 and NaN.
// Not x_prep's digammaf, which sums in another order (see there).
// Accuracy (measured against long double on 10^8 sampled x, rounded up): 12.4 ulp on
// (0, 1], 9.5 x 2^-24 absolute on [1, 2] (around the zero at 1.4616), 11.2 ulp on [2, 6],
// 2.46 ulp from 6 on.
float digamma(float x);
// digamma of eight lanes: the same bits as digamma per lane, for every input.
// Accuracy: that of digamma.
__m256 digamma8(__m256 x);
// ln Γ(x) for x > 0 by the same recurrence and Stirling's series; +0 otherwise. Not x_prep's
// lgammaf, which shifts to 8: below 8 their bits differ.
// Accuracy (measured against long double on 10^8 sampled x, rounded up): 33.9 ulp on
// (0, 0.5], 39 x 2^-24 absolute on [0.5, 3] (around the zeros at 1 and 2), 32.7 ulp on
// [3, 6] (the shifted sum cancels), 3.65 ulp on [6, 1e36].
float log_gamma(float x);

}  // namespace deruzo::x_decomp::cells

namespace deruzo::x_decomp::host_ew {

inline constexpr std::int64_t kEwChunk = 32768;

// out[i] = ew_cell(op, a[i], b[index(i, b_mode)], c[index(i, c_mode)], s) for i in
// [start, end): mode 0 reads cell i, 1 column i mod width, 2 row i div width, any other
// cell 0. width >= 1. Each cell reads its operands before writing, so out may alias a, or
// b and c in mode 0.
void ew_range(std::int64_t op, const float* a, const float* b, std::int64_t b_mode, const float* c,
              std::int64_t c_mode, float* out, std::int64_t start, std::int64_t end, std::int64_t width, float s);

}  // namespace deruzo::x_decomp::host_ew
