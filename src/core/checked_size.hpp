#pragma once
// Overflow-checked element counts for the sizes callers pass in: every buffer length,
// loop bound and byte offset formed from them fits int64.
#include <cstdint>
#include <string>

#include "common/refusal.hpp"

namespace deruzo::core {

// a * b for element counts. Refused with "<prefix>: size product overflows int64" when
// either is negative or the count times `elem_bytes` does not fit int64: no buffer can be
// that large, and a count below that bound leaves room for the parallel split to step past
// its end without wrapping. The default covers every element type the entries copy.
inline std::int64_t checked_count(std::int64_t a, std::int64_t b, const char* prefix, std::int64_t elem_bytes = 8) {
  std::int64_t r = 0;
  std::int64_t bytes = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r) ||
      __builtin_mul_overflow(r, elem_bytes < 1 ? 1 : elem_bytes, &bytes)) {
    throw Refusal(std::string(prefix) + ": size product overflows int64");
  }
  return r;
}

// The same for a * b * c.
inline std::int64_t checked_count(std::int64_t a, std::int64_t b, std::int64_t c, const char* prefix,
                                  std::int64_t elem_bytes = 8) {
  if (c < 0) throw Refusal(std::string(prefix) + ": size product overflows int64");
  return checked_count(checked_count(a, b, prefix, 1), c, prefix, elem_bytes);
}

// a + b for element counts, refused with the same text when it does not fit int64.
inline std::int64_t checked_sum(std::int64_t a, std::int64_t b, const char* prefix) {
  std::int64_t s;
  if (__builtin_add_overflow(a, b, &s)) throw Refusal(std::string(prefix) + ": size product overflows int64");
  return s;
}

}  // namespace deruzo::core
