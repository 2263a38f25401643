#pragma once
// The first NaN or infinity of a float32 list, found by ranges in parallel for large lists:
// the lowest range holding one names the same index a single scan would.
#include <cstdint>
#include <span>

namespace deruzo::core {

// Index of the first value whose exponent bits are all ones, or -1.
std::int64_t first_nonfinite(std::span<const float> values);

}  // namespace deruzo::core
