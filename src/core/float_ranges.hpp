#pragma once
// Whether caller buffers share memory: a call that writes several caller buffers can take
// shortcuts (leave unchanged values unwritten) only when no two of them overlap.
#include <cstdint>
#include <span>

namespace deruzo::core {

// n float32 values from p.
struct FloatRange {
  const float* p;
  std::int64_t n;
};

// True when no byte lies in two of the ranges (empty ranges overlap nothing).
inline bool float_ranges_disjoint(std::span<const FloatRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(ranges[i].p);
    const auto a1 = a0 + static_cast<std::uintptr_t>(ranges[i].n > 0 ? ranges[i].n : 0) * sizeof(float);
    for (std::size_t j = i + 1; j < ranges.size(); ++j) {
      const auto b0 = reinterpret_cast<std::uintptr_t>(ranges[j].p);
      const auto b1 = b0 + static_cast<std::uintptr_t>(ranges[j].n > 0 ? ranges[j].n : 0) * sizeof(float);
      if (a0 < b1 && b0 < a1) return false;
    }
  }
  return true;
}

}  // namespace deruzo::core
