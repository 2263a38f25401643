#pragma once
// Short float32 element loops.
#include <cstdint>

#include "core/footprint.hpp"

namespace deruzo::bindings::hotpath_helpers {

// a = flush(float32(scale) * src[i]); out[i] = flush(a + float32(shift)) (op 0),
// flush(sqrt(a)) (op 1) or a (op 2). out may be src. src, out: n float32.
void scale_shift_ftz_f32(const float* src, std::int64_t n, double scale, double shift, int op, float* out);
// Its footprint: out[i] from src[i] alone.
struct ScaleShiftFootprint {
  core::ReadExtent src;
  core::WriteExtent out;
};
inline ScaleShiftFootprint scale_shift_footprint(std::int64_t n) { return {.src = core::lane_reads(n), .out = core::lane_writes(n)}; }

// Copies the non-NaN values of src[k * stride], k < n, to the front of out in order and
// returns how many were written; out beyond them is untouched.
std::int64_t compact_notnan_f32(const float* src, std::int64_t n, std::int64_t stride, float* out);

}  // namespace deruzo::bindings::hotpath_helpers
