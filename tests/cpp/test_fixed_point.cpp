/*
 * Checks choose_scale from three sides: a table of exact results, a sweep over the defining
 * inequality, and the refusal of negative sums. The table compares bits and pins the edges, such
 * as zero, NaN, infinity and sums next to the limit. The sweep works out the limit from k and
 * needs no expected values. Negative sums must throw a Refusal whose text matches exactly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "checks/fixed_point.hpp"
#include "common/refusal.hpp"

namespace {

using deruzo::checks::fixed_point::choose_scale;

struct ScaleCase {
  double sum;
  std::int64_t k;
  double expected;
};

TEST(FixedPointChooseScale, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ScaleCase cases[] = {
      {1000.0, 0, 262144.0},
      {1e9, 0, 0.25},
      {1000.0, 1000, 1048576.0},
      {1000.0, 805306369, 262144.0},
      {1000.0, 805306368, 262144.0},   // both limit forms give 268435455 here
      {1000.0, -5, 262144.0},
      {0.0, 7, 1.0},
      {-0.0, 7, 1.0},
      {nan, 0, 1.0},
      {inf, 0, 0.0},
      {268435455.0, 0, 1.0},          // exactly the limit: no doubling
      {268435456.0, 0, 0.5},          // one above: one halving
      {134217727.5, 0, 2.0},          // twice it is exactly the limit
      {134217728.0, 0, 1.0},
      {1073741822.0, 1, 1.0},         // L = 2^30 - 2
      {1073741823.0, 1, 0.5},
      {std::numeric_limits<double>::max(), 0, std::ldexp(1.0, -997)},
      {std::ldexp(1.0, -1074), 0, std::ldexp(1.0, 1023)},  // doubling stops at inf
      {1e-300, 0, std::ldexp(1.0, 1023)},
      {3.0, 0, 67108864.0},
  };
  for (const ScaleCase& c : cases) {
    // For sum 1000 and k 0 the limit is 268435455: 262144 * 1000 fits and 524288 * 1000 does not,
    // so 2^18 is expected.
    const double got = choose_scale(c.sum, c.k);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.expected))
        << "sum " << c.sum << " k " << c.k << " got " << got;
  }
}

// Plain statement of the result: the largest power of two s with sum * s <= L.
TEST(FixedPointChooseScale, LargestPowerOfTwoWithinLimit) {
  // The values lie on both sides of 1 and 805306368, the ends of the range in which k sets the
  // limit.
  const std::int64_t ks[] = {0, 1, 2, 1000, 1 << 20, 805306368, 805306369, -1};
  for (std::int64_t k : ks) {
    const double limit = (k >= 1 && k <= 805306368) ? 1073741823.0 - static_cast<double>(k)
                                                    : 268435455.0;
    for (int e = -60; e <= 60; e += 3) {
      for (double mant : {1.0, 1.25, 1.9999999, 1.5}) {
        const double sum = std::ldexp(mant, e) * 1000.0;
        const double s = choose_scale(sum, k);
        EXPECT_LE(sum * s, limit);
        // With the line above, this pins s from both sides: doubling it would pass the limit.
        EXPECT_GT(sum * s * 2.0, limit);
        int exp2 = 0;
        // For a positive s, frexp returns exactly 0.5 only when s is a power of two.
        EXPECT_EQ(std::frexp(s, &exp2), 0.5);
      }
    }
  }
}

struct RefusalCase {
  double sum;
  const char* message;
};

TEST(FixedPointChooseScale, NegativeSumRefused) {
  const RefusalCase cases[] = {
      {-1.0, "sum_of_magnitudes is a sum of absolute values and cannot be negative; got -1.0"},
      {-0.1, "sum_of_magnitudes is a sum of absolute values and cannot be negative; got -0.1"},
      {-std::numeric_limits<double>::infinity(),
       "sum_of_magnitudes is a sum of absolute values and cannot be negative; got -inf"},
  };
  for (const RefusalCase& c : cases) {
    try {
      choose_scale(c.sum, 0);
      // Reached only when choose_scale returned instead of throwing.
      ADD_FAILURE() << "no refusal for " << c.sum;
    } catch (const deruzo::Refusal& r) {
      EXPECT_EQ(std::string(r.what()), c.message);
    }
  }
}

}  // namespace
