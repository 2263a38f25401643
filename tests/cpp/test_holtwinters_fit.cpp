// The Holt-Winters fit record and its searches: filter weights, the Jacobian recursion, the
// decomposition of an exact line, and the search's iteration and halving limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "holtwinters/host/hw_oracle.hpp"
#include "holtwinters/impl/internal/hw_decompose.hpp"
#include "holtwinters/impl/internal/hw_estimate.hpp"

namespace hw = deruzo::holtwinters;
using hw::host::hw_oracle::oracle_fit;

namespace {

std::vector<float> seasonal_series(std::int64_t batch, std::int64_t n, std::int64_t freq, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> y(static_cast<std::size_t>(batch * n));
  for (std::int64_t i = 0; i < batch; ++i)
    for (std::int64_t t = 0; t < n; ++t)
      y[i * n + t] = 10.0f + 0.05f * t + 2.0f * std::sin(6.2831853f * t / freq + i) + noise(g);
  return y;
}

}  // namespace

TEST(HoltWintersFit, FilterWeightsHalveTheEndsForAnEvenFrequency) {
  struct Case {
    std::int64_t freq;
    std::vector<float> want;
  };
  const float third = static_cast<float>(1.0 / 3.0), quarter = 0.25f;
  for (const Case& c : {Case{3, {third, third, third}}, Case{4, {0.125f, quarter, quarter, quarter, 0.125f}}}) {
    EXPECT_EQ(hw::impl::internal::hw_filter_weights(c.freq), c.want) << "frequency " << c.freq;
  }
}

// g is J^T r with r the one-step errors, so the gradient of the sum of squares is -2 g:
// checked against float64 central differences of the plain recursion, both season kinds.
TEST(HoltWintersFit, JacobianRecursionMatchesCentralDifferences) {
  const std::int64_t n = 30, freq = 4, P = freq + 5;
  for (bool additive : {true, false}) {
    const std::vector<float> ts = seasonal_series(1, n, freq, 7);
    std::vector<float> theta = {0.4f, 0.3f, 0.2f, 9.8f, 0.05f};
    for (std::int64_t k = 0; k < freq; ++k) theta.push_back(additive ? 1.5f * (k % 2 ? 1 : -1) : 1.0f + 0.1f * k);
    std::vector<float> buf(freq), jtj(P * P), g(P), dl(P), db(P), c(P), ds(freq * P), none;
    hw::impl::internal::_est_eval_jac(0, ts, n, 1, freq, additive, 1.0f, theta, buf, jtj, g, dl, db, c, ds);
    for (std::int64_t j = 0; j < P; ++j) {
      const float h = 1e-2f;
      auto sse = [&](float d) {
        std::vector<float> th = theta;
        th[j] += d;
        return static_cast<double>(hw::impl::internal::_est_eval_plain(0, ts, n, 1, freq, additive, 1.0f, 1.0f, th,
                                                                       buf, false, none, none, none));
      };
      const double fd = (sse(h) - sse(-h)) / (2.0 * h);
      EXPECT_NEAR(-2.0 * g[j], fd, 2e-2 * (1.0 + std::fabs(fd))) << "additive " << additive << " entry " << j;
      EXPECT_GE(jtj[j * P + j], 0.0f);
    }
  }
}

// The start level is the line at time freq / 2 - 1, so the first one-step error is off the line;
// the levels after it follow the line.
TEST(HoltWintersFit, ExactLineDecomposesToItsLevelAndSlope) {
  const std::int64_t n = 24, freq = 4;
  std::vector<float> y(n);
  for (std::int64_t t = 0; t < n; ++t) y[t] = 3.0f + 0.5f * t;
  const auto fit = oracle_fit(y, n, 1, freq, 2, 0, 1e-4f, 0, true, -1, -1, 0);
  EXPECT_NEAR(fit.level0[0], 3.0f + 0.5f * (freq / 2 - 1), 1e-5f);
  EXPECT_NEAR(fit.trend0[0], 0.5f, 1e-5f);
  for (std::int64_t k = 0; k < freq; ++k) EXPECT_NEAR(fit.season0[k], 0.0f, 1e-5f) << "slot " << k;
  for (std::int64_t r = 0; r < n - freq; ++r) EXPECT_NEAR(fit.level[r], y[r + freq], 1e-3f) << "row " << r;
}

// One iteration stops with nit 1 and the iteration-limit code; one halving per line search
// marks every shortened search and never counts more halvings than iterations.
TEST(HoltWintersFit, SearchLimitsAreReported) {
  const std::int64_t batch = 6, n = 48, freq = 12;
  const std::vector<float> y = seasonal_series(batch, n, freq, 3);
  const auto one = oracle_fit(y, n, batch, freq, 2, 0, 2.0f / 4096, 0, true, 1, -1, 0);
  for (std::int64_t i = 0; i < batch; ++i) {
    EXPECT_EQ(one.nit[i], 1) << i;
    if (one.crit[i] == 0) {
      EXPECT_TRUE(one.flags[i] & 0x40) << i;
    }
  }
  const auto halved = oracle_fit(y, n, batch, freq, 2, 0, 2.0f / 4096, 0, true, -1, 1, 0);
  for (std::int64_t i = 0; i < batch; ++i) {
    const std::int64_t halvings = halved.flags[i] >> 16;
    EXPECT_LE(halvings, halved.nit[i]) << i;
    EXPECT_EQ(halvings > 0, (halved.flags[i] & 0x4) != 0) << i;
    EXPECT_GE(halved.alpha[i], 0.0f);
    EXPECT_LE(halved.alpha[i], 1.0f);
  }
}
