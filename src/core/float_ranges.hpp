#pragma once
// Whether caller buffers share memory: a call that writes several caller buffers can take
// shortcuts (leave unchanged values unwritten) only when no two of them overlap.
#include <cstdint>
#include <initializer_list>
#include <span>

namespace deruzo::core {

// True when the factors are non-negative and their product is a count of float32 values a
// buffer could hold (at most 2^57, so that a few such counts added stay far from overflow).
inline bool float_count_fits(std::initializer_list<std::int64_t> factors) {
  std::int64_t n = 1;
  for (const std::int64_t f : factors)
    if (f < 0 || __builtin_mul_overflow(n, f, &n) || n > (std::int64_t{1} << 57)) return false;
  return true;
}

// n float32 values from p.
struct FloatRange {
  const float* p;
  std::int64_t n;
};

// True when some byte lies in both ranges (an empty range overlaps nothing).
inline bool float_ranges_meet(FloatRange a, FloatRange b) {
  if (a.n <= 0 || b.n <= 0) return false;
  const auto a0 = reinterpret_cast<std::uintptr_t>(a.p);
  const auto b0 = reinterpret_cast<std::uintptr_t>(b.p);
  return a0 < b0 + static_cast<std::uintptr_t>(b.n) * sizeof(float) &&
         b0 < a0 + static_cast<std::uintptr_t>(a.n) * sizeof(float);
}

// True when some byte of `a` lies in one of `others`.
inline bool float_range_meets_any(FloatRange a, std::span<const FloatRange> others) {
  for (const FloatRange& b : others)
    if (float_ranges_meet(a, b)) return true;
  return false;
}

// True when no byte lies in two of the ranges (empty ranges overlap nothing).
inline bool float_ranges_disjoint(std::span<const FloatRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i)
    if (float_range_meets_any(ranges[i], ranges.subspan(i + 1))) return false;
  return true;
}

}  // namespace deruzo::core
