/*
 * Pins the numeric and argument-checking helpers of xtrees to small cases worked by hand. The sums
 * are compared with exact equality, because fold order, ties and signed zeros show only in the
 * last bits. Overflow flags belong to the caller and carry over from one rounding to the next, so
 * their checks depend on statement order. Argument checks are compared by refusal text, with an
 * empty string meaning accepted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "xtrees/api.hpp"
#include "xtrees/exact_oob_sum.hpp"
#include "xtrees/fold_order.hpp"

namespace {

namespace xa = deruzo::xtrees::api;
namespace eo = deruzo::xtrees::exact_oob_sum;

// Only a Refusal becomes text; any other exception escapes and fails the test.
std::string refusal_of(auto&& call) {
  try {
    call();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}

// Each call starts from zeroed limbs, and rounding happens once, after the last term. Flags are
// passed through without being cleared.
double round_f64(const std::vector<double>& terms, std::int32_t* flags) {
  std::vector<std::int64_t> acc(eo::kF64Limbs, 0);
  for (const double t : terms) eo::exact_add_f64(acc.data(), t);
  return eo::e64_round(acc.data(), flags);
}

TEST(XtreesFold, PairwiseOrder) {
  // Distinct powers of two make every grouping visible in the rounding of a huge term.
  auto fold = [](std::vector<double> v) { return deruzo::xtrees::fold_order::fold_tree_host(v, v.size(), 1)[0]; };
  // Doubles are 2 apart from 2^53 on, so big + 1 ties back to big. Five blocks therefore give big
  // + 2, where adding left to right would give big.
  const double big = 0x1p53;
  // Five blocks: ((b0 + b1) + (b2 + b3)) + b4.
  EXPECT_EQ(fold({big, 1.0, 1.0, 1.0, 0.0}), (big + 1.0) + (1.0 + 1.0));
  EXPECT_EQ(fold({big, 1.0, 1.0}), (big + 1.0) + 1.0);
  // Three blocks of two values, summed by column: 1 + 2 + 3 and 10 + 20 + 30.
  const std::vector<double> two_wide{1, 10, 2, 20, 3, 30};
  const auto f = deruzo::xtrees::fold_order::fold_tree_host(two_wide, 3, 2);
  EXPECT_EQ(f[0], 6);
  EXPECT_EQ(f[1], 60);
  EXPECT_EQ(deruzo::xtrees::fold_order::fold_tree_host({5.0}, 1, 1)[0], 5.0);
}

TEST(XtreesExactF64, RoundsLikeTheRealSum) {
  std::int32_t flags[2] = {0, 0};
  // Plain double addition would lose the 1 and return 0.
  EXPECT_EQ(round_f64({1e300, 1.0, -1e300}, flags), 1.0);
  EXPECT_EQ(round_f64({0x1p-1074, 0x1p-1074}, flags), 0x1p-1073);
  // Halfway between 1 and 1 + 2^-52 rounds to the even significand 1; a hair more rounds up.
  EXPECT_EQ(round_f64({1.0, 0x1p-53}, flags), 1.0);
  EXPECT_EQ(round_f64({1.0, 0x1p-53, 0x1p-1074}, flags), 1.0 + 0x1p-52);
  // Here the tie goes up, since 1 + 2^-52 has an odd significand.
  EXPECT_EQ(round_f64({1.0 + 0x1p-52, 0x1p-53}, flags), 1.0 + 0x1p-51);
  EXPECT_EQ(flags[1], 0);
  const double max = std::numeric_limits<double>::max();
  EXPECT_EQ(round_f64({max, max}, flags), std::numeric_limits<double>::infinity());
  EXPECT_EQ(flags[1], 1);
  // Cleared so that the negative overflow has to set the flag itself.
  flags[1] = 0;
  EXPECT_EQ(round_f64({-max, -max}, flags), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(flags[1], 1);
  EXPECT_TRUE(std::signbit(round_f64({-2.5, 2.0}, flags)));
  // Differs from IEEE addition, where -0.0 + -0.0 keeps its sign.
  EXPECT_FALSE(std::signbit(round_f64({-0.0, -0.0}, flags)));
}

TEST(XtreesExactF64, OnePlusExpFusesTheLastScaling) {
  using deruzo::checks::numerics::portable_exp64;
  using deruzo::checks::numerics::portable_one_plus_exp64;
  for (double u = -40.0; u <= 0.0; u += 0.37) {
    const long double want = 1.0L + std::exp(static_cast<long double>(u));
    const double fused = portable_one_plus_exp64(u);
    const double plain = portable_exp64(u) + 1.0;
    // Never worse than rounding exp first, and within one ulp of the true value.
    EXPECT_LE(std::fabs(static_cast<long double>(fused) - want), std::fabs(static_cast<long double>(plain) - want));
    EXPECT_LE(std::fabs(static_cast<long double>(fused) - want), std::nextafter(fused, 4.0) - fused);
  }
  EXPECT_EQ(portable_one_plus_exp64(0.0), 2.0);
  // exp(-800) lies below the smallest subnormal double.
  EXPECT_EQ(portable_one_plus_exp64(-800.0), 1.0);
}

TEST(XtreesArgs, Strided) {
  const std::string msg = "f: stride or offset out of range";
  auto s = [](std::int64_t len, std::int64_t stride, std::int64_t off, std::int64_t count) {
    return refusal_of([&] { xa::_strided(len, stride, off, count, "f"); });
  };
  EXPECT_EQ(s(10, 3, 1, 3), "");
  // The last index would be 1 + 3 * 3 = 10, one past the end; three items stop at 7.
  EXPECT_EQ(s(10, 3, 1, 4), msg);
  EXPECT_EQ(s(0, 1, 0, 0), "");
  EXPECT_EQ(s(10, 0, 0, 0), msg);
  EXPECT_EQ(s(10, 1, -1, 0), msg);
  // A stride whose product with count - 1 would overflow is out of range, not wrapped.
  EXPECT_EQ(s(10, std::int64_t{1} << 62, 0, 5), msg);
  // One item never steps, so the stride does not matter; with five, 4 * 2^62 = 2^64 would wrap to
  // 0.
  EXPECT_EQ(s(10, std::int64_t{1} << 62, 0, 1), "");
  EXPECT_EQ(s(10, 1, 10, 1), msg);
}

TEST(XtreesArgs, KshapCheck) {
  auto k = [](std::vector<std::int64_t> v) { return refusal_of([&] { xa::_kshap_check(v, "f"); }); };
  EXPECT_EQ(k({0, 2, 3, 4, 4, 0, 0, 0, 0}), "");
  // v[4] = 5 exceeds v[3] = 4 while v[6] is 0; equal values pass without a distribution.
  EXPECT_EQ(k({0, 2, 3, 4, 5, 0, 0, 0, 0}), "f: sampled coalitions need a size distribution");
  EXPECT_EQ(k({0, 2, 3, 4, 5, 0, 1, 0, 0}), "");
  EXPECT_EQ(k({0, 2, 3, 4, 5, 0, 1, -1, 0}), "f: negative count");
  EXPECT_EQ(k({0, 0, 3, 4, 5, 0, 1, 0, 0}), "f: needs background rows, features and samples >= fixed samples");
  EXPECT_EQ(k({0, 1, 3, 4, 3, 0, 1, 0, 0}), "f: needs background rows, features and samples >= fixed samples");
  EXPECT_EQ(xa::_count(3, "f"), 3);
  EXPECT_EQ(refusal_of([] { xa::_count(-1, "f"); }), "f: negative count");
}

}  // namespace
