#pragma once
// MurmurHash3's 32-bit finaliser: the one avalanche step of the keyed hashes.
#include <cstdint>

namespace deruzo::core {

inline std::uint32_t fmix32(std::uint32_t z) {
  z ^= z >> 16;
  z *= 0x85EBCA6Bu;
  z ^= z >> 13;
  z *= 0xC2B2AE35u;
  z ^= z >> 16;
  return z;
}

}  // namespace deruzo::core
