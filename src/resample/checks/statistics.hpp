#pragma once
// Box arithmetic of the Monte Carlo integrals.
#include <span>

namespace deruzo::resample::checks::statistics {

// vol = 1, then vol = flush(vol · flush(upper[d] - lower[d])) for every d of lower; an
// empty lower gives 1. upper holds at least lower.size() values.
float mc_box_volume(std::span<const float> lower, std::span<const float> upper);

}  // namespace deruzo::resample::checks::statistics
