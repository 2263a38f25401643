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
