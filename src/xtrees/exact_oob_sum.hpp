#pragma once
// The exact float64 accumulator (72 limbs of 32 bits, unit 2^-1074) and the single
// rounding of an exact accumulator to the nearest float64, ties to even.
#include <cstdint>

namespace deruzo::xtrees::exact_oob_sum {

inline constexpr int kF64Limbs = 72;

// Adds the finite float64 `x` to a 72-limb accumulator; zeros add nothing.
void exact_add_f64(std::int64_t* limbs, double x);

// Normalises a 72-limb float64 accumulator in place and returns its value rounded to the
// nearest float64; on overflow a signed infinity with flags[1] = 1 (no other entry written).
double e64_round(std::int64_t* acc, std::int32_t* flags);

// The same rounding for an accumulator of `n_limbs` limbs of unit 2^-q; `flags` may be
// null when the sum cannot overflow.
double round_limbs(std::int64_t* limbs, int n_limbs, int q, std::int32_t* flags);

}  // namespace deruzo::xtrees::exact_oob_sum
