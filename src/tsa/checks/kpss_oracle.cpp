/*
 * Runs the KPSS test in float32, flushing intermediate results and summing in a fixed order,
 * because another order would round to different bits. The caller chains the steps: the
 * differenced series goes to the statistic, the lag count sets how many weights it uses, and the
 * statistic goes to the p-value. No state is kept between calls.
 */
#include "tsa/checks/kpss_oracle.hpp"

#include <algorithm>
#include <cmath>

#include "common/flush.hpp"

namespace deruzo::tsa::checks {

// All values reach v[0] only when the count is a power of two, as with the 128 lanes; with 6
// values h runs 3, 1 and v[2] + v[5] is left out.
float pinned_fold_host(std::vector<float> v) {
  for (std::size_t h = v.size() / 2; h > 0; h /= 2)
    for (std::size_t i = 0; i < h; ++i) v[i] = flush(v[i] + v[i + h]);
  return v.empty() ? 0.0f : v[0];
}

float series_sum_host(std::span<const float> values, std::int64_t base, std::int64_t count, float scale,
                      bool square) {
  std::vector<float> lanes(128, 0.0f);
  for (std::int64_t i = 0; i < count; ++i) {
    const float v = flush(values[base + i]);
    float& acc = lanes[i % 128];
    acc = square ? flush(std::fma(v, v, acc)) : flush(acc + v);
  }
  return flush(flush(pinned_fold_host(std::move(lanes))) * scale);
}

std::int64_t kpss_lag_count(std::int64_t n_diff) {
  const double x = static_cast<double>(static_cast<float>(n_diff)) / 100.0;
  int k = 0;
  const double m = std::frexp(x, &k);
  double u;
  if (m < 0.7071067811865476) {
    k -= 1;
    u = (m + m) - 1.0;
  } else {
    u = m - 1.0;
  }
  double p = 0.070376836292;
  for (double c : {-0.1151461031, 0.1167699874, -0.12420140846, 0.14249322787, -0.16668057665, 0.20000714765,
                   -0.24999993993, 0.33333331174})
    p = std::fma(p, u, c);
  const double lx = std::fma(static_cast<double>(k), 0.6931471805599453, u + std::fma(u * u, -0.5, (u * (u * u)) * p));
  const double y = std::clamp(lx * 0.25, -709.436139303, 709.437);
  const double j = std::floor(std::fma(y, 1.4426950408889634, 0.5));
  // This constant lies about 2.8e-13 below ln 2, and the result depends on it: for 1600, x = 16, j
  // = 1 and r is about 2.8e-13 instead of 0, so 12e lands just above 24 and ceil gives 25.
  const double r = std::fma(j, -0.693147180559663, y);
  double q = 2.08767569878681e-09;
  for (double c : {2.505210838544172e-08, 2.755731922398589e-07, 2.7557319223985893e-06, 2.48015873015873e-05,
                   0.0001984126984126984, 0.001388888888888889, 0.008333333333333333, 0.041666666666666664,
                   0.16666666666666666, 0.5, 1.0, 1.0})
    q = std::fma(q, r, c);
  const double e = std::ldexp(q, static_cast<int>(j));
  return static_cast<std::int64_t>(std::ceil(12.0 * e));
}

std::vector<float> kpss_difference(std::span<const float> y, std::int64_t d, std::int64_t seasonal_d, std::int64_t s) {
  const std::int64_t n = static_cast<std::int64_t>(y.size());
  if (d + seasonal_d == 0) return std::vector<float>(y.begin(), y.end());
  // The two lags u and v are 1 and 1 for d = 2, 1 and s for one difference of each kind, and s and
  // s for seasonal_d = 2. With 100 values, one of each and s = 12 leave 87.
  const std::int64_t u = d >= 1 ? 1 : s;
  std::vector<float> x;
  if (d + seasonal_d == 1) {
    for (std::int64_t t = 0; t + u < n; ++t) x.push_back(flush(flush(y[t + u]) - flush(y[t])));
    return x;
  }
  const std::int64_t v = d == 2 ? 1 : s;
  for (std::int64_t t = 0; t + u + v < n; ++t)
    x.push_back(flush(flush(flush(flush(y[t + u + v]) - flush(y[t + u])) - flush(y[t + v])) + flush(y[t])));
  return x;
}

float kpss_statistic(std::span<const float> x, std::int64_t lags) {
  const std::int64_t n = static_cast<std::int64_t>(x.size());
  const float nf = static_cast<float>(n);
  const float n_sq = flush(nf * nf);
  const float inv_n = 1.0f / nf;
  const float two_n = 2.0f / nf;
  // The factor 2/n is folded into the Bartlett weights, w = 2/n · (1 - m/(lags + 1)), so zs needs
  // no scaling later; n = 100, lags = 3, m = 1 gives 0.015.
  const float step = static_cast<float>(-static_cast<double>(two_n) / (static_cast<double>(static_cast<float>(lags)) + 1.0));
  const float mean = series_sum_host(x, 0, n, inv_n, false);
  std::vector<float> e(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n), 0.0f), sums(static_cast<std::size_t>(n));
  for (std::int64_t t = 0; t < n; ++t) e[t] = flush(flush(x[t]) - flush(mean));
  const float q0 = series_sum_host(e, 0, n, 1.0f, true);
  for (std::int64_t t = 0; t < n; ++t)
    for (std::int64_t m = 1; m <= lags && t + m <= n - 1; ++m) {
      const float w = flush(std::fma(step, static_cast<float>(m), two_n));
      const float p = flush(flush(e[t]) * flush(e[t + m]));
      z[t] = flush(std::fma(p, w, z[t]));
    }
  const float zs = series_sum_host(z, 0, n, 1.0f, false);
  // Partial sums in two levels: 256 blocks of B values, then each block from the totals of
  // the blocks before it.
  const std::int64_t block = (n + 255) / 256;
  std::vector<float> totals(256, 0.0f);
  for (std::int64_t b = 0; b < 256; ++b)
    for (std::int64_t t = b * block; t < std::min((b + 1) * block, n); ++t) totals[b] = flush(totals[b] + flush(e[t]));
  // A block starts from the re-added totals of the earlier blocks, not from the last partial sum,
  // which affects the rounding. With n = 1000 a block holds 4 values and the loop stops after 250
  // blocks.
  for (std::int64_t b = 0; b < 256 && b * block < n; ++b) {
    float g = 0.0f;
    for (std::int64_t j = 0; j < b; ++j) g = flush(g + flush(totals[j]));
    for (std::int64_t t = b * block; t < std::min((b + 1) * block, n); ++t) {
      g = flush(g + flush(e[t]));
      sums[t] = g;
    }
  }
  const float ss = series_sum_host(sums, 0, n, 1.0f, true);
  const float den = flush(flush(flush(q0) / nf) + flush(zs));
  // A zero variance estimate, as from an all-zero series, returns 0 instead of dividing by it.
  if (den == 0.0f) return 0.0f;
  return flush(flush(flush(ss) / n_sq) / den);
}

float kpss_pvalue(float eta) {
  constexpr float crit[4] = {0.347f, 0.463f, 0.574f, 0.739f};
  constexpr float pv[4] = {0.1f, 0.05f, 0.025f, 0.01f};
  if (!(eta >= crit[0])) return pv[0];
  if (eta >= crit[3]) return pv[3];
  int seg = 0;
  while (!(eta < crit[seg + 1])) ++seg;
  const float a = flush(pv[seg + 1] - pv[seg]);
  const float b = flush(eta - crit[seg]);
  const float c = flush(a * b);
  const float h = flush(crit[seg + 1] - crit[seg]);
  // For eta = 0.4, seg = 0, a = -0.05, b = 0.053 and h = 0.116, so p = 0.1 - 0.0228 = 0.0772.
  return flush(pv[seg] + flush(c / h));
}

}  // namespace deruzo::tsa::checks
