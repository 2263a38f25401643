#pragma once
// The SplitMix64 generator: every seeded draw of the system steps it the same way.
#include <cstdint>

namespace deruzo::core {

// Advances `state` by the golden-ratio increment and returns the mixed output.
inline std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace deruzo::core
