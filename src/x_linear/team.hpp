#pragma once
// The handle that team functions of the linear-model fits receive first, by value.
// The fit call builds one team of one member (the calling thread); the header slots and
// the float area are one scratch list owned by that call, never by the handle.
#include <cstdint>

namespace deruzo::x_linear {

struct Team {
  std::int64_t member_index;    // 0 .. member_count - 1
  std::int64_t member_count;    // members running the same team function
  std::int32_t* scratch_header;  // 16 int32 slots shared by the members
  float* float_area;             // directly behind the header
  std::int64_t rows;             // n of the fit
  float* float_area_end;         // first element past the float area
};

}  // namespace deruzo::x_linear
