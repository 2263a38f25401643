#pragma once
// Whole-matrix scans that a forest fit runs before binning.
#include <cstdint>

namespace deruzo::ensemble {

// True when any of the `count` float32 values at `data` is a NaN (either sign, any
// payload); infinities are not. Blocks of 2^22 values, one parallel task per block when
// there is more than one; count <= 0 gives false.
bool has_nan_f32_threaded(const float* data, std::int64_t count);

}  // namespace deruzo::ensemble
