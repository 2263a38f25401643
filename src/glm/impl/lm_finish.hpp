#pragma once
// Finishing arithmetic of the linear-model fits.
#include <cstdint>
#include <span>

#include "core/exact_sum.hpp"

namespace deruzo::glm::impl {

// The shared exact sum (core::exact_sum::fsum) under the name the fits use.
inline double _exact_sum(std::span<const double> values) { return core::exact_sum::fsum(values); }

// y_mean minus the exactly rounded sum of the float64 products coef[j] * x_mean[j] (cols
// float32 values each). A NaN product gives NaN; infinite products of one sign give that
// infinity; refuses (deruzo::Refusal) infinities of both signs ("-inf + inf in fsum") and a
// sum that overflows ("intermediate overflow in fsum"). cols = 0 gives y_mean.
double lm_intercept(const float* coef, const float* x_mean, std::int64_t cols, double y_mean);

}  // namespace deruzo::glm::impl
