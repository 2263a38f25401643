#pragma once
// The centred moving-average filter of the Holt-Winters start values.
#include <cstdint>
#include <vector>

namespace deruzo::holtwinters::impl::internal {

// 2 * floor(frequency / 2) + 1 weights, each float32(1.0 / frequency); for an even frequency
// the first and the last are halved. frequency >= 2 (callers check).
std::vector<float> hw_filter_weights(std::int64_t frequency);

}  // namespace deruzo::holtwinters::impl::internal
