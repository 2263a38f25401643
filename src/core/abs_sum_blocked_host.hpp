#pragma once
// The sum of magnitudes of a float32 buffer in one fixed order, for fixed-point scales.
#include <cstdint>

namespace deruzo::core {

// data: `count` float32 values. Blocks of 256 values are summed in index order from +0,
// each |v| widened exactly to binary64; the block sums are then added pairwise level by
// level (an unpaired last entry carried up). Every addition is software binary64, so the
// bits are the same on every host and under every control word. count < 1 gives 0.0;
// a NaN gives a NaN and an infinity +inf.
double host_abs_sum_blocked(const float* data, std::int64_t count);

}  // namespace deruzo::core
