#pragma once
// Finishing arithmetic of the linear-model fits.
#include <cstdint>
#include <span>

namespace deruzo::glm::impl {

// The exact sum of finite float64 values rounded once to nearest, ties to even, whatever
// their order (non-overlapping partials, then a top-down sum with a half-even correction).
// An empty list and any zero result give +0.0. A partial that overflows leaves opposite
// infinities behind and the result is NaN; callers that need more rescue it themselves.
double _exact_sum(std::span<const double> values);

// y_mean minus the exactly rounded sum of the float64 products coef[j] * x_mean[j] (cols
// float32 values each). A NaN product gives NaN; infinite products of one sign give that
// infinity; refuses (deruzo::Refusal) infinities of both signs ("-inf + inf in fsum") and a
// sum that overflows ("intermediate overflow in fsum"). cols = 0 gives y_mean.
double lm_intercept(const float* coef, const float* x_mean, std::int64_t cols, double y_mean);

}  // namespace deruzo::glm::impl
