#pragma once
// The KPSS level-stationarity test in float32 with explicit flushing and fixed summation
// orders: differencing, Schwert's lag count, the statistic and its p-value.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::tsa::checks {

// The halving fold of a list: v[i] = flush(v[i] + v[i + h]) for h = count/2, count/4, ..., 1.
float pinned_fold_host(std::vector<float> values);
// 128 lanes over values[base .. base + count - 1] (lane l takes base + l, base + l + 128,
// ...): flushed sums (or flushed fused squares), the lanes folded, the total times scale.
float series_sum_host(std::span<const float> values, std::int64_t base, std::int64_t count, float scale, bool square);

// ceil(12 (n_diff / 100)^(1/4)) by the fixed binary64 recipe (1600 gives 25).
std::int64_t kpss_lag_count(std::int64_t n_diff);

// One series of n_obs values differenced d times at lag 1 and D times at lag s (d + D <= 2,
// both >= 0): n_obs - d - s*D values.
std::vector<float> kpss_difference(std::span<const float> y, std::int64_t d, std::int64_t seasonal_d, std::int64_t s);

// The KPSS statistic of one differenced series with `lags` Bartlett lags.
float kpss_statistic(std::span<const float> x, std::int64_t lags);
// p-value by linear interpolation in the level-stationarity table (0.1 below 0.347 or NaN,
// 0.01 from 0.739 on).
float kpss_pvalue(float eta);

}  // namespace deruzo::tsa::checks
