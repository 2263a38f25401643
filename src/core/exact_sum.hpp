#pragma once
// The exactly rounded float64 sum shared by the host finishing code of several modules.
#include <span>

namespace deruzo::core::exact_sum {

// The exact sum of the values rounded once to nearest, ties to even, whatever their order
// (non-overlapping partials, then a top-down sum with a half-even correction). An empty list
// and any zero result give +0.0. Nothing is treated specially: a partial that overflows
// leaves opposite infinities behind and the result is NaN (two terms of 1e308 give NaN).
double fsum(std::span<const double> values);

}  // namespace deruzo::core::exact_sum
