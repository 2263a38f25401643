/*
 * Checks the ARIMA host reference against hand-computed numbers: differencing a series,
 * integrating a forecast back to its level, and inverting a small column-major matrix with a
 * status code.
 */
#include <gtest/gtest.h>

#include <vector>

#include "arima/host/arima_oracle.hpp"

namespace ah = deruzo::arima::host;

TEST(ArimaDifferencing, FirstDifferenceAndIntegration) {
  ah::ArimaHostOrder o;
  o.p = 1;
  o.d = 1;
  const std::vector<float> y{1, 3, 6};
  EXPECT_EQ(ah::_prepare_data(y, 1, 3, o), (std::vector<float>{2, 3}));
  std::vector<float> fc{4, 5};
  ah::_finalize_forecast(fc, y, 2, 1, 3, 3, o);
  EXPECT_EQ(fc, (std::vector<float>{10, 15}));
}

TEST(ArimaDifferencing, SeasonalDifferenceAndIntegration) {
  ah::ArimaHostOrder o;
  o.p = 1;
  o.D = 1;
  o.s = 4;
  const std::vector<float> y{0, 1, 2, 3, 10, 11, 12, 13};
  EXPECT_EQ(ah::_prepare_data(y, 1, 8, o), (std::vector<float>{10, 10, 10, 10}));
  std::vector<float> fc{1, 1, 1, 1, 1, 1};
  // The first four steps add the last season, 10 to 13; steps five and six add the integrated
  // forecasts 11 and 12.
  ah::_finalize_forecast(fc, y, 6, 1, 8, 8, o);
  EXPECT_EQ(fc, (std::vector<float>{11, 12, 13, 14, 12, 13}));
}

TEST(ArimaFilter, LuInverseAndSingularPivot) {
  float a[4] = {2, 1, 1, 3};  // column-major [[2, 1], [1, 3]]
  float inv[4];
  EXPECT_EQ(ah::_lu_inverse(a, inv, 2), 0);
  EXPECT_FLOAT_EQ(inv[0], 0.6f);
  EXPECT_FLOAT_EQ(inv[3], 0.4f);
  float s[4] = {1, 2, 2, 4};
  // The second pivot is 4 − 2·2 = 0, reported by its one-based position.
  EXPECT_EQ(ah::_lu_inverse(s, inv, 2), 2);
}
