#pragma once
// Seeded draws shared by Kernel SHAP and Permutation SHAP: both sides of a front-end round
// trip rebuild coalitions and permutations from (seed, global row), so no draw depends on
// how the rows are split into calls.
#include <cstdint>

#include "checks/soft_f64.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::xtrees::agnostic {

inline constexpr std::uint64_t kGamma = core::kSplitMix64Gamma;

// The hash of explained row first_row + r: mix(mix(seed + gamma) + 1 + global_row * gamma).
// The global row is formed modulo 2^64, like the rest of the hash, so a first row near the
// top of int64 wraps instead of overflowing.
inline std::uint64_t row_hash(std::int64_t seed, std::int64_t first_row, std::int64_t r) {
  const std::uint64_t base = core::splitmix64_mix(static_cast<std::uint64_t>(seed) + kGamma) + 1;
  const std::uint64_t global_row = static_cast<std::uint64_t>(first_row) + static_cast<std::uint64_t>(r);
  return core::splitmix64_mix(global_row * kGamma + base);
}

// (mix(state) >> 11) * 2^-53 as a binary64 bit pattern in [0, 1).
inline std::uint64_t uniform_bits(std::uint64_t state) {
  constexpr std::uint64_t kTwoPowMinus53 = 0x3CA0000000000000ull;
  return checks::soft_f64::sf64_mul(checks::soft_f64::sf64_from_int(static_cast<std::int64_t>(core::splitmix64_mix(state) >> 11)),
                                    kTwoPowMinus53);
}

// trunc(uniform(state) * n) for 1 <= n < 2^53: an index in [0, n).
std::int64_t draw_below(std::uint64_t state, std::int64_t n);

// The feature order of Permutation SHAP unit `unit` (row unit / P of the call, permutation
// unit % P): perm[i] is the feature at position i, inverse[f] the position of feature f.
// Both hold M entries.
void pshap_perm_unit(std::int64_t unit, std::int64_t M, std::int64_t P, std::int64_t seed, std::int64_t first_row,
                     std::int32_t* perm, std::int32_t* inverse);

}  // namespace deruzo::xtrees::agnostic
