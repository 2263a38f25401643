#pragma once
// Value rules that the preprocessing interpreter's op units and the naive-Bayes and
// discriminant units they run share: a float read as an integer code, and a work item
// split by a width.
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/flush.hpp"

namespace deruzo::core {

// x truncated toward zero to int64; NaN, the infinities and |x| >= 2^63 give INT64_MIN,
// so they fail every test for a valid non-negative code or index.
inline std::int64_t code_of(float x) {
  if (!(std::fabs(x) < 9223372036854775808.0f)) return INT64_MIN;
  return static_cast<std::int64_t>(x);
}
// code of the flushed value.
inline std::int64_t fcode(float x) { return code_of(flush(x)); }

// Floor quotient and remainder of item i by width w; a width of 0 gives (0, 0).
inline std::pair<std::int64_t, std::int64_t> split(std::int64_t i, std::int64_t w) {
  if (w == 0) return {0, 0};
  std::int64_t q = i / w;
  std::int64_t r = i - q * w;
  if (r != 0 && ((r < 0) != (w < 0))) {
    --q;
    r += w;
  }
  return {q, r};
}

}  // namespace deruzo::core
