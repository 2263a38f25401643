#pragma once
// Exact sums of float32 values: every finite value is added without rounding into a
// fixed-point integer of 32-bit limbs (unit 2^-149), so the total does not depend on the
// order of the additions; one rounding to float64 at the end.
#include <cstdint>

namespace deruzo::xtrees::exact_sum {

inline constexpr int kF32Limbs = 16;

// Adds the finite float32 `x` to `limbs` (unit 2^-149); zeros add nothing. The limbs stay
// unnormalised (any signed value); fewer than 2^30 additions cannot overflow them.
void exact_add_f32(std::int64_t* limbs, float x);

// values: n float32; out: float64[1], or [n + 1] when normalising; flags: int32[7].
// out[0] = the exactly rounded sum of the finite values; flags 0, 1, 2: a NaN, +inf, -inf
// was seen; 3, 4: a negative, a positive finite non-zero value was seen; 5, 6: 0. When
// normalising and every value is finite and non-negative with one positive:
// out[1 + i] = values[i] / out[0].
void exact_sum_host(const float* values, std::int64_t n, double* out, std::int32_t* flags, bool normalise);

}  // namespace deruzo::xtrees::exact_sum
