/*
 * Computes bootstrap confidence intervals, the bootstrap standard error and permutation p-values
 * in float32, flushing intermediate results and summing through one fixed fold. Percentile and
 * basic intervals read order statistics straight from the distribution. The BCa route takes a bias
 * percentile from the distribution and an acceleration from the leave-one-out statistics
 * (_bca_moments, then bca_accel_of), and bca_interval turns both into adjusted levels for the same
 * order-statistic lookup. Interval functions expect the distribution sorted ascending; the sums
 * and counts accept any order.
 */
#include "resample/checks/intervals.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/block_fold.hpp"

namespace deruzo::resample::checks::intervals {

namespace nm = deruzo::checks::numerics;

namespace {

// The distribution sum: chunk trees, then the multi-level tree over the chunk results.
float ds(std::span<const float> v, std::int64_t m) { return core::host_fold_sum(v, m); }

}  // namespace

const char* statistic_name(std::int64_t statistic) {
  static const char* const names[] = {"mean", "std", "quantile", "pearson", "diff_means", "trimmed_mean"};
  // The unsigned cast sends negative codes to "?" as well, with a single comparison.
  return static_cast<std::uint64_t>(statistic) < 6 ? names[statistic] : "?";
}

void bca_validate(std::int64_t statistic, std::int64_t n) {
  const std::string name = statistic_name(statistic);
  if (!(statistic == 0 || statistic == 1 || statistic == 4))
    throw Refusal("bootstrap: method='BCa' is REFUSED BY NAME for statistic '" + name +
                  "': its acceleration needs the n leave-one-out statistics, and the jackknife has arms for mean, "
                  "std and diff_means only (jackknife_stat_kernel; an order statistic needs a per-sample sort, "
                  "pearson a paired two-pass arm). Use method='percentile' or 'basic' for this statistic.");
  // Leaving one out of three still leaves two values for a standard deviation; the other
  // statistics can do with one.
  const std::int64_t minimum = statistic == 1 ? 3 : 2;
  if (n < minimum)
    throw Refusal("bootstrap: method='BCa' needs at least " + std::to_string(minimum) + " observations for statistic '" +
                  name + "' (each leave-one-out sample must itself have a statistic); got n=" + std::to_string(n));
}

// Interpolates linearly between the two neighbours of level * (R - 1); s must be sorted ascending
// and R at least 1. With R = 5 and level 0.375, pos is 1.5, so the result lies halfway between
// s[1] and s[2].
float interpolated_order_statistic(std::span<const float> s, std::int64_t R, float level) {
  if (R == 1) return s[0];
  const float e = static_cast<float>(R - 1);
  const float pos = level * e;
  const float fl = std::floor(pos);
  // floor of a NaN or out-of-range level clamps like the integer conversion would.
  std::int64_t k = (fl >= 0.0f) ? (fl < 9.2e18f ? static_cast<std::int64_t>(fl) : R - 1) : 0;
  if (k < 0) k = 0;
  // Needed even for level 1: above 2^24 the conversion of R - 1 to float can round up, as 16777219
  // becomes 16777220.
  if (k > R - 1) k = R - 1;
  // At the top end both neighbours are s[R - 1], so their difference is 0 and nothing is read past
  // the end.
  const std::int64_t k1 = k + 1 < R - 1 ? k + 1 : R - 1;
  const float frac = flush(pos - static_cast<float>(k));
  return flush(std::fma(frac, flush(s[k1] - s[k]), s[k]));
}

Pair percentile_interval(std::span<const float> s, std::int64_t R, float tail) {
  return {interpolated_order_statistic(s, R, tail), interpolated_order_statistic(s, R, flush(1.0f - tail))};
}

Pair basic_interval(std::span<const float> s, std::int64_t R, float tail, float theta) {
  const Pair p = percentile_interval(s, R, tail);
  const float t2 = flush(theta + theta);
  // Reflecting about theta swaps the ends, so the upper percentile gives the lower bound. For
  // theta = 10 and percentiles (7, 12) the interval is (8, 13).
  return {flush(t2 - p.hi), flush(t2 - p.lo)};
}

float distribution_standard_error(std::span<const float> dist, std::int64_t R) {
  if (R < 2)
    throw Refusal(
        "bootstrap: the standard error needs at least 2 resamples (it is the ddof=1 standard deviation of the "
        "bootstrap distribution, scipy.stats.bootstrap's correction=1); got n_resamples=" +
        std::to_string(R));
  const float mean = flush(flush(ds(dist, R)) / static_cast<float>(R));
  std::vector<float> q(static_cast<std::size_t>(R));
  // The squares are stored rather than accumulated here, so that their sum goes through the same
  // fold as the mean.
  for (std::int64_t i = 0; i < R; ++i) {
    const float d = flush(dist[i] - mean);
    q[i] = flush(d * d);
  }
  const float var = flush(flush(ds(q, R)) / flush(static_cast<float>(R - 1)));
  return flush(nm::portable_sqrtf(var));
}

// Share of replicates below theta, with ties counted as half. For s = {1, 2, 2, 3} and theta = 2,
// le is 3 and lt is 1, giving 4/8 = 0.5. The result is 0 or 1 when all replicates lie strictly on
// one side, which bca_interval refuses.
float bca_bias_percentile(std::span<const float> s, std::int64_t R, float theta) {
  std::int64_t le = 0, lt = 0;
  for (std::int64_t i = 0; i < R; ++i) {
    le += s[i] <= theta;
    lt += s[i] < theta;
  }
  return flush(static_cast<float>(le + lt) / static_cast<float>(2 * R));
}

Moments _bca_moments(std::span<const float> jack, std::int64_t n) {
  if (n < 2) throw Refusal("bootstrap: the BCa acceleration needs at least 2 observations; got n=" + std::to_string(n));
  const float fn = flush(static_cast<float>(n));
  const float nsq = flush(static_cast<float>(n) * static_cast<float>(n));
  const float ncube = flush(nsq * static_cast<float>(n));
  const float fm = static_cast<float>(n - 1);
  const float jbar = flush(flush(ds(jack, n)) / fn);
  std::vector<float> u2(static_cast<std::size_t>(n)), u3(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // The deviation is taken as mean minus value; swapping the operands would flip the sign of the
    // third moment and so of the acceleration.
    const float u = flush(flush(jbar - jack[i]) * fm);
    u2[i] = flush(u * u);
    u3[i] = flush(u * u2[i]);
  }
  // Third moment first, then second: the sums of u^3 over n^3 and of u^2 over n^2, in the order
  // bca_accel_of takes its arguments.
  return {flush(flush(ds(u3, n)) / ncube), flush(flush(ds(u2, n)) / nsq)};
}

float bca_accel_of(float c3, float c2) {
  if (c2 == 0.0f)
    throw Refusal(
        "bootstrap: the BCa acceleration is 0/0 -- every leave-one-out statistic is identical, so the sample is "
        "constant under this statistic. SciPy returns NaN and raises DegenerateDataWarning; this lane refuses, "
        "because resample.bca.ahat is a recorded card stage and a computed NaN carries the vendor's payload "
        "(IDENTITY_PATHS row 39 FACT 2).");
  // Evaluates c3 / (6 * c2^1.5), with the power built as c2 * sqrt(c2). For c3 = 12 and c2 = 4
  // that is 12 / 8 / 6 = 0.25.
  const float root = flush(nm::portable_sqrtf(c2));
  const float den = flush(c2 * root);
  const float q = flush(flush(c3) / den);
  return flush(q / 6.0f);
}

BcaResult bca_interval(std::span<const float> s, std::int64_t R, float tail, float z0p, float a_hat) {
  // Written as a negated range test so that a NaN percentile is refused too.
  if (!(z0p > 0.0f && z0p < 1.0f))
    throw Refusal("bootstrap: the BCa interval cannot be calculated: the bias percentile is " + fmt_f32(z0p) +
                  " (every bootstrap replicate lies on one side of the point estimate), so z0 = ndtri(z0p) is "
                  "infinite. SciPy returns NaN endpoints with a DegenerateDataWarning here; this lane refuses. Use "
                  "method='percentile' or more resamples.");
  const float z0 = nm::identical_ndtri(z0p);
  const float za = nm::identical_ndtri(tail);
  // Each end is z0 + s / (1 - a_hat * s), with s = z0 + za for the lower and z0 - za for the
  // upper. When z0 and a_hat are both 0, the levels come back to tail and 1 - tail, up to
  // rounding, as in the percentile interval.
  const float s1 = flush(z0 + za);
  const float d1 = flush(1.0f - flush(a_hat * s1));
  const float zl = flush(z0 + flush(s1 / d1));
  const float s2 = flush(z0 - za);
  const float d2 = flush(1.0f - flush(a_hat * s2));
  const float zu = flush(z0 + flush(s2 / d2));
  const float a1 = nm::identical_ndtr(zl);
  const float a2 = nm::identical_ndtr(zu);
  // Must come before the lookups, where a NaN level would be clamped to index 0 and yield a NaN
  // endpoint instead of a refusal.
  if (std::isnan(a1) || std::isnan(a2))
    throw Refusal("bootstrap: the BCa interval cannot be calculated: an adjusted level is NaN (z0 = " + fmt_f32(z0) +
                  ", a_hat = " + fmt_f32(a_hat) + "). SciPy returns NaN endpoints here; this lane refuses.");
  return {a1, a2, z0, interpolated_order_statistic(s, R, a1), interpolated_order_statistic(s, R, a2)};
}

}  // namespace deruzo::resample::checks::intervals

