/*
 * Holds _exact_sum to the correctly rounded value of the true sum, with no trace of the order of
 * the inputs, and to NaN once a partial sum overflows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "glm/impl/lm_finish.hpp"

using deruzo::glm::impl::_exact_sum;

namespace {

// Comparing bit patterns tells -0.0 from 0.0, so a sum of negative zeros has to come out as +0.0.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

struct SumCase {
  std::vector<double> values;
  double want;
};

}  // namespace

TEST(ExactSum, CorrectlyRoundedCases) {
  const std::vector<SumCase> cases = {
      {{}, 0.0},
      {{-0.0}, 0.0},
      {{-0.0, -0.0}, 0.0},
      {{1.0, -1.0}, 0.0},
      {{1e-16, 1.0, 1e16}, 1.0000000000000002e16},
      {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 1.0},
      {{1.0, 1e100, 1.0, -1e100}, 2.0},
      {{3.0, 1e16, -1e16}, 3.0},
      // half-way cases: the correction rounds to even using the partials below
      {{1.0, 0x1p-53, 0x1p-106}, 1.0 + 0x1p-52},
      {{1.0, 0x1p-53}, 1.0},
      {{1.0, -0x1p-54, -0x1p-107}, 1.0 - 0x1p-53},
      {{5e-324, 5e-324, -5e-324}, 5e-324},
  };
  for (const SumCase& c : cases) {
    EXPECT_EQ(bits(_exact_sum(c.values)), bits(c.want)) << c.values.size();
  }
}

TEST(ExactSum, OrderDoesNotMatter) {
  std::vector<double> v = {1e308, -1e-300, 3.5, -1e308, 0x1p-60, 7e15, -7e15 + 1, 2.0};
  const double want = _exact_sum(v);
  for (int r = 0; r < 8; ++r) {
    std::rotate(v.begin(), v.begin() + 1, v.end());
    EXPECT_EQ(bits(_exact_sum(v)), bits(want));
  }
  std::reverse(v.begin(), v.end());
  EXPECT_EQ(bits(_exact_sum(v)), bits(want));
}

TEST(ExactSum, OverflowingPartialGivesNaN) {
  // 1e308 + 1e308 passes the largest double, about 1.8e308, before -1e308 can bring it back, so
  // NaN is expected although the true sum is finite.
  EXPECT_TRUE(std::isnan(_exact_sum(std::vector<double>{1e308, 1e308, -1e308})));
}
