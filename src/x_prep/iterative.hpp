#pragma once
// The iterative imputer's own element units: copy to the previous round, and the missing
// indicator and gather of listed features. unit(i, arena, p): p points at the record's p0.
#include <cmath>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::iterative {

// Op 58, item = element i: arena[p1 + i] = flush(arena[p0 + i]) while the stop value at
// p2 (flushed; NaN counts as set) is clear.
inline void ii_copy_unit(int64_t i, float* a, const int32_t* p) {
  if (flush(a[p[2]]) != 0.0f || std::isnan(a[p[2]])) return;
  a[int64_t{p[1]} + i] = flush(a[int64_t{p[0]} + i]);
}

// The element of row i div p4 and listed feature i mod p4 (width 0: row 0, feature 0);
// features listed as float32 numbers at p3, matrix at p0 with row stride p2.
inline float listed_value(int64_t i, const float* a, const int32_t* p) {
  const auto [r, c] = split(i, p[4]);
  const int64_t f = fcode(a[int64_t{p[3]} + c]);
  return a[int64_t{p[0]} + r * p[2] + f];
}

// Op 60: 1.0 at p5 + i when the listed value is NaN, else 0.0. Unguarded.
inline void ii_indicator_unit(int64_t i, float* a, const int32_t* p) {
  a[int64_t{p[5]} + i] = std::isnan(listed_value(i, a, p)) ? 1.0f : 0.0f;
}

// Op 61: the listed value's bits at p5 + i. Unguarded, not flushed.
inline void ii_take_unit(int64_t i, float* a, const int32_t* p) {
  const auto [r, c] = split(i, p[4]);
  const int64_t f = fcode(a[int64_t{p[3]} + c]);
  copy_bits(a, int64_t{p[5]} + i, int64_t{p[0]} + r * p[2] + f);
}

}  // namespace deruzo::x_prep::iterative
