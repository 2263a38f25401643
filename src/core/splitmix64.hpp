#pragma once
// The SplitMix64 generator: every seeded draw of the system steps it the same way.
#include <cstdint>

namespace deruzo::core {

// The golden-ratio increment of the state.
inline constexpr std::uint64_t kSplitMix64Gamma = 0x9E3779B97F4A7C15ull;

// The output mix of a state that has already been advanced.
inline std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Advances `state` by the increment and returns the mixed output.
inline std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += kSplitMix64Gamma;
  return splitmix64_mix(state);
}

}  // namespace deruzo::core
