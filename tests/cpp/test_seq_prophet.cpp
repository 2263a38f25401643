/*
 * Checks the scalar helpers behind the prophet kernels: remainder, sine and cosine, order
 * truncation, rounding, changepoint placement and the four-piece split of a double. Where the sign
 * of a zero or a NaN matters, results are compared as bit patterns through b64 and b32.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "sequence/prophet.hpp"
#include "sequence/prophet_prep.hpp"

namespace prophet = deruzo::sequence::prophet;
namespace pp = deruzo::sequence::prophet_prep;

namespace {

std::uint64_t b64(double d) { return std::bit_cast<std::uint64_t>(d); }
std::uint32_t b32(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

// The integer remainder equals the (exact) library fmod on every finite pair, across
// exponent gaps, subnormals and signs.
TEST(ProphetRemainder, EqualsFmod) {
  std::mt19937_64 rng(7);
  const double specials[] = {0.0, -0.0, 7.0, -7.0, 14.0, -14.0, 365.25, 1e300, -1e-300, 4.9e-324, -2.5e-310, 1e15};
  for (int i = 0; i < 200000; ++i) {
    double x, y;
    // The first 144 rounds pair each special x with each special y: i = 30 gives x = 365.25 and y
    // = 7.
    if (i < 144) {
      x = specials[i % 12];
      y = std::fabs(specials[(i / 12) % 12]);
    } else {
      // The masks clear the lowest exponent bit, so the exponent is never all ones and no infinity
      // or NaN arises.
      x = std::bit_cast<double>(rng() & 0xFFEFFFFFFFFFFFFFull);  // finite patterns
      y = std::fabs(std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFFull));
      // Random patterns mostly lie far apart in exponent; these overrides add pairs of moderate
      // size.
      if (i % 3 == 0) y = std::ldexp(1.0 + (rng() % 1000) / 7.0, static_cast<int>(rng() % 40) - 20);
      if (i % 5 == 0) x = std::ldexp(static_cast<double>(rng() % 100000) - 50000.0, static_cast<int>(rng() % 30));
    }
    // A zero divisor has no remainder to compare.
    if (!(y > 0.0)) continue;
    const double want = std::fabs(x) < y ? x : std::fmod(x, y);
    ASSERT_EQ(prophet::exact_remainder(b64(x), b64(y)), b64(want)) << x << " mod " << y;
  }
}

TEST(ProphetTrig, SignsAndSpecialValues) {
  EXPECT_EQ(b32(prophet::sin32(-0.0f)), 0x80000000u);
  EXPECT_EQ(b32(prophet::sin32(0.0f)), 0u);
  EXPECT_EQ(prophet::cos32(-0.0f), 1.0f);
  const float bad[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()};
  for (float a : bad) {
    EXPECT_EQ(b32(prophet::sin32(a)), 0x7FC00000u);
    EXPECT_EQ(b32(prophet::cos32(a)), 0x7FC00000u);
  }
  // Negating the angle must flip just the sign bit of the sine and leave the cosine's bits alone.
  for (float a = -40.0f; a < 40.0f; a += 0.37f) {
    EXPECT_EQ(b32(prophet::sin32(-a)), b32(prophet::sin32(a)) ^ 0x80000000u) << a;
    EXPECT_EQ(b32(prophet::cos32(-a)), b32(prophet::cos32(a))) << a;
    EXPECT_NEAR(prophet::sin32(a), std::sin(static_cast<double>(a)), 2e-7);
    EXPECT_NEAR(prophet::cos32(a), std::cos(static_cast<double>(a)), 2e-7);
  }
}

TEST(ProphetOrders, TruncatedWithoutOverflow) {
  const struct {
    float v;
    std::int64_t k;
  } cases[] = {{2.9f, 2}, {1.0f, 1}, {0.99f, 0}, {0.0f, 0}, {-3.0f, 0}, {1e-40f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0}, {1e30f, std::int64_t{1} << 40}};
  for (const auto& c : cases) EXPECT_EQ(prophet::order_of(c.v), c.k) << c.v;
  // Each 1e30 is capped at 2^40, so the orders sum to 2^41 + 3; the count is twice that plus 5.
  const float orders[] = {1e30f, 1e30f, 3.0f};
  EXPECT_EQ(prophet::design_columns(orders, 3, 5), 2 * ((std::int64_t{2} << 40) + 3) + 5);
  const float one[] = {2.0f};
  // 2 * 2 + (INT64_MAX - 2) would overflow, so the count stops at INT64_MAX.
  EXPECT_EQ(prophet::design_columns(one, 1, INT64_MAX - 2), INT64_MAX);
}

TEST(ProphetPrep, RoundHalfEvenAndPlacement) {
  const struct {
    double x;
    std::int64_t r;
  } cases[] = {{2.5, 2}, {3.5, 4}, {7.5, 8}, {2.4999, 2}, {2.5001, 3}, {0.0, 0}, {0.5, 0}, {1.5, 2}};
  for (const auto& c : cases) EXPECT_EQ(pp::round_half_even(c.x), c.r) << c.x;
  double days[11];
  for (int i = 0; i < 11; ++i) days[i] = 100.0 + i;
  float out[4];
  // Four equal steps over indices 0 to 10 end at 2.5, 5, 7.5 and 10, which round half to even as
  // 2, 5, 8 and 10. Each day less 100 equals its index.
  pp::auto_changepoints(days, 11, 4, 100.0, 1.0, out);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[1], 5.0f);
  EXPECT_EQ(out[2], 8.0f);
  EXPECT_EQ(out[3], 10.0f);
}

TEST(ProphetPieces, RoundTrip) {
  for (double v : {0.0, -0.0, 1.5, -17000.25, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    const prophet::F64Pieces p = prophet::split_f64(b64(v));
    EXPECT_EQ(prophet::join_f64(p.p0, p.p1, p.p2, p.p3), b64(v));
  }
}
