#pragma once
// Power-of-two scales that turn a sum of float values into an exact integer sum.
#include <cstdint>

namespace deruzo::checks::fixed_point {

// The fixed-point scale for summing `k` values whose absolute values add up to
// `sum_of_magnitudes`: the largest power of two s (positive, zero or negative exponent)
// with sum_of_magnitudes * s <= L, where L = 2^30 - 1 - k for 1 <= k <= 805306368
// (3 * 2^28) and L = 268435455 (2^28 - 1) for every other k.
// - sum_of_magnitudes == 0 (either sign) or NaN gives 1.0.
// - A sum <= L is searched by doubling from 1 (so the result is >= 1); a larger sum by
//   halving from 1 (the result is < 1); +inf halves until the scale is 0 and returns 0.
// - Every product compared is a power-of-two scaling, exact while it stays normal, so
//   the result has the same bits on every machine and under every control word.
// Refuses a negative sum (-inf included) with "sum_of_magnitudes is a sum of absolute
// values and cannot be negative; got " followed by the value's shortest decimal form.
double choose_scale(double sum_of_magnitudes, std::int64_t k);

}  // namespace deruzo::checks::fixed_point