namespace deruzo::resample::checks::intervals {

PValue permutation_pvalue(std::span<const float> null, std::int64_t n, float observed, std::int64_t alternative) {
  // Tolerance of about 1.19e-5 of |observed|, so null values that differ from it only by rounding
  // count as ties. The absolute value keeps lo at or below hi when observed is negative.
  const float gamma = flush(std::fabs(flush(observed * 0x1.9p-17f)));
  const float hi = flush(observed + gamma);
  const float lo = flush(observed - gamma);
  std::int64_t le = 0, ge = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // A near tie is counted on both sides, so le + ge can exceed n.
    le += null[i] <= hi;
    ge += null[i] >= lo;
  }
  // Adding one to the counts and to n keeps p above 0. With n = 999, le = 4 and ge = 997, p_less
  // is 0.005, p_greater 0.998 and the two-sided value 0.01.
  const float den = flush(static_cast<float>(n + 1));
  const float p_less = flush(flush(static_cast<float>(le + 1)) / den);
  const float p_greater = flush(flush(static_cast<float>(ge + 1)) / den);
  const float p_two = flush(2.0f * std::min(p_less, p_greater));
  // Codes other than 1 and 2 mean two-sided. Doubling can pass 1, for instance when all null
  // values tie with observed, hence the cap.
  const float p = alternative == 1 ? p_less : alternative == 2 ? p_greater : std::min(1.0f, p_two);
  return {p, le, ge};
}

}  // namespace deruzo::resample::checks::intervals
