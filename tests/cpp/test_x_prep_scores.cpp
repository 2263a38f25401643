// The p-value and digamma routines of the feature scores: their fixed table, agreement with
// float64 references, and the shift loops that must end on hostile arguments.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "x_prep/mutual_info.hpp"
#include "x_prep/stats.hpp"

namespace st = deruzo::x_prep::stats;
namespace mi = deruzo::x_prep::mutual_info;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Regularised incomplete beta I_x(a, b) in float64 (continued fraction, symmetry switch).
double betacf64(double a, double b, double x) {
  const double tiny = 1e-300;
  double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(d) < tiny) d = tiny;
  d = 1.0 / d;
  double h = d;
  // Each turn applies two coefficients, the even one and then the odd one. With b = 1 the first is
  // 0, so d and c both return to 1, the odd step multiplies h by 1 and the loop ends at m = 1.
  for (int m = 1; m < 100000; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < 1e-15) break;
  }
  return h;
}
double betainc64(double a, double b, double x) {
  // The ends are answered first because log(x) or log1p(-x) would be infinite there.
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // Working with logarithms keeps the gamma factors from overflowing for large a and b, and log1p
  // keeps the digits of 1 - x when x is small.
  const double lbt = std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
  // The fraction converges fast below this bound. Above it, I_x(a, b) = 1 - I_(1-x)(b, a) moves
  // the work to the fast side. For a = b = 1 and x = 0.5 the bound is 0.5, so the mirrored form
  // runs and gives 1 - 0.25 * 2 = 0.5.
  if (x < (a + 1.0) / (a + b + 2.0)) return std::exp(lbt) * betacf64(a, b, x) / a;
  return 1.0 - std::exp(lbt) * betacf64(b, a, 1.0 - x) / b;
}
// The upper tail of the F distribution as a beta integral. F = 0 gives x = 1 and a tail of 1, and
// x falls towards 0 as F grows.
double f_sf64(double d1, double d2, double F) { return betainc64(d2 / 2, d1 / 2, d2 / (d2 + d1 * F)); }

// psi(x) in float64: shift to 20, then the asymptotic series.
double digamma64(double x) {
  // Each shift uses psi(x) = psi(x + 1) - 1 / x, so x = 1 collects 1/1 to 1/19 before the series
  // runs at 20. The first term the series leaves out is about 7e-16 there.
  double acc = 0.0;
  while (x < 20.0) acc -= 1.0 / x++;
  const double r = 1.0 / (x * x);
  return acc + std::log(x) - 0.5 / x - r * (1.0 / 12 - r * (1.0 / 120 - r * (1.0 / 252 - r * (1.0 / 240))));
}

struct Expect {
  const char* name;
  float got, want;
};

}  // namespace

TEST(XPrepScores, FixedTable) {
  // The calls run while the table is being built, so a shift loop that fails to end would hang
  // here, before the first comparison.
  const Expect table[] = {
      {"lgammaf(1)", st::lgammaf(1), 0.0f},
      {"lgammaf(2)", st::lgammaf(2), 0.0f},
      {"lgammaf(0.5)", st::lgammaf(0.5f), 0.57236385f},
      {"lgammaf(3)", st::lgammaf(3), 0.69314766f},
      {"lgammaf(10)", st::lgammaf(10), 12.801828f},
      {"lgammaf(100)", st::lgammaf(100), 359.13422f},
      {"lgammaf(0)", st::lgammaf(0.0f), kInf},
      {"lgammaf(-0)", st::lgammaf(-0.0f), kInf},
      {"lgammaf(subnormal)", st::lgammaf(std::bit_cast<float>(0x00000007u)), kInf},
      {"lgammaf(-0.5)", st::lgammaf(-0.5f), kNaN},
      {"lgammaf(+inf)", st::lgammaf(kInf), kNaN},
      {"lgammaf(NaN)", st::lgammaf(kNaN), kNaN},
      {"lgammaf(-inf)", st::lgammaf(-kInf), kNaN},
      {"lgammaf(-1e30)", st::lgammaf(-1e30f), kNaN},
      {"f_sf(1,10,2)", st::f_sf(1, 10, 2), 0.18766987f},
      {"f_sf(2,30,0.5)", st::f_sf(2, 30, 0.5f), 0.61149573f},
      {"f_sf(3,96,4)", st::f_sf(3, 96, 4), 0.009906319f},
      {"f_sf(2,2,1)", st::f_sf(2, 2, 1), 0.5f},
      {"f_sf(1,1,1)", st::f_sf(1, 1, 1), 0.5f},
      {"f_sf(1,1e6,3.84)", st::f_sf(1, 1000000, 3.84f), 0.050043795f},
      {"f_sf(1,10,0)", st::f_sf(1, 10, 0), 1.0f},
      {"f_sf(1,10,-1)", st::f_sf(1, 10, -1), 1.0f},
      {"f_sf(0,10,2)", st::f_sf(0, 10, 2), 1.0f},
      {"f_sf(1,0,2)", st::f_sf(1, 0, 2), 0.0f},
      {"f_sf(1,10,inf)", st::f_sf(1, 10, kInf), 0.0f},
      {"f_sf(1,10,NaN)", st::f_sf(1, 10, kNaN), kNaN},
      {"digammaf(-inf)", mi::digammaf(-kInf), kNaN},
      {"digammaf(-3e7)", mi::digammaf(-3e7f), kNaN},
      {"digammaf(-1e30)", mi::digammaf(-1e30f), kNaN},
      {"digammaf(NaN)", mi::digammaf(kNaN), kNaN},
  };
  // A wanted NaN accepts whatever payload comes back. The other rows compare bits, so a -0 for
  // lgammaf(1) would fail.
  for (const Expect& e : table) {
    if (std::isnan(e.want))
      EXPECT_TRUE(std::isnan(e.got)) << e.name << " gave " << e.got;
    else
      EXPECT_EQ(bits(e.got), bits(e.want)) << e.name << " gave " << e.got;
  }
}

