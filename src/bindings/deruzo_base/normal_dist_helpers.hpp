#pragma once
// Truncated normal draws by inversion, with the module's own float64 complementary error
// function and normal quantile (plain Horner forms, no fused operations).
#include <cstdint>

namespace deruzo::bindings::normal_dist_helpers {

// 1 - erf(x), the fdlibm method; its exponentials are checks::numerics::portable_exp64.
// NaN comes back unchanged; +inf gives 0, -inf gives 2.
// Accuracy (measured against long double on 10^8 sampled x, rounded up): 2.9 ulp for every
// finite x with a normal result (x below about 26.5).
double erfc64(double x);

// The standard normal quantile for 0 < p < 1 (Wichura's AS 241, PPND16); the logarithm is
// checks::numerics::portable_log64.
// Accuracy (measured against long double on 10^8 sampled p, rounded up): 8.5 ulp on every
// p in (0, 1), subnormals included, the largest in the far tail.
double normal_inv_cdf64(double p);

// For i < n: out[i] = lo when lo > mu[i], hi when mu[i] > hi, mu[i] when sigma[i] > 0 does
// not hold; otherwise a draw of N(mu[i], sigma[i]^2) truncated to [lo, hi] by inversion
// from one SplitMix64 step of `state`. mu, sigma, out: n float64. Returns the advanced
// state (one step per drawn element).
std::uint64_t truncnorm_draws(const double* mu, const double* sigma, std::int64_t n, double lo, double hi,
                              std::uint64_t state, double* out);

}  // namespace deruzo::bindings::normal_dist_helpers
