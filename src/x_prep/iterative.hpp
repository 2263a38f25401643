#pragma once
// The iterative imputer's own element units: copy to the previous round, and the missing
// indicator and gather of listed features. unit(i, arena, p): p points at the record's p0.
#include <cmath>

#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::iterative {

// The slots of an op 58 record, p0 first.
struct IiCopySlots {
  std::int32_t in;    // element i at in + i
  std::int32_t out;   // element i at out + i
  std::int32_t stop;  // the stop cell
};

// Op 58, item = element i (slots: IiCopySlots): arena[out + i] = flush(arena[in + i]) while
// the stop value (flushed; NaN counts as set) is clear.
inline void ii_copy_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiCopySlots>(p);
  if (flush(a[rec.stop]) != 0.0f || std::isnan(a[rec.stop])) return;
  a[int64_t{rec.out} + i] = flush(a[int64_t{rec.in} + i]);
}

// The slots of an op 60 or 61 record, p0 first.
struct IiListedSlots {
  std::int32_t x;         // the matrix
  std::int32_t unused;    // not read
  std::int32_t stride;    // its row stride
  std::int32_t features;  // the listed features, float32 numbers
  std::int32_t width;     // how many are listed
  std::int32_t out;       // item i at out + i
};

// The element of row i div width and listed feature i mod width (width 0: row 0, feature
// 0) (slots: IiListedSlots).
inline float listed_value(int64_t i, const float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiListedSlots>(p);
  const auto [r, c] = split(i, rec.width);
  const int64_t f = fcode(a[int64_t{rec.features} + c]);
  return a[int64_t{rec.x} + r * rec.stride + f];
}

// Op 60 (slots: IiListedSlots): 1.0 at out + i when the listed value is NaN, else 0.0.
// Unguarded.
inline void ii_indicator_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiListedSlots>(p);
  a[int64_t{rec.out} + i] = std::isnan(listed_value(i, a, p)) ? 1.0f : 0.0f;
}

// Op 61 (slots: IiListedSlots): the listed value's bits at out + i. Unguarded, not flushed.
inline void ii_take_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiListedSlots>(p);
  const auto [r, c] = split(i, rec.width);
  const int64_t f = fcode(a[int64_t{rec.features} + c]);
  copy_bits(a, int64_t{rec.out} + i, int64_t{rec.x} + r * rec.stride + f);
}

}  // namespace deruzo::x_prep::iterative