TEST(XPrepScores, DigammaNearKnownValues) {
  // A few float32 ulps of psi(1) and psi(2); 6 takes no shift step.
  EXPECT_NEAR(mi::digammaf(1), -0.5772157f, 4e-7f);
  // psi(2) = psi(1) + 1, so this value and the one above must differ by exactly one up to
  // rounding.
  EXPECT_NEAR(mi::digammaf(2), 0.4227843f, 2e-7f);
  EXPECT_NEAR(mi::digammaf(6), 1.7061177f, 4e-7f);
}

TEST(XPrepScores, FSurvivalAgainstFloat64) {
  const float d1s[] = {1, 2, 3, 5, 9, 20, 63};
  const float d2s[] = {1, 2, 5, 10, 30, 97, 400, 1000};
  const float Fs[] = {0.01f, 0.3f, 0.9f, 1.0f, 1.7f, 3.2f, 6.5f, 12.0f, 40.0f};
  // Counts the points really compared, so that the floor on ref cannot quietly empty the test.
  int checked = 0;
  for (float d1 : d1s)
    for (float d2 : d2s)
      for (float F : Fs) {
        const double ref = f_sf64(d1, d2, F);
        // Far in the tail the relative bound below is not asked for.
        if (ref < 1e-6) continue;
        const float got = st::f_sf(d1, d2, F);
        EXPECT_NEAR(got, ref, 1e-3 * ref) << "d1 " << d1 << " d2 " << d2 << " F " << F;
        ++checked;
      }
  // The grid has 7 * 8 * 9 = 504 points, so at most 103 may be skipped.
  EXPECT_GT(checked, 400);
}

TEST(XPrepScores, FSurvivalKeepsItsDigitsForLargeD2) {
  // The degrees of freedom of tests over 10^4 to 10^8 rows; the reference is the float64
  // continued fraction, good to ~1e-12 here.
  const float d1s[] = {1, 2, 7, 99};
  const float d2s[] = {1e4f, 99990, 1e6f, 9999990, 1e8f};
  const float Fs[] = {0.05f, 0.5f, 1.0f, 1.3f, 2.5f, 6.0f, 15.0f, 30.0f};
  int checked = 0;
  for (float d1 : d1s)
    for (float d2 : d2s)
      for (float F : Fs) {
        const double ref = f_sf64(d1, d2, F);
        const float got = st::f_sf(d1, d2, F);
        // The gap from ref, rounded to float, to the next float above it.
        const double ulp = std::nextafter(static_cast<float>(ref), kInf) - static_cast<float>(ref);
        // The fixed 1e-6 carries most of the allowance: just above 0.5, four ulps come to only
        // about 2.4e-7. For a ref near 0 it is practically the whole bound.
        EXPECT_LE(std::fabs(got - ref), 4 * ulp + 1e-6) << "d1 " << d1 << " d2 " << d2 << " F " << F;
        EXPECT_TRUE(got >= 0.0f && got <= 1.0f) << got;
        ++checked;
      }
  // 4 * 5 * 8 points, with none skipped.
  EXPECT_EQ(checked, 160);
}

TEST(XPrepScores, FSurvivalBitsIgnoreFlushModes) {
  // Flush-to-zero and denormals-are-zero change no bit of the binary64 path.
  std::vector<std::uint32_t> want;
  // Both passes go through this one lambda, so they visit the 84 points in the same order and
  // want[i] belongs to the same arguments.
  auto grid = [](auto&& visit) {
    for (float d1 : {1.0f, 3.0f, 40.0f})
      for (float d2 : {1.0f, 30.0f, 5e4f, 3e7f})
        for (float F : {1e-30f, 1e-3f, 0.7f, 2.0f, 80.0f, 1e5f, 3e38f}) visit(st::f_sf(d1, d2, F));
  };
  // The control register belongs to the thread, so its old value has to come back at the end or
  // later tests would run with flushing on.
  const unsigned saved = _mm_getcsr();
  // The reference pass runs with the default state: exceptions masked, rounding to nearest and
  // both flush modes off.
  _mm_setcsr(0x1F80);
  grid([&](float v) { want.push_back(bits(v)); });
  _mm_setcsr(0x1F80 | 0x8040);
  std::size_t i = 0;
  // EXPECT does not leave the test on a mismatch, so the restore below still runs.
  grid([&](float v) { EXPECT_EQ(bits(v), want[i++]) << i; });
  _mm_setcsr(saved);
  EXPECT_EQ(i, want.size());
}

TEST(XPrepScores, LogGammaAndDigammaAgainstFloat64) {
  // Steps of 1 up to 100, then of 37, ending at 9979.
  for (int i = 1; i <= 10000; i += (i < 100 ? 1 : 37)) {
    const double x = i;
    const double lg = std::lgamma(x), dg = digamma64(x);
    // The absolute 2e-6 covers the zeros of lgamma at 1 and 2, where a relative bound would allow
    // nothing. The relative part takes over once the reference exceeds 2 in size.
    EXPECT_TRUE(std::fabs(st::lgammaf(static_cast<float>(x)) - lg) <= std::max(2e-6, 1e-6 * std::fabs(lg))) << "lgammaf " << i;
    EXPECT_TRUE(std::fabs(mi::digammaf(static_cast<float>(x)) - dg) <= std::max(2e-6, 1e-6 * std::fabs(dg))) << "digammaf " << i;
  }
}
