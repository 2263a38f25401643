/*
 * Turns hashed states into bounded indices and uses them for a seeded Fisher-Yates shuffle and its
 * inverse, with no state kept between calls.
 */
#include "xtrees/agnostic.hpp"

#include <bit>
#include <utility>

namespace deruzo::xtrees::agnostic {

std::int64_t draw_below(std::uint64_t state, std::int64_t n) {
  const std::uint64_t y = checks::soft_f64::sf64_mul(uniform_bits(state), checks::soft_f64::sf64_from_int(n));
  // y is finite and in [0, n): the hardware truncation is exact and mode-independent.
  return static_cast<std::int64_t>(std::bit_cast<double>(y));
}

void pshap_perm_unit(std::int64_t unit, std::int64_t M, std::int64_t P, std::int64_t seed, std::int64_t first_row,
                     std::int32_t* perm, std::int32_t* inverse) {
  const std::int64_t r = unit / P, k = unit - r * P;
  for (std::int64_t i = 0; i < M; ++i) perm[i] = static_cast<std::int32_t>(i);
  if (M >= 2) {
    const std::uint64_t h = row_hash(seed, first_row, r);
    for (std::int64_t n = M; n >= 2; --n) {
      // Permutation k draws at offsets M * k + 2 to M * k + M, so the permutations of one row
      // never share an offset: with M = 3, k = 0 uses 3 and 2, and k = 1 uses 6 and 5.
      const std::uint64_t s = h + (static_cast<std::uint64_t>(M) * static_cast<std::uint64_t>(k) +
                                   static_cast<std::uint64_t>(n)) * kGamma;
      std::swap(perm[n - 1], perm[draw_below(s, n)]);
    }
  }
  for (std::int64_t i = 0; i < M; ++i) inverse[perm[i]] = static_cast<std::int32_t>(i);
}

}  // namespace deruzo::xtrees::agnostic
