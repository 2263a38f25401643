#pragma once
// Helpers of the isolation-forest estimator around the fit.
#include <span>

namespace deruzo::isolation_forest {

// The q-th percentile (q in percent) with linear interpolation, in float64: a Shell-sorted
// copy (gaps n/2, n/4, ..., 1), pos = q/100 · (n - 1), fma(pos - lo, a[hi] - a[lo], a[lo]).
// An empty list gives 0.0.
double percentile_linear_host(std::span<const float> values, double q);

}  // namespace deruzo::isolation_forest
