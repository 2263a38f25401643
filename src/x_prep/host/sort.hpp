#pragma once
// Sorted column copies: column i of a row-major matrix, sorted ascending with NaN last,
// into a column-major block.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::host::sort {

// The slots of an op 0 record, p0 first.
struct SortColsSlots {
  std::int32_t x;          // the row-major matrix
  std::int32_t rows;       // its rows
  std::int32_t stride;     // its row stride
  std::int32_t out;        // the column-major block out
  std::int32_t canonical;  // non-zero: -0 as +0 and every NaN as 0x7FC00000
};

// Op 0, item = column i (slots: SortColsSlots): the `rows` values at x + i + r·stride, read
// flushed (and, when canonical != 0, -0 as +0 and every NaN as 0x7FC00000), written in
// ascending order of their order key (sign clear: bits | 0x80000000; sign set: ~bits; NaN:
// 0xFFFFFFFF) at out + i·rows ... The
// NaN slots take the bits of the first NaN read; a column with NaNs of several patterns is
// ordered on (key, bits) so each keeps its own. Input and output blocks must not overlap.
void sort_cols_host_unit(std::int64_t i, float* arena, const std::int32_t* p);

}  // namespace deruzo::x_prep::host::sort
