#pragma once
// The clustering family's random generator: a SplitMix64 state carried by value.
#include <cstdint>

#include "core/splitmix64.hpp"

namespace deruzo::x_cluster::bodies {

struct SplitMix64 {
  std::uint64_t state;

  std::uint64_t next() { return core::splitmix64_next(state); }
  // Top 53 bits of a draw, times 2^-53: [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  // A draw modulo m (m >= 1), unsigned.
  std::uint64_t index_below(std::uint64_t m) { return next() % m; }
};

}  // namespace deruzo::x_cluster::bodies
