#pragma once
// Isotonic regression fit (kind 11): sort by x, pool ties within 1e-6, weighted
// pool-adjacent-violators in blocks of 256 groups then across blocks, clip, and write the
// knots of the fitted step function.
#include <cstdint>

namespace deruzo::x_linear {

// X: n x values; y: n targets, then n weights when ip[3] != 0. ip: [increasing, clip
// below, clip above, weighted]; fp: [lower, upper]. out: K, first x, last x, K knot x
// values at 3, K fitted values at 3 + n. fwork: 6n floats; iwork: 3n int32 (n < 2^31).
void isotonic_fit_host(const float* X, const float* y, std::int64_t n, const std::int32_t* ip, const float* fp,
                       float* out, float* fwork, std::int32_t* iwork);

// Sorts the t row indices at idx (tmp: t scratch entries), in parallel chunks for t >=
// 4096 on the requested worker count; the order does not depend on it for NaN-free data.
void _iso_sort_host(const float* X, const float* y, std::int32_t* idx, std::int32_t* tmp, std::int64_t t);

}  // namespace deruzo::x_linear
