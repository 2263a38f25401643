/*
 * Tests learning-rate rules whose results are the exact real value rounded once to float32: cosine
 * decay, warm-up with decay, one-cycle and powers. Each rule returns an LrOut with a status and a
 * value; in these tests 0 marks a decided value, 1 an overflow and 3 a cosine fraction out of
 * range, with +0.0 as the value for the last two. Expected values are mostly built from the same
 * inputs as exact fractions and rounded by rat_f32. Several inputs that call for a division by
 * zero end in a Refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/refusal.hpp"
#include "sequence/lr_exact.hpp"

using namespace deruzo::sequence;

namespace {

// The power rule at an exponent in 64 bits, as the schedules take it.
LrOut pow_exact(double scale, double ratio, std::int64_t n) { return pow_exact_wide(scale, ratio, n); }

std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

Nat pow2(std::int64_t k) { return nshl(nat_of_u64(1), k); }

// The float32 nearest to an exact rational (checked against nat_f32's own cases elsewhere).
float round_of(const Rat& r) { return rat_f32(r).value; }

void expect_out(const LrOut& got, std::int64_t status, float value, const std::string& what) {
  EXPECT_EQ(got.status, status) << what;
  EXPECT_EQ(bits_of(got.value), bits_of(value)) << what;
}

std::string refusal_of(auto&& call) {
  try {
    call();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "(none)";
}

}  // namespace

TEST(LrExactCos, TaylorSumAndBoundOfAShortSeries) {
  // The second argument counts the terms; the bound is the size of the first one left out: 1 - 1/8
  // = 7/8 and (1/16)/24 = 1/384.
  const CosTaylor t = _cos_taylor(Rat::frac(1, 2), 2);  // 1 - x^2/2, remainder x^4/4!
  EXPECT_EQ(rcmp(t.sum, Rat::frac(7, 8)), 0);
  EXPECT_EQ(rcmp(t.bound, Rat::frac(1, 384)), 0);
  const CosTaylor n = _cos_taylor(Rat::frac(-1, 2), 3);  // the sign of x plays no part
  EXPECT_EQ(rcmp(n.sum, Rat::frac(337, 384)), 0);
  EXPECT_FALSE(n.bound.neg);
  const CosTaylor big = _cos_taylor(Rat::of(3), 2);  // 1 - 9/2 is negative
  EXPECT_EQ(rcmp(big.sum, Rat::frac(-7, 2)), 0);
  const CosTaylor one = _cos_taylor(Rat::of(5), 1);
  EXPECT_EQ(rcmp(one.sum, Rat::of(1)), 0);
  EXPECT_EQ(rcmp(one.bound, Rat::frac(25, 2)), 0);
}

TEST(LrExactCos, RationalCosinesAreExact) {
  // The fractions below are points where the cosine is itself rational, so the expected value can
  // be formed without a series. For 1/3: 0.001 + 0.0495 * 3/2 = 0.07525. The entries 2/4 and 6/6
  // check that unreduced fractions are recognised too.
  const Rat base = rat_of_f64(0.001), amp = rat_of_f64(0.0495);
  struct Case {
    Rat frac;
    Rat factor;  // 1 + cos(pi frac)
  } cases[] = {
      {Rat::of(0), Rat::of(2)},         {Rat::frac(1, 3), Rat::frac(3, 2)}, {Rat::frac(1, 2), Rat::of(1)},
      {Rat::frac(2, 4), Rat::of(1)},    {Rat::frac(2, 3), Rat::frac(1, 2)}, {Rat::of(1), Rat::of(0)},
      {Rat::frac(6, 6), Rat::of(0)},
  };
  for (const Case& c : cases) {
    const float want = round_of(radd(base, rmul(amp, c.factor)));
    expect_out(_decide_cos(base, amp, c.frac), 0, want, "rational cosine");
  }
}

TEST(LrExactCos, StatusesForRangeOverflowAndUnderflow) {
  const Rat base = rat_of_f64(1.0), amp = rat_of_f64(0.5);
  expect_out(_decide_cos(base, amp, Rat::frac(-1, 5)), 3, 0.0f, "negative fraction");
  expect_out(_decide_cos(base, amp, Rat::frac(6, 5)), 3, 0.0f, "fraction above 1");
  // 1 + cos(pi/7) is about 1.9, so the value is near 4.9e38, above the float maximum of about
  // 3.4e38.
  expect_out(_decide_cos(rat_of_f64(3e38), rat_of_f64(1e38), Rat::frac(1, 7)), 1, 0.0f, "overflow");
  // About 1.19e-39 is below 2^-126 (about 1.18e-38): the result is 0 with status 0, and the
  // negative case also loses its sign.
  expect_out(_decide_cos(rat_of_f64(1e-39), rat_of_f64(1e-40), Rat::frac(1, 7)), 0, 0.0f, "underflow");
  expect_out(_decide_cos(rat_of_f64(-1e-39), rat_of_f64(1e-40), Rat::frac(1, 7)), 0, 0.0f, "negative underflow");
}

TEST(LrExactCos, MirroredFractionsAreSymmetricAboutTheMiddle) {
  // base + amp (1 + cos(pi f)) and base + amp (1 - cos(pi f)) around base + amp = 1: with
  // base 0 and amp 1/2 the two values sum to 1 exactly, and both are decided.
  const Rat base = Rat::of(0), amp = Rat::frac(1, 2);
  for (std::int64_t k = 1; k < 20; ++k) {
    const LrOut a = _decide_cos(base, amp, Rat::frac(k, 40));
    const LrOut b = _decide_cos(base, amp, Rat::frac(40 - k, 40));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    // cos(pi (40 - k)/40) = -cos(pi k/40): for k = 10 the values are about 0.8536 and 0.1464. The
    // tolerance leaves room for the rounding to float32, at most 2^-25 (about 3e-8) below 1.
    const double ca = std::cos(M_PI * static_cast<double>(k) / 40.0);
    EXPECT_NEAR(a.value, 0.5 * (1.0 + ca), 1e-7);
    EXPECT_NEAR(b.value, 0.5 * (1.0 - ca), 1e-7);
  }
  // A rising schedule (negative amplitude) is handled by comparison of the ends.
  const LrOut rising = _decide_cos(Rat::of(1), Rat::frac(-1, 4), Rat::frac(1, 4));
  ASSERT_EQ(rising.status, 0);
  EXPECT_NEAR(rising.value, 1.0 - 0.25 * (1.0 + std::sqrt(0.5)), 1e-7);
}

TEST(LrExactSchedule, WarmupAndDecayRules) {
  // Kind 1 decays linearly, kind 2 along a cosine, and kinds 0 and 7 hold the base until the
  // total. Under kind 1, steps up to the warm-up scale the base by step / warmup; with a total of
  // -1 the base is held afterwards. Traced: linear step 11 gives 0.1 - 0.099/90 = 0.0989, and
  // cosine step 55 is (55 - 10)/(100 - 10) = 1/2 of the way, the mean 0.0505.
  const double base = 0.1, fin = 0.001;
  const Rat B = rat_of_f64(base), F = rat_of_f64(fin);
  struct Case {
    std::int64_t kind, warmup, total, step;
    Rat exact;
  } cases[] = {
      {1, 10, 100, 0, Rat::of(0)},
      {1, 0, 100, 0, Rat::of(0)},
      {1, 10, 100, 3, rmul(B, Rat::frac(3, 10))},
      {1, 10, 100, -4, rmul(B, Rat::frac(-4, 10))},
      {1, 10, 100, 10, B},
      {1, 10, 100, 11, radd(B, rdiv(rsub(F, B), Rat::of(90)))},
      {1, 10, 100, 100, F},
      {1, 10, 100, 250, F},
      {0, 10, 100, 50, B},
      {7, 10, 100, 99, B},
      {0, 10, 100, 100, F},
      {1, 10, -1, 500, B},
      {2, 10, -1, 11, B},
      {2, 10, 100, 55, rdiv(radd(B, F), Rat::of(2))},
      {2, 10, 100, 100, F},
      {1, -5, 20, -7, rmul(B, Rat::frac(7, 5))},  // signed quotient of two negative counts
      {1, -5, 20, 0, radd(B, rmul(rsub(F, B), Rat::frac(5, 25)))},
  };
  for (const Case& c : cases) {
    const std::string what = "kind " + std::to_string(c.kind) + " warmup " + std::to_string(c.warmup) + " total " +
                             std::to_string(c.total) + " step " + std::to_string(c.step);
    expect_out(schedule_exact(c.kind, base, fin, c.warmup, c.total, c.step), 0, round_of(c.exact), what);
  }
  expect_out(schedule_exact(1, 0.1, 1e39, 10, 100, 100), 1, 0.0f, "overflow");
  expect_out(schedule_exact(1, 0.1, 1e39, 10, 100, 99), 1, 0.0f, "overflow on the way");
  expect_out(schedule_exact(1, 0.1, 0.0, 4, 100, 4), 0, round_of(rat_of_f64(0.1)), "end of the warm-up");
  // Step 0 with a warm-up of 0 is one of the cases above and gives 0; a step of -1 would need -1/0
  // and is refused.
  EXPECT_EQ(refusal_of([] { schedule_exact(1, 0.1, 0.0, 0, 100, -1); }),
            "schedule_exact: negative step with a warm-up of 0 steps");
  // Extreme counts: differences beyond int64 stay exact.
  const LrOut wide = schedule_exact(1, 1.0, 0.0, INT64_MIN + 1, INT64_MAX, 0);
  // With w = 2^63 - 1 the warm-up is -w and the total w, so progress at step 0 is w/(2w) = 1/2,
  // though 2w does not fit int64.
  EXPECT_EQ(wide.status, 0);
  EXPECT_EQ(wide.value, 0.5f);
}

TEST(LrExactOnecycle, PhasesAndDirectValues) {
  const double max_lr = 0.1, div = 25.0, fdiv = 1e4;
  const Rat M = rat_of_f64(max_lr);
  // Start and end rates are formed as fractions, about 0.004 and 4e-7, because a double division
  // would round before the final rounding.
  const Rat I = rdiv(M, rat_of_f64(div));
  const Rat F = rdiv(I, rat_of_f64(fdiv));
  for (const bool linear : {true, false}) {
    for (const bool three : {false, true}) {
      const std::string what = std::string(linear ? "linear" : "cosine") + (three ? " three" : " two");
      expect_out(onecycle_exact(linear, three, max_lr, div, fdiv, 30.0, 60.0, 100, 0), 0, round_of(I), what + " step 0");
      expect_out(onecycle_exact(linear, three, max_lr, div, fdiv, 30.0, 60.0, 100, 30), 0, round_of(M), what + " peak");
      // The last phase ends at step total - 1, here 99, and not at 100.
      expect_out(onecycle_exact(linear, three, max_lr, div, fdiv, 30.0, 60.0, 100, 99), 0, round_of(F), what + " last");
    }
    // A first phase of zero length gives max_lr for every step up to it.
    expect_out(onecycle_exact(linear, false, max_lr, div, fdiv, 0.0, 0.0, 100, -3), 0, round_of(M), "empty first");
    expect_out(onecycle_exact(linear, false, max_lr, div, fdiv, 0.0, 0.0, 100, 0), 0, round_of(M), "empty first");
    // A last phase of zero length gives the minimum past its end.
    expect_out(onecycle_exact(linear, true, max_lr, div, fdiv, 30.0, 99.0, 100, 150), 0, round_of(F), "empty last");
  }
  // Linear: the midpoint of the first phase and extrapolation past the end.
  expect_out(onecycle_exact(true, false, max_lr, div, fdiv, 30.0, 0.0, 100, 15), 0,
             round_of(radd(I, rmul(rsub(M, I), Rat::frac(1, 2)))), "linear midpoint");
  // The phase runs from 30 to 90, so step 100 lies at 70/60: the linear rule goes on past the
  // minimum, to about -0.0167.
  expect_out(onecycle_exact(true, false, max_lr, div, fdiv, 30.0, 0.0, 91, 100), 0,
             round_of(radd(M, rmul(rsub(F, M), Rat::frac(70, 60)))), "linear extrapolation");
  // Cosine: the middle of a phase is the mean; one phase length past the end mirrors;
  // further gives status 3.
  expect_out(onecycle_exact(false, false, max_lr, div, fdiv, 30.0, 0.0, 100, 15), 0,
             round_of(rdiv(radd(I, M), Rat::of(2))), "cosine midpoint");
  // Steps 80 and 100 sit at 50/60 and 70/60 of the phase, equally far from its end, and so share a
  // cosine. Step 160, at 130/60, is more than two phase lengths in and has status 3.
  const LrOut before = onecycle_exact(false, false, max_lr, div, fdiv, 30.0, 0.0, 91, 80);
  const LrOut after = onecycle_exact(false, false, max_lr, div, fdiv, 30.0, 0.0, 91, 100);
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(bits_of(after.value), bits_of(before.value));
  expect_out(onecycle_exact(false, false, max_lr, div, fdiv, 30.0, 0.0, 91, 160), 3, 0.0f, "far past");
  for (const double zero : {0.0, -0.0}) {
    EXPECT_EQ(refusal_of([zero] { onecycle_exact(true, false, 0.1, zero, 1e4, 30.0, 0.0, 100, 5); }),
              "bigrat: division by zero");
    EXPECT_EQ(refusal_of([zero] { onecycle_exact(false, true, 0.1, 25.0, zero, 30.0, 60.0, 100, 5); }),
              "bigrat: division by zero");
  }
}

TEST(LrExactPow, TrimKeepsContainment) {
  const Nat lo = nat_of_u64(1000), hi = nat_of_u64(1003);
  const DyadicInterval same = _trim(lo, hi, 5, 10);
  EXPECT_EQ(ncmp(same.hi, hi), 0);
  EXPECT_EQ(same.exp, 5);
  // hi has 10 bits, so 6 are dropped; lo rounds down (1000/64 to 15) and hi up (1003/64 to 16), so
  // the interval can only widen. The carry may leave hi one bit over the requested 4, and the
  // exponent grows by 6.
  const DyadicInterval t = _trim(lo, hi, 5, 4);  // s = 6
  EXPECT_EQ(ncmp(t.lo, nat_of_u64(15)), 0);
  EXPECT_EQ(ncmp(t.hi, nat_of_u64(16)), 0);
  EXPECT_EQ(t.exp, 11);
  const DyadicInterval p = _trim(nat_of_u64(1), pow2(100), 0, 8);
  EXPECT_EQ(ncmp(p.hi, pow2(7)), 0);  // no ceiling step for an exact power of two
  EXPECT_TRUE(nzero(p.lo));
  EXPECT_EQ(p.exp, 93);
}

TEST(LrExactPow, PowersAgainstExactProducts) {
  struct Case {
    double scale, ratio;
    std::int64_t n;
  } cases[] = {
      {0.1, 0.9, 1}, {0.1, 0.9, 7},   {0.1, 0.9, 100}, {3.0, -0.7, 5}, {3.0, -0.7, 6}, {-2.5, 1.1, 13},
      {1e-3, 0.5, 9}, {0.3, 3.0, 40}, {0.1, 0.9, -3},  {0.1, 2.0, -5}, {1.0, -0.3, -7},
  };
  for (const Case& c : cases) {
    Rat r = rat_of_f64(c.scale);
    const Rat q = rat_of_f64(c.ratio);
    for (std::int64_t i = 0; i < std::llabs(c.n); ++i) r = c.n > 0 ? rmul(r, q) : rdiv(r, q);
    const F32Round want = rat_f32(r);
    const LrOut got = pow_exact(c.scale, c.ratio, c.n);
    EXPECT_EQ(got.status, want.overflow ? 1 : 0) << c.scale << " " << c.ratio << " " << c.n;
    EXPECT_EQ(bits_of(got.value), bits_of(want.value)) << c.scale << " " << c.ratio << " " << c.n;
  }
}

TEST(LrExactPow, SpecialCasesAndLargeExponents) {
  expect_out(pow_exact(0.0, 5.0, 3), 0, 0.0f, "zero scale");
  // A zero scale is decided before the ratio is looked at, so a zero ratio with a negative
  // exponent, refused below, gives 0 here.
  expect_out(pow_exact(-0.0, 0.0, -3), 0, 0.0f, "zero scale before a zero ratio");
  expect_out(pow_exact(2.0, 0.0, 3), 0, 0.0f, "zero ratio");
  expect_out(pow_exact(0.1, 0.0, 0), 0, 0.1f, "zero exponent");
  expect_out(pow_exact(0.1, 7.0, 0), 0, 0.1f, "zero exponent");
  expect_out(pow_exact(3e38, 7.0, 0), 0, 3e38f, "zero exponent");
  expect_out(pow_exact(1e300, 7.0, 0), 1, 0.0f, "zero exponent overflow");
  // 0.5^126 is 2^-126, the smallest normal float; one step further is subnormal and becomes 0.
  expect_out(pow_exact(1.0, 0.5, 126), 0, 0x1p-126f, "smallest normal");
  expect_out(pow_exact(1.0, 0.5, 127), 0, 0.0f, "below the smallest normal");
  expect_out(pow_exact(1.5, 4.0, 60), 0, 0x1.8p120f, "power of two");
  expect_out(pow_exact(1.5, 4.0, 64), 1, 0.0f, "power of two overflow");
  expect_out(pow_exact(1.5, -4.0, 61), 0, -0x1.8p122f, "negative power of two");
  expect_out(pow_exact(1.5, 0.25, -60), 0, 0x1.8p120f, "negative exponent");
  expect_out(pow_exact(-1.0, -0.5, 3), 0, 8.0f * 0.015625f, "two negative signs");
  EXPECT_EQ(refusal_of([] { pow_exact(0.1, 0.0, -1); }), "pow_exact: zero ratio with a negative exponent");
  EXPECT_EQ(refusal_of([] { pow_exact(0.1, -0.0, INT64_MIN); }), "pow_exact: zero ratio with a negative exponent");
  // Exponents far beyond any exact product: decided from the trimmed bounds alone.
  expect_out(pow_exact(1.0, 3.0, INT64_MAX), 1, 0.0f, "overflow");
  // The growth per step is tiny, but 2^62 * 1e-7 is about 4.6e11, so the power is near e^(4.6e11).
  expect_out(pow_exact(1.0, 1.0000001, std::int64_t{1} << 62), 1, 0.0f, "slow overflow");
  expect_out(pow_exact(1.0, 0.9999999, std::int64_t{1} << 62), 0, 0.0f, "slow underflow");
  expect_out(pow_exact(0.1, 0.3, INT64_MIN), 1, 0.0f, "negative exponent overflow");
  expect_out(pow_exact(5.0, 1.0, INT64_MAX), 0, 5.0f, "unit ratio");
  // INT64_MAX is odd, so the ratio's sign remains.
  expect_out(pow_exact(5.0, -1.0, INT64_MAX), 0, -5.0f, "negative unit ratio");
  expect_out(pow_exact_wide(5.0, 0.5, -(Wide{1} << 64)), 1, 0.0f, "beyond int64");
  // Agrees with a long exact product where one is still affordable.
  Rat r = rat_of_f64(0.05);
  const Rat q = rat_of_f64(0.999);
  for (int i = 0; i < 3000; ++i) r = rmul(r, q);
  expect_out(pow_exact(0.05, 0.999, 3000), 0, rat_f32(r).value, "long product");
}
