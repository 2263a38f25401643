#pragma once
// The keyed permutation of 0..n-1 shared by the seeded orders: a six-round Feistel network
// over 2·h bits (halves of h bits), walked until the value falls below n.
#include <cstdint>

#include "core/fmix32.hpp"

namespace deruzo::core {

// Position i of the permutation under the round key (k_lo, k_hi); h of 32 or more leaves
// one half empty (shifts by h give 0). Every walk restarts the round key from k_lo.
inline std::uint32_t keyed_walk(std::int64_t i, std::uint32_t n, unsigned h, std::uint32_t k_lo,
                                std::uint32_t k_hi) {
  h &= 63u;
  const std::uint32_t mask = static_cast<std::uint32_t>((std::uint64_t{1} << (h > 32 ? 32 : h)) - 1);
  auto shr = [h](std::uint32_t v) { return h >= 32 ? 0u : v >> h; };
  auto shl = [h](std::uint32_t v) { return h >= 32 ? 0u : v << h; };
  std::uint32_t x = static_cast<std::uint32_t>(i);
  do {
    std::uint32_t l = shr(x) & mask, r = x & mask, k = k_lo;
    for (int round = 0; round < 6; ++round) {
      const std::uint32_t f = fmix32((fmix32(k) ^ k_hi) + r) & mask;
      const std::uint32_t nl = r;
      r = l ^ f;
      l = nl;
      k += 0x9E3779B9u;
    }
    x = shl(l) | r;
  } while (x >= n);
  return x;
}

}  // namespace deruzo::core
