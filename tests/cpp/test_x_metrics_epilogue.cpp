/*
 * Checks a double sum that returns either a correctly rounded value or a refusal text, and
 * compares it with a bare sum that has no such guard. A table drives the strict form: a null
 * refusal means the value must match bit for bit, otherwise the text must match. The bare sum is
 * then given inputs that the strict form declines.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "x_metrics/epilogue.hpp"

namespace epi = deruzo::x_metrics::epilogue;

namespace {

// Needed for the lone -0.0 case, whose sum must come back as +0.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(StrictSum, EdgeListAndRefusals) {
  struct Case {
    std::vector<double> values;
    double want;
    const char* refusal;
  };
  const char* kTerm = "x_metrics epilogue: a non-finite fsum term goes the Python way";
  const char* kOverflow = "x_metrics epilogue: a possible fsum overflow goes the Python way";
  // In the first 1e16 case, 1e16 + 1 lies halfway between two doubles and the 1e-16 decides it
  // upward, in either order of the terms.
  const std::vector<Case> cases = {
      {{}, 0.0, nullptr},
      {{-0.0}, 0.0, nullptr},
      {{1e16, 1.0, 1e-16}, 1.0000000000000002e16, nullptr},
      {{1e-16, 1.0, 1e16}, 1.0000000000000002e16, nullptr},
      {std::vector<double>(10, 0.1), 1.0, nullptr},
      {{1.0, 1e100, 1.0, -1e100}, 2.0, nullptr},
      // The magnitude bound is strict: a finite sum of exactly 2^1023 is declined.
      {{0x1p1022, 0x1p1022}, 0.0, kOverflow},
      {{1e308, 1e308}, 0.0, kOverflow},
      {{1.0, kNaN}, 0.0, kTerm},
      {{1e308, 1e308, -kInf}, 0.0, kTerm},
  };
  for (const Case& c : cases) {
    const epi::StrictSum s = epi::fsum_strict(c.values);
    if (c.refusal == nullptr) {
      EXPECT_EQ(s.refusal, nullptr);
      EXPECT_EQ(bits(s.value), bits(c.want)) << c.values.size();
    } else {
      ASSERT_NE(s.refusal, nullptr);
      EXPECT_EQ(std::string(s.refusal), c.refusal);
    }
  }
  // The bare sum treats nothing specially.
  EXPECT_EQ(epi::fsum(std::vector<double>{0x1p1022, 0x1p1022}), 0x1p1023);
  EXPECT_TRUE(std::isnan(epi::fsum(std::vector<double>{1e308, 1e308})));
}
