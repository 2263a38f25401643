#pragma once
// 64-bit FNV-1a, the one byte hash of the system (trace digests, token lookups).
#include <cstddef>
#include <cstdint>

namespace deruzo::core {

inline constexpr std::uint64_t kFnv1aBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ull;

// Continues hash `h` over bytes[0, n), in order.
inline std::uint64_t fnv1a64(const std::uint8_t* bytes, std::size_t n, std::uint64_t h = kFnv1aBasis) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= kFnv1aPrime;
  }
  return h;
}

}  // namespace deruzo::core

namespace deruzo::core {

// 32-bit FNV-1a step over one 32-bit word, its four bytes least significant first; the
// initial state is each caller's own.
inline std::uint32_t fnv1a32_word(std::uint32_t h, std::uint32_t word) {
  for (int b = 0; b < 4; ++b) {
    h ^= (word >> (8 * b)) & 0xFFu;
    h *= 0x01000193u;
  }
  return h;
}

}  // namespace deruzo::core
