#pragma once
// The interval stage of both bootstraps: percentile, basic and BCa intervals and the
// standard error of a distribution, in float32 with every result flushed, sums on the
// pinned trees. Where a degenerate case would give NaN, these refuse (deruzo::Refusal)
// instead, since a computed NaN is not reproducible bit for bit. s is the sorted
// distribution (R >= 1 values ascending), dist the same values in replicate order.
#include <cstdint>
#include <span>

namespace deruzo::resample::checks::intervals {

// Statistic names of the module's messages: "mean", "std", "quantile", "pearson",
// "diff_means", "trimmed_mean"; "?" for any other code.
const char* statistic_name(std::int64_t statistic);

// Refuses BCa for the statistics without a jackknife arm, and too small an n.
void bca_validate(std::int64_t statistic, std::int64_t n);

// The value at level L interpolated between the order statistics around L · (R - 1).
float interpolated_order_statistic(std::span<const float> s, std::int64_t R, float level);

struct Pair {
  float lo, hi;
};
Pair percentile_interval(std::span<const float> s, std::int64_t R, float tail);
Pair basic_interval(std::span<const float> s, std::int64_t R, float tail, float theta);

// ddof = 1 standard deviation of the distribution; refuses R < 2.
float distribution_standard_error(std::span<const float> dist, std::int64_t R);

// (count(s <= theta) + count(s < theta)) / 2R.
float bca_bias_percentile(std::span<const float> s, std::int64_t R, float theta);

// c3 = sum u^3 / n^3 and c2 = sum u^2 / n^2 with u = (n - 1)(mean - jack[i]); refuses n < 2.
struct Moments {
  float c3, c2;
};
Moments _bca_moments(std::span<const float> jack, std::int64_t n);

// c3 / (6 c2^1.5); refuses c2 = 0.
float bca_accel_of(float c3, float c2);

struct BcaResult {
  float alpha1, alpha2, z0, lo, hi;
};
// Refuses a bias percentile outside (0, 1) and a NaN adjusted level.
BcaResult bca_interval(std::span<const float> s, std::int64_t R, float tail, float z0p, float a_hat);

}  // namespace deruzo::resample::checks::intervals

namespace deruzo::resample::checks::intervals {

// The permutation p-value of an observed statistic against null[0 .. n-1]: counts of
// null <= observed + γ and >= observed - γ with γ = |observed · 100 · 2^-23| (ordered
// comparisons: a NaN counts in neither), each +1 over n + 1; alternative 1 less, 2
// greater, any other min(1, twice the smaller).
struct PValue {
  float p;
  std::int64_t count_le, count_ge;
};
PValue permutation_pvalue(std::span<const float> null, std::int64_t n, float observed, std::int64_t alternative);

}  // namespace deruzo::resample::checks::intervals
