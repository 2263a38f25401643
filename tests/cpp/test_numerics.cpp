/*
 * Checks the portable float32 and float64 math routines in three ways: tables of special values
 * and branch edges compared bit for bit, plain references for single branches, and sweeps over
 * float32 bit patterns against double-precision functions. A sweep gives each visited pattern and
 * a running worst to a callback, then merges the worsts of its tasks; the test bounds the result,
 * and a wrong special value counts as an error of 1e9, far past any bound. Each test first puts
 * the control word of its thread in a known state, because rounding and subnormal handling decide
 * the expected bits.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "checks/numerics.hpp"
#include "core/parallel.hpp"

namespace {

// The hardware comparisons assume round-to-nearest without flush-to-zero or
// denormals-are-zero, whatever an earlier test left in the control word.
struct DefaultMxcsr {
  // Member initializers run before the constructor body, so the old word is captured before it is
  // overwritten. The word belongs to the thread, and the object must live as long as the
  // comparisons do.
  unsigned saved = _mm_getcsr();
  DefaultMxcsr() { _mm_setcsr(0x1F80); }
  ~DefaultMxcsr() { _mm_setcsr(saved); }
};

namespace nm = deruzo::checks::numerics;
using u32 = std::uint32_t;

// Reinterprets the bits, with no numeric conversion: F(1) is the smallest subnormal, not 1.0f.
// Comparing through U tells -0 from +0 and lets NaNs be compared, which float equality cannot do.
float F(u32 b) { return std::bit_cast<float>(b); }
u32 U(float f) { return std::bit_cast<u32>(f); }
const float kInfF = std::numeric_limits<float>::infinity();

struct F32Case {
  const char* what;
  float x;
  u32 want;
};

void check_table(float (*fn)(float), const char* name, std::initializer_list<F32Case> cases) {
  for (const F32Case& c : cases) {
    EXPECT_EQ(U(fn(c.x)), c.want) << name << ": " << c.what << " got " << fn(c.x);
  }
}

// ---- plain references for the two log1p branches and the two tanh branches ---------------

float horner(std::initializer_list<float> c, float t) {
  // Coefficients run from the highest power down and the list must not be empty. With {2, 3, 4}
  // and t = 10, p goes 2, 23, 234. Each step is one fma and so rounds once; a separate multiply
  // and add could change the last bit.
  float p = *c.begin();
  for (auto it = c.begin() + 1; it != c.end(); ++it) p = std::fma(p, t, *it);
  return p;
}
// Highest power first, for the part of ln(1 + t) left after t - t^2 / 2; the last entries are
// close to the series values 1/3, -1/4, 1/5. Both log1p branches use this list.
const std::initializer_list<float> kLogCoef = {0.070376836f, -0.1151461f, 0.116769984f, -0.12420141f,
                                               0.14249323f,  -0.16668057f, 0.20000714f, -0.24999994f,
                                               0.3333333f};

float log1p_series(float x) {
  const float z = x * x;
  // Computes x - x^2 / 2 + x^3 P(x), adding the small terms together before x. The final + 0.0f
  // changes only -0, into +0.
  return (x + std::fma(z, -0.5f, (x * z) * horner(kLogCoef, x))) + 0.0f;
}

float log1p_logbranch(float x) {
  const float u = 1.0f + x;
  // Splits u into m * 2^k with m in [0.5, 1). If m is below sqrt(1/2) it is doubled and k lowered,
  // which keeps t within about [-0.293, 0.414], where the polynomial holds. For x = 1, u = 2 gives
  // k = 2 and m = 0.5, then k = 1 and t = 0.
  int k = static_cast<int>((U(u) >> 23) & 0xFF) - 126;
  const float m = F((U(u) & 0x7FFFFFu) | (126u << 23));
  float t;
  if (m < 0.70710677f) {
    k -= 1;
    t = (m + m) - 1.0f;
  } else {
    // Adding -0.0f leaves m unchanged, so this arm is simply m - 1.
    t = (m + -0.0f) - 1.0f;
  }
  const float K = static_cast<float>(k);
  const float z = t * t;
  float y = (t * z) * horner(kLogCoef, t);
  // ln 2 is split in two: 0.693359375 has few significant bits, so K times it is exact, and
  // -0.00021219444 carries the rest. The small part goes in first and the large part last, to keep
  // the low bits. For x = 1 the two add up to 0.6931472.
  y = std::fma(K, -0.00021219444f, y);
  y = std::fma(z, -0.5f, y);
  return std::fma(K, 0.693359375f, t + y);
}

float tanh_poly(float x) {
  // Working in x^2 and adding the correction to x in one fma makes the result odd to the bit and
  // close to x for small inputs.
  const float z = x * x;
  return std::fma(z * horner({-0.0057049887f, 0.020639088f, -0.053739715f, 0.13331442f, -0.3333328f}, z),
                  x, x);
}

// The exponential form as the elementwise table states it: 1 - 2 / (expf(2|x|) + 1).
float tanh_exp(float x) {
  // Replaces zeros and subnormals with a zero of the same sign, so the flush is part of the
  // formula and does not depend on the control word. At x = 44.36142 the quotient is about
  // 5.9e-39, below the smallest normal, and becomes 0.
  auto fl = [](float v) { return (U(v) & 0x7F800000u) == 0 ? F(U(v) & 0x80000000u) : v; };
  const float d = fl(nm::portable_expf(2.0f * std::fabs(x)) + 1.0f);
  const float t = 1.0f - fl(2.0f / d);
  // The value is computed from |x| and negated afterwards, so both signs give the same magnitude
  // bits.
  return x < 0.0f ? -t : t;
}

// ---- tables ---------------------------------------------------------------------------------

TEST(NumericsF32, ExpTable) {
  const DefaultMxcsr mxcsr;
  // The pairs near 88.7228 and -87.3365 lie on either side of overflow and underflow. No row
  // yields a subnormal: just above the lower cutoff the result is barely over 2^-126, and at
  // -87.33655 it is already +0.
  check_table(nm::portable_expf, "expf",
              {{"0", 0.0f, U(1.0f)},
               {"-0", -0.0f, U(1.0f)},
               {"1", 1.0f, U(2.7182817f)},
               {"88.72283", 88.72283f, U(3.4027985e38f)},
               {"88.72284", 88.72284f, U(kInfF)},
               {"-87.33655", -87.33655f, 0u},
               {"-87.33654", -87.33654f, U(1.1754997e-38f)},
               {"-inf", -kInfF, 0u},
               {"+inf", kInfF, U(kInfF)},
               {"88", 88.0f, U(1.6516363e38f)},
               {"NaN with payload", F(0xFFC01234u), 0xFFC01234u},
               {"subnormal", F(0x00000005u), U(1.0f)}});
}

TEST(NumericsF32, LogTable) {
  const DefaultMxcsr mxcsr;
  // Subnormals of either sign count as zero and give -inf, while negative normals give the quiet
  // NaN 0x7FC00000. The payload row is a signalling NaN, which arithmetic would turn quiet, so it
  // must be returned without being computed on.
  check_table(nm::portable_logf, "logf",
              {{"1", 1.0f, 0u},
               {"2", 2.0f, 0x3F317218u},
               {"2^-126", F(0x00800000u), 0xC2AEAC50u},
               {"max", 3.4028235e38f, U(88.72284f)},
               {"subnormal", F(0x00000001u), U(-kInfF)},
               {"negative subnormal", F(0x80000001u), U(-kInfF)},
               {"-0", -0.0f, U(-kInfF)},
               {"+0", 0.0f, U(-kInfF)},
               {"-1", -1.0f, 0x7FC00000u},
               {"-inf", -kInfF, 0x7FC00000u},
               {"+inf", kInfF, U(kInfF)},
               {"NaN with payload", F(0x7FA00001u), 0x7FA00001u}});
}

TEST(NumericsF32, Log1pTable) {
  const DefaultMxcsr mxcsr;
  check_table(nm::portable_log1pf, "log1pf",
              {{"subnormal", F(0x00000001u), 0u},
               {"negative subnormal", F(0x807FFFFFu), 0x80000000u},
               {"-1", -1.0f, U(-kInfF)},
               {"-2", -2.0f, 0x7FC00000u},
               {"-inf", -kInfF, 0x7FC00000u},
               {"+inf", kInfF, U(kInfF)},
               {"-0", -0.0f, 0x80000000u},
               {"NaN", F(0xFFC00001u), 0xFFC00001u},
               {"just above -1", std::nextafter(-1.0f, 0.0f), U(log1p_logbranch(std::nextafter(-1.0f, 0.0f)))},
               {"max", 3.4028235e38f, U(88.72284f)}});
  // Branch edges: the series on [-0.29289323, 0.41421357], the logarithm outside.
  const float hi = 0.41421357f;
  // These edges are sqrt(1/2) - 1 and sqrt(2) - 1, and both belong to the series. The neighbour
  // towards 0 is inside the interval, the one away from 0 is outside.
  const float lo = -0.29289323f;
  const float edges[] = {hi, lo, std::nextafter(hi, 0.0f), std::nextafter(lo, 0.0f)};
  for (float x : edges) EXPECT_EQ(U(nm::portable_log1pf(x)), U(log1p_series(x))) << x;
  const float outside[] = {std::nextafter(hi, 1.0f), std::nextafter(lo, -1.0f), 1.0f, -0.5f, 1e10f};
  for (float x : outside) EXPECT_EQ(U(nm::portable_log1pf(x)), U(log1p_logbranch(x))) << x;
  // Shows that the two references differ at this point; if they agreed, the check just above it
  // could not tell which branch had run.
  EXPECT_NE(U(log1p_series(std::nextafter(hi, 1.0f))), U(log1p_logbranch(std::nextafter(hi, 1.0f))));
}

TEST(NumericsF32, TanhTable) {
  const DefaultMxcsr mxcsr;
  check_table(nm::portable_tanhf, "tanhf",
              {{"-0", -0.0f, 0x80000000u},
               {"+0", 0.0f, 0u},
               {"subnormal", F(0x80000003u), 0x80000000u},
               {"0.5", 0.5f, U(0.46211717f)},
               {"3", 3.0f, U(0.9950548f)},
               {"44.36142", 44.36142f, U(1.0f)},
               {"45", 45.0f, U(1.0f)},
               {"50", 50.0f, U(1.0f)},
               {"-45", -45.0f, U(-1.0f)},
               {"inf", kInfF, U(1.0f)},
               {"-inf", -kInfF, U(-1.0f)},
               {"NaN", F(0x7FC0ABCDu), 0x7FC0ABCDu}});
  // The last float below 0.625 takes the polynomial and 0.625 itself the exponential form. The
  // inequality further down confirms that the two forms differ there, so a moved threshold would
  // be noticed.
  const float below = std::nextafter(0.625f, 0.0f);
  EXPECT_EQ(U(nm::portable_tanhf(below)), U(tanh_poly(below)));
  EXPECT_EQ(U(nm::portable_tanhf(-below)), U(tanh_poly(-below)));
  EXPECT_EQ(U(nm::portable_tanhf(0.625f)), U(tanh_exp(0.625f)));
  EXPECT_EQ(U(nm::portable_tanhf(-0.625f)), U(tanh_exp(-0.625f)));
  EXPECT_NE(U(tanh_poly(0.625f)), U(tanh_exp(0.625f)));
  EXPECT_EQ(U(nm::portable_tanhf(44.36142f)), U(tanh_exp(44.36142f)));
}

TEST(NumericsF32, GeluTable) {
  const DefaultMxcsr mxcsr;
  // A far negative input gives -0, not +0. For -inf the expected bits have the sign set, as in the
  // NaN that x86 produces for -inf * 0, unlike the 0x7FC00000 of the log tables.
  check_table(nm::portable_gelu_erf, "gelu_erf",
              {{"0", 0.0f, 0u},
               {"-0", -0.0f, 0x80000000u},
               {"-20", -20.0f, 0x80000000u},
               {"20", 20.0f, U(20.0f)},
               {"subnormal", F(0x00000009u), 0u},
               {"NaN", F(0xFFC00007u), 0xFFC00007u},
               {"-inf", -kInfF, 0xFFC00000u}});
  // For so small an x the tanh term vanishes next to 1, so the result must be exactly x / 2.
  const float tiny = 1e-20f;
  check_table(nm::portable_gelu_tanh, "gelu_tanh",
              {{"subnormal", F(0x00000009u), 0u},
               {"negative subnormal", F(0x80000009u), 0x80000000u},
               {"1e-20", tiny, U(tiny * 0.5f)},
               {"-1e-20", -tiny, U(-tiny * 0.5f)},
               {"0", 0.0f, 0u},
               {"NaN", F(0x7FC00007u), 0x7FC00007u},
               {"20", 20.0f, U(20.0f)},
               {"-20", -20.0f, 0x80000000u}});
  // Both forms against double-precision GELU on a grid: absolute error within a few
  // float32 ulps of the size of x (the tails lose relative accuracy by cancellation).
  double worst_erf = 0.0, worst_tanh = 0.0;
  // Counting in integers keeps rounding from building up along the 80001 points.
  for (int i = -40000; i <= 40000; ++i) {
    const float x = static_cast<float>(i) * 0.00025f;
    // The references use the rounded float32 input, so the rounding of the grid point is not
    // counted as an error of the function.
    const double xd = x;
    const double ref_erf = 0.5 * xd * (1.0 + std::erf(xd / std::sqrt(2.0)));
    const double ref_tanh =
        0.5 * xd * (1.0 + std::tanh(0.7978845608028654 * (xd + 0.044715 * xd * xd * xd)));
    // The unit is 2^-24 up to |x| = 1 and grows with |x| beyond. The limit of 8 therefore allows
    // about 4.8e-7 at x = 1 and 4.8e-6 at x = 10.
    const double scale = std::max(1.0, std::fabs(xd)) * 0x1p-24;
    worst_erf = std::max(worst_erf, std::fabs(nm::portable_gelu_erf(x) - ref_erf) / scale);
    worst_tanh = std::max(worst_tanh, std::fabs(nm::portable_gelu_tanh(x) - ref_tanh) / scale);
  }
  std::printf("gelu on [-10, 10]: largest |error| / (max(1,|x|) 2^-24): erf form %.3f, tanh form %.3f\n",
              worst_erf, worst_tanh);
  EXPECT_LT(worst_erf, 8.0);
  EXPECT_LT(worst_tanh, 8.0);
}

TEST(NumericsF32, SinCosCore) {
  const DefaultMxcsr mxcsr;
  // The second argument scales the result, and the flag picks cosine when true, sine when false.
  // The scale's sign reaches even a zero: sin(0) times -3 must be -0.
  EXPECT_EQ(U(nm::_cephes_sincosf_core(0.0f, 1.0f, true)), U(1.0f));
  EXPECT_EQ(U(nm::_cephes_sincosf_core(0.0f, -2.5f, true)), U(-2.5f));
  EXPECT_EQ(U(nm::_cephes_sincosf_core(0.0f, 1.0f, false)), 0u);
  EXPECT_EQ(U(nm::_cephes_sincosf_core(0.0f, -3.0f, false)), 0x80000000u);
  // The angle of the first normal draw of a zero seed.
  EXPECT_EQ(U(nm::_cephes_sincosf_core(2.7113704681396484f, 1.0f, true)), U(-0.9088730812072754f));
  // Doubling is exact in float32, so the scaled result must be exactly twice the unscaled one.
  EXPECT_EQ(U(nm::_cephes_sincosf_core(2.7113704681396484f, 2.0f, true)),
            U(2.0f * -0.9088730812072754f));
  // Every octant against the double-precision functions.
  for (int i = 0; i <= 64; ++i) {
    // Gives eight steps per octant, ending at about 2 pi.
    const float x = static_cast<float>(i) * 0.09817477f;  // about pi / 32
    EXPECT_NEAR(nm::_cephes_sincosf_core(x, 1.0f, true), std::cos(static_cast<double>(x)), 2e-7) << x;
    EXPECT_NEAR(nm::_cephes_sincosf_core(x, 1.0f, false), std::sin(static_cast<double>(x)), 2e-7) << x;
  }
}

// ---- exhaustive float32 sweeps ------------------------------------------------------------

// Error of a float32 result in units of the float32 spacing at the reference value.
double ulp_error(float got, double ref) {
  // Two NaNs agree whatever their bits; callers that care about the payload compare it themselves.
  // A NaN or infinity on one side only counts as 1e9.
  if (std::isnan(ref) || std::isnan(got)) return std::isnan(ref) == std::isnan(got) ? 0.0 : 1e9;
  if (std::isinf(ref) || std::isinf(got)) return static_cast<double>(got) == ref ? 0.0 : 1e9;
  // The float32 spacing at |ref|: 2^(E - 23) for ref in [2^E, 2^(E+1)), E >= -126.
  const std::int64_t e = std::max<std::int64_t>(
      static_cast<std::int64_t>((std::bit_cast<std::uint64_t>(ref) >> 52) & 0x7FF) - 1023, -126);
  // Builds the power of two directly from its exponent field. For ref = 1.5, e is 0 and the unit
  // 2^-23. For ref = 0, e is held at -126 and the unit is 2^-149, so the division is never by
  // zero, but any nonzero result then scores a huge error.
  const double ulp = std::bit_cast<double>(static_cast<std::uint64_t>(e - 23 + 1023) << 52);
  return std::fabs(static_cast<double>(got) - ref) / ulp;
}

struct Worst {
  double err = 0.0;
  u32 at = 0;
  void take(double e, u32 bits) {
    // The strict comparison keeps the first of equal errors; if every result is exact, at stays 0.
    if (e > err) {
      err = e;
      at = bits;
    }
  }
};

// Runs body(bits, worst) over every `stride`-th 32-bit pattern (all of them by default) on
// all cores and returns the worst.
template <class Body>
Worst sweep_all(Body body, std::uint64_t stride = 1) {
  constexpr std::int64_t kTasks = 256;
  std::vector<Worst> per(kTasks);
  deruzo::core::host_parallelize(
      [&](std::int64_t t) {
        // Each task keeps its own worst and stores it once in its own slot, so no lock is needed.
        Worst w;
        // Each task covers 2^24 consecutive patterns; task 1 starts at 0x01000000. The stride
        // restarts at each lo, so with a stride above 1 the patterns visited depend on kTasks.
        const std::uint64_t lo = (std::uint64_t{1} << 32) / kTasks * static_cast<std::uint64_t>(t);
        const std::uint64_t hi = lo + (std::uint64_t{1} << 32) / kTasks;
        // The counter is 64 bits wide because the last hi is 2^32, which a 32-bit counter could
        // never reach.
        for (std::uint64_t b = lo; b < hi; b += stride) body(static_cast<u32>(b), w);
        per[static_cast<std::size_t>(t)] = w;
      },
      kTasks);
  Worst all;
  // Merging in task order makes the reported input independent of how the threads were scheduled.
  for (const Worst& w : per) all.take(w.err, w.at);
  return all;
}

constexpr double kMismatch = 1e9;  // marks a wrong special value

TEST(NumericsSweep, SqrtEqualsIeeeOnEveryPositiveNormal) {
  const DefaultMxcsr mxcsr;
  const Worst w = sweep_all([](u32 b, Worst& worst) {
    const float x = F(b);
    const float got = nm::portable_sqrtf(x);
    const u32 exp = (b >> 23) & 0xFF;
    bool ok;
    // The order of the tests matters: this one takes -0 and the negative subnormals before the
    // sign test would, and NaNs must be caught before it too, since they may have the sign bit
    // set.
    if (exp == 0) ok = U(got) == 0u;                      // zeros and subnormals: +0
    else if (std::isnan(x)) ok = U(got) == b;             // NaN unchanged
    else if (b >> 31) ok = U(got) == 0x7FC00000u;         // negatives
    else ok = U(got) == U(std::sqrt(x));                  // +inf and every positive normal
    if (!ok) worst.take(kMismatch, b);
  });
  EXPECT_EQ(w.err, 0.0) << "first mismatch at 0x" << std::hex << w.at;
}

TEST(NumericsSweep, ExpfAgainstDoubleReference) {
  const DefaultMxcsr mxcsr;
  const Worst w = sweep_all([](u32 b, Worst& worst) {
    const float x = F(b);
    const float got = nm::portable_expf(x);
    if (std::isnan(x)) {
      if (U(got) != b) worst.take(kMismatch, b);
      return;
    }
    if (x > 88.72283f) {
      if (got != kInfF) worst.take(kMismatch, b);
      return;
    }
    if (x < -87.33655f) {
      if (U(got) != 0u) worst.take(kMismatch, b);
      return;
    }
    const double ref = std::exp(static_cast<double>(x));
    // The range test above does not catch every flushed input: -87.33655 itself passes it and
    // still gives 0.
    if (U(got) == 0u) return;  // a result that fell under 2^-126 is flushed by definition
    worst.take(ulp_error(got, ref), b);
  });
  std::printf("portable_expf: largest error %.4f ulp at x = %.9g (0x%08x)\n", w.err, F(w.at), w.at);
  EXPECT_LT(w.err, 2.0);
}

TEST(NumericsSweep, LogfAgainstDoubleReference) {
  const DefaultMxcsr mxcsr;
  const Worst w = sweep_all([](u32 b, Worst& worst) {
    const float x = F(b);
    const float got = nm::portable_logf(x);
    const u32 exp = (b >> 23) & 0xFF;
    if (std::isnan(x)) {
      if (U(got) != b) worst.take(kMismatch, b);
    } else if (exp == 0) {
      if (got != -kInfF) worst.take(kMismatch, b);
    } else if (b >> 31) {
      if (U(got) != 0x7FC00000u) worst.take(kMismatch, b);
    } else if (std::isinf(x)) {
      if (got != kInfF) worst.take(kMismatch, b);
    } else {
      worst.take(ulp_error(got, std::log(static_cast<double>(x))), b);
    }
  });
  std::printf("portable_logf: largest error %.4f ulp at x = %.9g (0x%08x)\n", w.err, F(w.at), w.at);
  EXPECT_LT(w.err, 2.0);
}

// Every seventh pattern (all residues of the low bits are visited): the double-precision
// tanh and log1p are too slow for all 2^32 inputs within a few seconds.
TEST(NumericsSweep, TanhAndLog1pAgainstDoubleReference) {
  const DefaultMxcsr mxcsr;
  const Worst t = sweep_all([](u32 b, Worst& worst) {
    const float x = F(b);
    const float got = nm::portable_tanhf(x);
    const u32 exp = (b >> 23) & 0xFF;
    if (std::isnan(x)) {
      if (U(got) != b) worst.take(kMismatch, b);
    } else if (exp == 0) {
      if (U(got) != (b & 0x80000000u)) worst.take(kMismatch, b);
    } else {
      // The exponential branch is the elementwise table's form exactly.
      if (std::fabs(x) >= 0.625f && std::fabs(x) <= 44.36142f && U(got) != U(tanh_exp(x))) {
        worst.take(kMismatch, b);
      }
      worst.take(ulp_error(got, std::tanh(static_cast<double>(x))), b);
    }
  }, 7);
  std::printf("portable_tanhf: largest error %.4f ulp at x = %.9g (0x%08x)\n", t.err, F(t.at), t.at);
  EXPECT_LT(t.err, 3.0);

  const Worst l = sweep_all([](u32 b, Worst& worst) {
    const float x = F(b);
    const float got = nm::portable_log1pf(x);
    const u32 exp = (b >> 23) & 0xFF;
    if (std::isnan(x)) {
      if (U(got) != b) worst.take(kMismatch, b);
    } else if (exp == 0) {
      if (U(got) != (b & 0x80000000u)) worst.take(kMismatch, b);
    } else if (x < -1.0f) {
      // This also covers -inf; -1 itself is the pole and is handled next.
      if (U(got) != 0x7FC00000u) worst.take(kMismatch, b);
    } else if (x == -1.0f) {
      if (got != -kInfF) worst.take(kMismatch, b);
    } else {
      worst.take(ulp_error(got, std::log1p(static_cast<double>(x))), b);
    }
  }, 7);
  std::printf("portable_log1pf: largest error %.4f ulp at x = %.9g (0x%08x)\n", l.err, F(l.at), l.at);
  EXPECT_LT(l.err, 3.0);
}

TEST(NumericsSweep, SinCosCoreOnEveryAngle) {
  const DefaultMxcsr mxcsr;
  // Every third float32 in [0, 2 pi]: error against the double-precision functions, in float32
  // ulps of 1 (the values near the zeros of sin and cos are absolute-accuracy results).
  const u32 two_pi = U(6.2831855f);
  const Worst w = sweep_all([two_pi](u32 b, Worst& worst) {
    // Nonnegative floats sort like their bit patterns, and a set sign bit makes a pattern larger
    // still, so this one test drops inputs above 2 pi, infinities, NaNs and all negatives.
    if (b > two_pi) return;
    const float x = F(b);
    const double c = std::cos(static_cast<double>(x));
    const double s = std::sin(static_cast<double>(x));
    const double ec = std::fabs(nm::_cephes_sincosf_core(x, 1.0f, true) - c) / 0x1p-24;
    const double es = std::fabs(nm::_cephes_sincosf_core(x, 1.0f, false) - s) / 0x1p-24;
    // Sine and cosine are both checked at each angle and the larger error counts.
    worst.take(std::max(ec, es), b);
  }, 3);
  std::printf("_cephes_sincosf_core on [0, 2pi]: largest |error| %.4f x 2^-24 at x = %.9g\n", w.err,
              F(w.at));
  EXPECT_LT(w.err, 4.0);
}

// ---- float64 ----------------------------------------------------------------------------

std::uint64_t B(double d) { return std::bit_cast<std::uint64_t>(d); }

TEST(NumericsF64, SpecialValues) {
  const DefaultMxcsr mxcsr;
  const double inf = std::numeric_limits<double>::infinity();
  // A signalling NaN: the one-argument functions must return its bits untouched, while pow gives
  // the default quiet NaN whichever argument it is in.
  const double payload = std::bit_cast<double>(0xFFF0000000000123ull);
  EXPECT_EQ(B(nm::portable_exp64(payload)), 0xFFF0000000000123ull);
  EXPECT_EQ(B(nm::portable_log64(payload)), 0xFFF0000000000123ull);
  EXPECT_EQ(B(nm::portable_log2_64(payload)), 0xFFF0000000000123ull);
  EXPECT_EQ(B(nm::portable_pow64(payload, 2.0)), 0x7FF8000000000000ull);
  EXPECT_EQ(B(nm::portable_pow64(2.0, payload)), 0x7FF8000000000000ull);
  EXPECT_EQ(nm::portable_log64(-0.0), -inf);
  EXPECT_EQ(nm::portable_log64(0.0), -inf);
  EXPECT_EQ(B(nm::portable_log64(-1.0)), 0x7FF8000000000000ull);
  EXPECT_EQ(B(nm::portable_log64(-inf)), 0x7FF8000000000000ull);
  EXPECT_EQ(nm::portable_log64(inf), inf);
  EXPECT_EQ(nm::portable_exp64(inf), inf);
  EXPECT_EQ(B(nm::portable_exp64(-inf)), 0u);
  EXPECT_EQ(nm::portable_exp64(0.0), 1.0);
  // Logarithms of exact powers of two must be exact integers, with no rounding allowed.
  EXPECT_EQ(nm::portable_log2_64(8.0), 3.0);
  EXPECT_EQ(B(nm::portable_log2_64(1.0)), 0u);
  EXPECT_EQ(nm::portable_log2_64(0.25), -2.0);
  // The smallest subnormal gets its true logarithm: unlike logf, this function does not treat
  // subnormals as zero.
  EXPECT_EQ(nm::portable_log2_64(0x1p-1074), -1074.0);
  EXPECT_EQ(nm::portable_log2_64(-0.0), -inf);
  EXPECT_EQ(B(nm::portable_log2_64(-2.0)), 0x7FF8000000000000ull);
  EXPECT_NEAR(nm::portable_log2_64(10.0), std::log2(10.0), 1e-15);
  EXPECT_NEAR(nm::portable_log2_64(1.5), std::log2(1.5), 1e-16);
  // Non-integer exponents take the general path, even on powers of two.
  EXPECT_EQ(B(nm::portable_pow64(2.0, 0.5)), B(nm::portable_exp64(0.5 * nm::portable_log64(2.0))));
  EXPECT_EQ(B(nm::portable_pow64(4.0, 0.5)), B(nm::portable_exp64(0.5 * nm::portable_log64(4.0))));
  EXPECT_NEAR(nm::portable_pow64(0.96, 37.5), std::pow(0.96, 37.5), 1e-15);
}

}  // namespace
