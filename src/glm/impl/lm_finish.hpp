#pragma once
// Finishing arithmetic of the linear-model fits.
#include <span>

namespace deruzo::glm::impl {

// The exact sum of finite float64 values rounded once to nearest, ties to even, whatever
// their order (non-overlapping partials, then a top-down sum with a half-even correction).
// An empty list and any zero result give +0.0. A partial that overflows leaves opposite
// infinities behind and the result is NaN; callers that need more rescue it themselves.
double _exact_sum(std::span<const double> values);

}  // namespace deruzo::glm::impl
