// The float-float number: error-free transformations, the arithmetic against exact
// binary128 values, the kernels on small cases and the flushing of subnormal inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "x_linear/ff.hpp"

using deruzo::x_linear::FF;
namespace xl = deruzo::x_linear;
using test_support::bits;

namespace {

using Q = __float128;
// Binary128 has 113 significant bits, so the sum isn't rounded while the last bit of lo lies
// within 113 bits of the top of hi.
Q exact(FF a) { return static_cast<Q>(a.hi) + static_cast<Q>(a.lo); }
// Signed relative error; want must not be zero. The narrowing to double comes after the division,
// so the small difference is taken at full precision.
double rel(Q got, Q want) { return static_cast<double>((got - want) / want); }

// A normalised float-float value with a random lo part.
FF random_ff(std::mt19937& g, float scale) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float hi = scale * u(g);
  // Keeps |lo| at or below |hi| * 2^-25, less than half a unit in the last place of hi. It also
  // meets the precondition of fast_two_sum, that the first operand is the larger in magnitude.
  const float lo = hi * 0x1p-25f * u(g);
  return xl::fast_two_sum(hi, lo);
}

}  // namespace

TEST(XLinearFF, ErrorFreeTransformations) {
  // Below 2^-24, half the spacing of floats just above 1, so the rounded sum is 1 and all of t has
  // to come back in lo.
  const float t = 0x1p-30f;
  EXPECT_EQ(bits(xl::two_sum(1.0f, t).hi), bits(1.0f));
  EXPECT_EQ(bits(xl::two_sum(1.0f, t).lo), bits(t));
  const FF a = xl::ff_add_f(FF{1.0f, 0.0f}, t);
  EXPECT_EQ(bits(a.hi), bits(1.0f));
  EXPECT_EQ(bits(a.lo), bits(t));
  std::mt19937 g(5);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  for (int i = 0; i < 1000; ++i) {
    const float x = u(g), y = u(g);
    const FF s = xl::two_sum(x, y), p = xl::two_prod(x, y);
    // Equality, not a tolerance: in this range the rounding error of a float sum or product is
    // itself a float, so the pair loses nothing.
    EXPECT_TRUE(exact(s) == static_cast<Q>(x) + static_cast<Q>(y));
    EXPECT_TRUE(exact(p) == static_cast<Q>(x) * static_cast<Q>(y));
  }
}

TEST(XLinearFF, ArithmeticAgainstExactValues) {
  std::mt19937 g(11);
  for (int i = 0; i < 2000; ++i) {
    const FF a = random_ff(g, 10.0f), b = random_ff(g, 3.0f);
    // The signs of a and b are random, so both the sum and the difference meet cancellation, and
    // the bound is relative to the reduced result.
    EXPECT_LT(std::fabs(rel(exact(xl::ff_add(a, b)), exact(a) + exact(b))), 0x1p-44) << i;
    EXPECT_LT(std::fabs(rel(exact(xl::ff_sub(a, b)), exact(a) - exact(b))), 0x1p-44) << i;
    EXPECT_LT(std::fabs(rel(exact(xl::ff_mul(a, b)), exact(a) * exact(b))), 0x1p-44) << i;
    EXPECT_LT(std::fabs(rel(exact(xl::ff_div(a, b)), exact(a) / exact(b))), 0x1p-43) << i;
    // The absolute value of the pair negates both parts together: (-3, 2^-25) becomes (3, -2^-25).
    // Taking fabs of each part would change the value.
    const FF pa = FF{std::fabs(a.hi), a.hi < 0 ? -a.lo : a.lo};
    const Q root = exact(xl::ff_sqrt(pa));
    // Squaring the root avoids needing a binary128 square root, but doubles its relative error:
    // 2^-43 here allows about 2^-44 in the root.
    EXPECT_LT(std::fabs(rel(root * root, exact(pa))), 0x1p-43) << i;
  }
}

TEST(XLinearFF, EdgeCases) {
  const FF third = xl::ff_div(FF{1.0f, 0.0f}, FF{3.0f, 0.0f});
  EXPECT_EQ(bits(third.hi), bits(1.0f / 3.0f));
  EXPECT_LT(std::fabs(rel(exact(third), Q(1) / Q(3))), 0x1p-47);
  EXPECT_EQ(bits(xl::ff_to_f32(FF{1.0f, 0x1p-24f})), bits(1.0f));                // tie to even
  EXPECT_EQ(bits(xl::ff_to_f32(FF{1.0f, 0x1p-23f})), bits(1.0f + 0x1p-23f));
  // A subnormal part acts as a zero of its sign.
  const float sub = 0x1p-140f;
  EXPECT_EQ(bits(xl::ff_add_f(FF{2.0f, 0.0f}, sub).hi), bits(2.0f));
  // An unflushed sum would carry 2^-140 into lo, so the expected +0 shows that the input was
  // flushed.
  EXPECT_EQ(bits(xl::ff_add_f(FF{2.0f, 0.0f}, sub).lo), bits(0.0f));
  EXPECT_EQ(bits(xl::ff_to_f32(FF{sub, sub})), bits(0.0f));
  // f_sub_ff is x - A; ff_mul_f is A * w.
  EXPECT_TRUE(exact(xl::f_sub_ff(5.0f, FF{2.0f, 0x1p-30f})) == Q(3) - Q(0x1p-30f));
  EXPECT_TRUE(exact(xl::ff_mul_f(FF{3.0f, 0x1p-30f}, 2.0f)) == Q(6) + Q(0x1p-29f));
}

