#pragma once
// Counts of float32 values that caller buffers could hold. Whether buffers share memory is
// the placement rule's question (core/placement.hpp).
#include <cstdint>
#include <initializer_list>

namespace deruzo::core {

// True when the factors are non-negative and their product is a count of float32 values a
// buffer could hold (at most 2^57, so that a few such counts added stay far from overflow).
inline bool float_count_fits(std::initializer_list<std::int64_t> factors) {
  std::int64_t n = 1;
  for (const std::int64_t f : factors)
    if (f < 0 || __builtin_mul_overflow(n, f, &n) || n > (std::int64_t{1} << 57)) return false;
  return true;
}

}  // namespace deruzo::core
