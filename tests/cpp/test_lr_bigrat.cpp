/*
 * Tests exact arithmetic on unbounded naturals (Nat) and signed fractions (Rat) and its single
 * rounding to float32. Small operands are checked against 128-bit integers, large ones by
 * algebraic identities, since no built-in type can hold them. Fractions are built from integers or
 * doubles, combined, and compared by value; nat_f32 and rat_f32 then round, returning a value and
 * an overflow flag. The last test uses the processor's own double-to-float conversion as the
 * reference.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "common/refusal.hpp"
#include "sequence/bigrat.hpp"

using namespace deruzo::sequence;
using u128 = unsigned __int128;

namespace {

// Limbs are 32 bits, least significant first, with no zero limb on top: 2^32 + 5 becomes {5, 1}
// and 0 the empty list.
Nat nat128(u128 v) {
  Nat r;
  while (v != 0) {
    r.limbs.push_back(static_cast<std::uint32_t>(v));
    v >>= 32;
  }
  return r;
}

u128 value128(const Nat& a) {
  EXPECT_LE(a.limbs.size(), 4u);
  u128 v = 0;
  for (std::size_t i = a.limbs.size(); i-- > 0;) v = (v << 32) | a.limbs[i];
  return v;
}

bool normal(const Nat& a) { return a.limbs.empty() || a.limbs.back() != 0; }

Nat pow2(std::int64_t k) { return nshl(nat_of_u64(1), k); }

std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Random value of up to 64 bits with a random length, so carries and empty limbs occur.
std::uint64_t draw(std::mt19937_64& g) {
  const int width = static_cast<int>(g() % 65);
  if (width == 0) return 0;
  const std::uint64_t v = g();
  // Shifting a 64-bit one by 64 is undefined, so the full width skips the mask.
  return width == 64 ? v : v & ((std::uint64_t{1} << width) - 1);
}

}  // namespace

// Operands stay within 64 bits so that the sum (65 bits), the product (128) and a shift by up to
// 63 (127) fit the u128 reference.
TEST(LrBigratNat, AgreesWithWideIntegersOnRandomOperands) {
  std::mt19937_64 g(7);
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t a = draw(g), b = draw(g);
    const Nat A = nat_of_u64(a), B = nat_of_u64(b);
    const Nat sum = nadd(A, B), prod = nmul(A, B);
    EXPECT_EQ(value128(sum), u128{a} + b);
    EXPECT_EQ(value128(prod), u128{a} * b);
    EXPECT_TRUE(normal(sum) && normal(prod));
    // nsub works on naturals, so the larger operand goes first.
    const std::uint64_t hi = std::max(a, b), lo = std::min(a, b);
    const Nat diff = nsub(nat_of_u64(hi), nat_of_u64(lo));
    EXPECT_EQ(value128(diff), u128{hi - lo});
    EXPECT_TRUE(normal(diff));
    const int k = static_cast<int>(g() % 64);
    EXPECT_EQ(value128(nshl(A, k)), u128{a} << k);
    EXPECT_EQ(value128(nshr(A, k)), u128{a >> k});
    // True if a set bit is lost by shifting right by k: for a = 12, k = 2 loses 00 and k = 3 loses
    // 100. With k = 0 nothing is lost.
    EXPECT_EQ(low_bits_set(A, k), k > 0 && (a & ((std::uint64_t{1} << k) - 1)) != 0);
    EXPECT_EQ(ncmp(A, B), a < b ? -1 : (a > b ? 1 : 0));
    EXPECT_EQ(bitlen(A), a == 0 ? 0 : 64 - __builtin_clzll(a));
  }
}

TEST(LrBigratNat, LargeOperandsKeepTheRingLaws) {
  std::mt19937_64 g(11);
  auto big = [&g](int limbs) {
    Nat r;
    for (int i = 0; i < limbs; ++i) r.limbs.push_back(static_cast<std::uint32_t>(g()));
    // A top limb of 1 to 7 keeps the number free of leading zero limbs.
    r.limbs.push_back(1u + static_cast<std::uint32_t>(g() % 7));
    return r;
  };
  for (int i = 0; i < 50; ++i) {
    const Nat a = big(1 + i), b = big(40 - i % 30), c = big(3 + i % 5);
    EXPECT_EQ(ncmp(nmul(a, nadd(b, c)), nadd(nmul(a, b), nmul(a, c))), 0);
    EXPECT_EQ(ncmp(nsub(nadd(a, b), b), a), 0);
    const int k = static_cast<int>(g() % 200);
    EXPECT_EQ(ncmp(nshr(nshl(a, k), k), a), 0);
    EXPECT_EQ(ncmp(nshl(a, k), nmul(a, pow2(k))), 0);
    // Subtracting equal values leaves the empty list.
    EXPECT_TRUE(nzero(nsub(nmul(a, b), nmul(b, a))));
  }
  EXPECT_TRUE(nzero(nshr(nat_of_u64(5), 64)));
  EXPECT_TRUE(nzero(nmul(Nat{}, nat_of_u64(9))));
}

TEST(LrBigratRat, ConstructorsFollowTheirDefinitions) {
  // The magnitude 2^63 does not fit a signed 64-bit integer, so negating in that type would
  // overflow.
  const Rat m = Rat::of(INT64_MIN);
  EXPECT_TRUE(m.neg);
  EXPECT_EQ(ncmp(m.num, pow2(63)), 0);
  EXPECT_EQ(ncmp(m.den, nat_of_u64(1)), 0);
  const Rat z = Rat::of(0);
  EXPECT_TRUE(z.num.limbs.empty());
  const Rat f = Rat::frac(-3, -1);  // the denominator is read as 2^64 - 1
  EXPECT_TRUE(f.neg);
  EXPECT_EQ(ncmp(f.den, nat128((u128{1} << 64) - 1)), 0);

  for (const double zero : {0.0, -0.0}) {
    const Rat r = rat_of_f64(zero);
    EXPECT_FALSE(r.neg);
    EXPECT_TRUE(nzero(r.num));
    EXPECT_EQ(ncmp(r.den, nat_of_u64(1)), 0);
  }
  const Rat one = rat_of_f64(1.0);
  // Fractions from doubles are not reduced: 1.0 is its 53-bit significand over 2^52, and 0.5 the
  // same over 2^53.
  EXPECT_EQ(ncmp(one.num, pow2(52)), 0);
  EXPECT_EQ(ncmp(one.den, pow2(52)), 0);
  const Rat half = rat_of_f64(0.5);
  EXPECT_EQ(ncmp(half.num, pow2(52)), 0);
  EXPECT_EQ(ncmp(half.den, pow2(53)), 0);
  const Rat tiny = rat_of_f64(4.9406564584124654e-324);
  EXPECT_EQ(ncmp(tiny.num, nat_of_u64(1)), 0);
  EXPECT_EQ(ncmp(tiny.den, pow2(1074)), 0);
  const Rat big = rat_of_f64(-0x1.8p+60);
  EXPECT_TRUE(big.neg);
  EXPECT_EQ(ncmp(big.num, nshl(nat_of_u64(3), 59)), 0);
  EXPECT_EQ(ncmp(big.den, nat_of_u64(1)), 0);
  // Infinity is not refused; its fields are read like those of a finite number, 2^52 * 2^(2047 -
  // 1075) = 2^1024.
  const Rat inf = rat_of_f64(INFINITY);
  EXPECT_EQ(ncmp(inf.num, pow2(1024)), 0);
}

TEST(LrBigratRat, SignsAndComparisons) {
  const Rat a = rat_of_f64(0.375), b = Rat::frac(-5, 7);
  const Rat zero_sum = radd(a, rneg(a));
  EXPECT_TRUE(nzero(zero_sum.num));
  EXPECT_FALSE(zero_sum.neg);
  EXPECT_FALSE(rneg(Rat::of(0)).neg);
  Rat negative_zero = Rat::of(0);
  negative_zero.neg = true;
  EXPECT_EQ(rcmp(Rat::of(0), negative_zero), 0);
  // Over 56, a = 3/8 is 21/56 and b = -5/7 is -40/56, which gives the sum -19/56 and the
  // difference 61/56.
  EXPECT_EQ(rcmp(radd(a, b), Rat::frac(21 - 40, 56)), 0);
  EXPECT_EQ(rcmp(rsub(a, b), Rat::frac(21 + 40, 56)), 0);
  EXPECT_EQ(rcmp(rsub(b, a), Rat::frac(-61, 56)), 0);
  EXPECT_EQ(rcmp(rmul(a, b), Rat::frac(-15, 56)), 0);
  EXPECT_EQ(rcmp(rdiv(a, b), Rat::frac(-21, 40)), 0);
  EXPECT_EQ(rcmp(rdiv(b, b), Rat::of(1)), 0);
  EXPECT_FALSE(rmul(b, Rat::of(0)).neg);
  EXPECT_EQ(rcmp(b, a), -1);
  EXPECT_EQ(rcmp(a, b), 1);
  EXPECT_EQ(rcmp(Rat::frac(-1, 3), Rat::frac(-1, 2)), 1);
  EXPECT_EQ(rcmp(Rat::frac(2, 4), Rat::frac(1, 2)), 0);
  for (const bool sign : {false, true}) {
    Rat z = Rat::of(0);
    z.neg = sign;
    try {
      rdiv(a, z);
      ADD_FAILURE() << "no refusal";
    } catch (const deruzo::Refusal& r) {
      EXPECT_EQ(std::string(r.what()), "bigrat: division by zero");
    }
  }
}

TEST(LrBigratRound, RoundsOnceToNearestEven) {
  struct Case {
    Nat num, den;
    bool negative;
    bool overflow;
    std::uint32_t bits;
  };
  const Nat one = nat_of_u64(1);
  // 2^128 - 2^103 lies halfway between the largest float and 2^128, and the tie goes to the even
  // 2^128, hence overflow. Results under 2^-126 become +0.0 whatever the sign, but the range is
  // judged after rounding: (2^25 - 1) / 2^151 rounds at 24 bits to 2^-126 and is kept.
  const Case cases[] = {
      {nat_of_u64(1), nat_of_u64(3), false, false, 0x3EAAAAABu},
      {nat_of_u64(1), nat_of_u64(3), true, false, 0xBEAAAAABu},
      {nat_of_u64((1u << 24) + 1), one, false, false, 0x4B800000u},  // tie, even below
      {nat_of_u64((1u << 24) + 3), one, false, false, 0x4B800002u},  // tie, even above
      {nat_of_u64(1), nat_of_u64(10), false, false, 0x3DCCCCCDu},
      {nsub(pow2(128), pow2(103)), one, false, true, 0u},
      {nsub(pow2(128), pow2(104)), one, false, false, 0x7F7FFFFFu},
      {pow2(127), one, true, false, 0xFF000000u},
      {one, pow2(127), false, false, 0u},
      {one, pow2(127), true, false, 0u},
      {one, pow2(126), false, false, 0x00800000u},
      {nsub(pow2(25), one), pow2(151), false, false, 0x00800000u},  // rounds up to 2^-126
      {Nat{}, nat_of_u64(7), true, false, 0u},
      {nat_of_u64(6), nat_of_u64(4), false, false, 0x3FC00000u},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const F32Round r = nat_f32(cases[i].num, cases[i].den, cases[i].negative);
    EXPECT_EQ(r.overflow, cases[i].overflow) << "case " << i;
    EXPECT_EQ(bits_of(r.value), cases[i].bits) << "case " << i;
  }
}

TEST(LrBigratRound, AgreesWithTheHardwareOnExactDoubles) {
  // A float64 converts to float32 with one rounding, which the exact path must reproduce.
  std::mt19937_64 g(3);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t b = g();
    const std::uint64_t exp = 1023 - 140 + g() % 280;  // around the float32 range
    // The sign and fraction stay random while the exponent covers 2^-140 to 2^139; the field is
    // never 0 or 2047, so x is a finite normal double.
    b = (b & 0x800FFFFFFFFFFFFFull) | (exp << 52);
    double x;
    std::memcpy(&x, &b, sizeof x);
    const float want = static_cast<float>(x);
    const F32Round r = rat_f32(rat_of_f64(x));
    // Example for the skip below: 2^-126 - 0.75 * 2^-150 becomes 2^-126 in hardware, whose spacing
    // there is 2^-149, but 2^-126 - 2^-150 at 24 bits, which the exact path turns into 0.
    const float mag = std::fabs(want);
    // Just below 2^-126 the hardware rounds on the subnormal grid, not to 24 bits.
    if (std::fabs(x) < 0x1p-126 && mag == 0x1p-126f) continue;
    if (std::isinf(mag)) {
      EXPECT_TRUE(r.overflow) << x;
      EXPECT_EQ(bits_of(r.value), 0u);
    } else if (mag < 0x1p-126f) {
      EXPECT_FALSE(r.overflow);
      EXPECT_EQ(bits_of(r.value), 0u) << x;
    } else {
      EXPECT_FALSE(r.overflow);
      EXPECT_EQ(bits_of(r.value), bits_of(want)) << x;
    }
  }
}