TEST(XLinearFF, ColumnMeanAndCross) {
  // Rows 0..4 of a 5 x 2 matrix; weights in w[10..14].
  std::vector<float> X = {1, 10, 2, 20, 3, 30, 4, 40, 5, 50};
  std::vector<float> w(15, 0.0f);
  // The weights start at offset 10 behind zeros, so a weighted sum that ignored the offset would
  // read zeros for these five rows.
  for (int r = 0; r < 5; ++r) w[10 + r] = static_cast<float>(r + 1);
  const FF five{5.0f, 0.0f};
  // The empty range [0, 0) holds no row out, and the 0 before the total selects the plain sum: 150
  // / 5 = 30. The divisor is passed in, so it has to match the rows or weights kept.
  EXPECT_EQ(xl::ff_to_f32(xl::ff_col_mean(X.data(), 2, 1, 5, 0, 0, w.data(), 10, 0, five)), 30.0f);
  // Held-out rows [1, 3): rows 0, 3, 4 remain.
  EXPECT_EQ(xl::ff_to_f32(xl::ff_col_mean(X.data(), 2, 0, 5, 1, 3, w.data(), 10, 0, FF{3.0f, 0.0f})),
            static_cast<float>((1.0 + 4.0 + 5.0) / 3.0));
  // Weighted: sum w x / 15 = (1 + 4 + 9 + 16 + 25) / 15.
  EXPECT_EQ(xl::ff_to_f32(xl::ff_col_mean(X.data(), 2, 0, 5, 0, 0, w.data(), 10, 3, FF{15.0f, 0.0f})),
            static_cast<float>(55.0 / 15.0));
  // Every row held out: 0 / total.
  EXPECT_EQ(bits(xl::ff_to_f32(xl::ff_col_mean(X.data(), 2, 0, 5, 0, 5, w.data(), 10, 0, five))), bits(0.0f));
  // The means of the two columns. The plain cross sum is then 40 + 10 + 0 + 10 + 40 = 100, and the
  // squares of column 0 give 4 + 1 + 0 + 1 + 4 = 10.
  const FF m0{3.0f, 0.0f}, m1{30.0f, 0.0f};
  EXPECT_EQ(xl::ff_to_f32(xl::ff_cross(X.data(), 2, 0, m0, X.data(), 2, 1, m1, 5, 0, 0, w.data(), 10, 0)), 100.0f);
  const FF ss = xl::ff_cross(X.data(), 2, 0, m0, X.data(), 2, 0, m0, 5, 0, 0, w.data(), 10, 0);
  EXPECT_EQ(ss.hi, 10.0f);
  // Weighted: sum w (x - 3)^2 = 1*4 + 2*1 + 0 + 4*1 + 5*4 = 30.
  EXPECT_EQ(xl::ff_to_f32(xl::ff_cross(X.data(), 2, 0, m0, X.data(), 2, 0, m0, 5, 0, 0, w.data(), 10, 1)), 30.0f);
}

TEST(XLinearFF, CholeskySolve) {
  // One value: b / L00 twice.
  float lh = 2.0f, ll = 0.0f, bh = 8.0f, bl = 0.0f;
  // The solution overwrites b in place: 8 / 2 = 4 going forward, then 4 / 2 = 2 going back.
  xl::ff_chol_solve(&lh, &ll, 1, &bh, &bl);
  EXPECT_EQ(bh, 2.0f);
  // L = [[2, 0], [1, 3]]: L L^T = [[4, 2], [2, 10]]; x = (1, 2) gives b = (8, 22).
  std::vector<float> Lh = {2, 99, 1, 3}, Ll = {0, 99, 0, 0}, b_hi = {8, 22}, b_lo = {0, 0};
  // Forward: 8 / 2 = 4 and (22 - 1 * 4) / 3 = 6. Back: 6 / 3 = 2 and (4 - 1 * 2) / 2 = 1. The 99
  // sits above the diagonal, where reading it would spoil the result.
  xl::ff_chol_solve(Lh.data(), Ll.data(), 2, b_hi.data(), b_lo.data());
  EXPECT_EQ(b_hi[0], 1.0f);
  EXPECT_EQ(b_hi[1], 2.0f);
  // Each step of this solve is exact in small integers, so no rounding error is left for the lo
  // parts.
  EXPECT_EQ(b_lo[0], 0.0f);
  EXPECT_EQ(b_lo[1], 0.0f);
}
