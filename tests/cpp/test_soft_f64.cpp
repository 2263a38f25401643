/*
 * Checks binary64 operations computed on 64-bit integer patterns, comparing result bits with fixed
 * tables, the processor's own arithmetic and the portable elementary functions. Operands travel as
 * u64, with B and D crossing between a double and its pattern. The random tests draw one operand
 * from gen and often a related one from partner, run many tasks through host_parallelize, and
 * collect disagreements in a shared Mismatches that is examined once the parallel call is done.
 * Tests construct DefaultMxcsr first, so that hardware reference values are not computed under a
 * control word left by other code.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "core/parallel.hpp"
#include "core/splitmix64.hpp"

namespace {

// The hardware comparisons assume round-to-nearest without flush-to-zero or
// denormals-are-zero, whatever an earlier test left in the control word.
struct DefaultMxcsr {
  // The default initializer runs before the constructor body, so the old control word is read
  // before it is overwritten. 0x1F80 masks the floating-point exceptions and selects
  // round-to-nearest with FTZ and DAZ off.
  unsigned saved = _mm_getcsr();
  DefaultMxcsr() { _mm_setcsr(0x1F80); }
  ~DefaultMxcsr() { _mm_setcsr(saved); }
};

namespace sf = deruzo::checks::soft_f64;
namespace nm = deruzo::checks::numerics;
using u64 = std::uint64_t;

// The one NaN pattern the tables accept as a result: positive, quiet, no payload. NaN operands
// with other signs or payloads must come out as exactly this.
constexpr u64 kNaN = 0x7FF8000000000000ull;
constexpr u64 kInf = 0x7FF0000000000000ull;
constexpr u64 kSign = 0x8000000000000000ull;
constexpr u64 kFrac = 0x000FFFFFFFFFFFFFull;

u64 B(double d) { return std::bit_cast<u64>(d); }
double D(u64 b) { return std::bit_cast<double>(b); }
// With the sign cleared, a pattern above infinity's has an all-ones exponent and a nonzero
// fraction, which is a NaN of either sign, quiet or signaling.
bool is_nan(u64 b) { return (b & ~kSign) > kInf; }

// Failure messages print patterns rather than decimals, so -0, NaN payloads and neighbouring
// values stay distinguishable and can be pasted back into a table.
std::string hex(u64 v) {
  std::ostringstream o;
  o << "0x" << std::hex << v;
  return o.str();
}

// ---- case tables ------------------------------------------------------------------------

struct Bin {
  const char* what;
  u64 a, b, want;
};

// Expected values are integers, so the comparison separates +0 from -0 and lets a NaN equal
// itself, neither of which a double comparison would do.
TEST(SoftF64Arith, EdgeTable) {
  const DefaultMxcsr mxcsr;
  const u64 one = B(1.0);
  const u64 tiny = 1;  // 2^-1074
  const Bin mul_cases[] = {
      {"inf * -0", kInf, kSign, kNaN},
      {"payload NaN * 1", 0x7FF0000000000001ull, one, kNaN},
      {"negative quiet NaN * 1", 0xFFF8000000000000ull, one, kNaN},
      {"2^-1074 * 0.5 ties to even zero", tiny, B(0.5), 0},
      {"2^-1074 * 0.75 rounds up", tiny, B(0.75), tiny},
      {"-2^-1074 * 0.5", tiny | kSign, B(0.5), kSign},
      {"max * 2", 0x7FEFFFFFFFFFFFFFull, B(2.0), kInf},
      {"largest subnormal * 2", 0x000FFFFFFFFFFFFFull, B(2.0), 0x001FFFFFFFFFFFFEull},
  };
  for (const Bin& c : mul_cases) EXPECT_EQ(sf::sf64_mul(c.a, c.b), c.want) << c.what;

  // Ties here are decided in units of 2^-1074: 3 units / 2 is 1.5, halfway between 1 and 2, and
  // the even pattern 2 wins, while 1 unit / 2 goes to 0.
  const Bin div_cases[] = {
      {"1 / +0", one, 0, kInf},
      {"1 / -0", one, kSign, kInf | kSign},
      {"0 / 0", 0, 0, kNaN},
      {"-1 / inf", B(-1.0), kInf, kSign},
      {"inf / inf", kInf, kInf, kNaN},
      {"inf / NaN", kInf, kNaN, kNaN},
      {"-inf / 2", kInf | kSign, B(2.0), kInf | kSign},
      {"1 / 3", one, B(3.0), B(1.0 / 3.0)},
      {"2^-1074 / 2 ties to zero", tiny, B(2.0), 0},
      {"3 * 2^-1074 / 2 ties to even 2^-1073", 3, B(2.0), 2},
      {"NaN payload / 1", 0xFFF0000000000001ull, one, kNaN},
  };
  for (const Bin& c : div_cases) EXPECT_EQ(sf::sf64_div(c.a, c.b), c.want) << c.what;

  // Near 1 the spacing is 2^-52, so 3*2^-53 is 1.5 steps: the neighbours are 1 step (odd) and 2
  // steps (even), giving 1 + 2^-51. Opposite zeros must add to +0 in either order, and only -0 +
  // -0 keeps the sign.
  const Bin add_cases[] = {
      {"largest subnormals", 0x000FFFFFFFFFFFFFull, 0x000FFFFFFFFFFFFFull, 0x001FFFFFFFFFFFFEull},
      {"max + max", 0x7FEFFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull, kInf},
      {"-0 + -0", kSign, kSign, kSign},
      {"+0 + -0", 0, kSign, 0},
      {"-0 + +0", kSign, 0, 0},
      {"1 + -1", one, B(-1.0), 0},
      {"inf + -inf", kInf, kInf | kSign, kNaN},
      {"inf + 1", kInf, one, kInf},
      {"1 + 2^-53 ties to even", one, B(0x1p-53), one},
      {"1 + 3*2^-53 ties up", one, B(0x3p-53), B(1.0 + 0x1p-51)},
      {"NaN + inf", 0x7FF0000000000001ull, kInf, kNaN},
  };
  for (const Bin& c : add_cases) EXPECT_EQ(sf::sf64_add(c.a, c.b), c.want) << c.what;

  // The smallest normal minus the largest subnormal is exactly 2^-1074, pattern 1, so an
  // implementation that flushed small results would return 0 here. Equal operands must give +0
  // even when both are negative.
  const Bin sub_cases[] = {
      {"1 - 1", one, one, 0},
      {"-1 - -1", B(-1.0), B(-1.0), 0},
      {"inf - inf", kInf, kInf, kNaN},
      {"1 - inf", one, kInf, kInf | kSign},
      {"-inf - 1", kInf | kSign, one, kInf | kSign},
      {"smallest normal - largest subnormal", 0x0010000000000000ull, 0x000FFFFFFFFFFFFFull, 1},
      {"1 - (1 + 2^-52)", one, B(1.0 + 0x1p-52), B(-0x1p-52)},
  };
  for (const Bin& c : sub_cases) EXPECT_EQ(sf::sf64_sub(c.a, c.b), c.want) << c.what;

  // The magnitude helpers by themselves, with the sign the callers pass.
  EXPECT_EQ(sf::_sub_mags(one, one, false), 0u);
  // Equal magnitudes give +0 even though the sign passed in is negative.
  EXPECT_EQ(sf::_sub_mags(B(-1.0), B(1.0), true), 0u);
  // The sign argument belongs to the first operand: 1 - 2 starts as positive, and the larger
  // second magnitude flips it to give -1.
  EXPECT_EQ(sf::_sub_mags(one, B(2.0), false), B(-1.0));
  EXPECT_EQ(sf::_add_mags(B(-1.0), B(-2.0), true), B(-3.0));
  // At exponent 1084 the significand reads as a plain integer: 1 packs to 1.0 and 3 to 3.0. The
  // following cases use this to place rounding bits exactly.
  EXPECT_EQ(sf::_norm_round_pack(false, 1084, 1), one);
  EXPECT_EQ(sf::_norm_round_pack(true, 1084, 3), B(-3.0));
  EXPECT_EQ(sf::_norm_round_pack(false, 1084, (u64{1} << 53) + 1), B(0x1p53));  // tie to even
  // Above 2^53 the spacing is 2, so 2^53 + 3 is halfway between +2 and +4, and the tie goes up to
  // +4, whose significand is even. The case before it ties downward.
  EXPECT_EQ(sf::_norm_round_pack(false, 1084, (u64{1} << 53) + 3), B(0x1p53 + 4));
  // 2^63 - 1 has more one bits than the 53-bit significand holds, so rounding up carries through
  // all of them and must raise the exponent, giving 2^63.
  EXPECT_EQ(sf::_norm_round_pack(false, 1084, 0x7FFFFFFFFFFFFFFFull), B(0x1p63));
  // A zero significand has no leading bit to normalize on, and must come back as a zero with the
  // requested sign.
  EXPECT_EQ(sf::_norm_round_pack(true, 1084, 0), kSign);
  EXPECT_EQ(sf::_norm_round_pack(false, 5000, 1), kInf);
  EXPECT_EQ(sf::_norm_round_pack(false, -5000, 1), 0u);
}

TEST(SoftF64Arith, FmaTable) {
  const DefaultMxcsr mxcsr;
  const u64 a = 0x3FF0000000000001ull;  // 1 + 2^-52
  // (1 + 2^-52)^2 - 1 = 2^-51 + 2^-104: the fused form keeps the low product bit.
  EXPECT_EQ(sf::sf64_fma(a, a, B(-1.0)), B(0x1p-51 + 0x1p-104));
  EXPECT_EQ(sf::sf64_sub(sf::sf64_mul(a, a), B(1.0)), B(0x1p-51));
  // Covers zero signs, invalid combinations and range edges. An exact cancellation gives +0, but
  // -0 * 1 + -0 stays -0 since both terms are negative zeros. An infinite product meeting an
  // opposite infinity is NaN, as is inf * 0 whatever finite c follows.
  struct Tri {
    const char* what;
    u64 a, b, c, want;
  } cases[] = {
      {"a*b = -c exactly gives +0", B(3.0), B(5.0), B(-15.0), 0},
      {"-3*5 + 15 gives +0", B(-3.0), B(5.0), B(15.0), 0},
      {"+0 * 1 + -0", 0, B(1.0), kSign, 0},
      {"-0 * 1 + -0", kSign, B(1.0), kSign, kSign},
      {"0 * 5 + 7", 0, B(5.0), B(7.0), B(7.0)},
      {"inf * 0 + 1", kInf, 0, B(1.0), kNaN},
      {"inf * 1 + -inf", kInf, B(1.0), kInf | kSign, kNaN},
      {"inf * -1 + -inf", kInf, B(-1.0), kInf | kSign, kInf | kSign},
      {"1 * 1 + inf", B(1.0), B(1.0), kInf, kInf},
      {"NaN first", kNaN | kSign, kInf, kInf, kNaN},
      {"NaN c", B(1.0), B(1.0), 0x7FF0000000000001ull, kNaN},
      {"subnormal product plus zero", 1, B(0.5), 0, 0},
      {"overflow", 0x7FEFFFFFFFFFFFFFull, B(2.0), B(-1.0), kInf},
  };
  for (const Tri& c : cases) EXPECT_EQ(sf::sf64_fma(c.a, c.b, c.c), c.want) << c.what;
}

TEST(SoftF64Arith, ConversionTable) {
  const DefaultMxcsr mxcsr;
  const float max_f = std::numeric_limits<float>::max();
  // Halfway between the largest float32 and 2^128.
  const double half_up = static_cast<double>(max_f) + std::ldexp(1.0, 103);
  // The largest float32 has an odd significand, so the exact halfway point ties upward to
  // infinity. The next double toward zero must still round to the largest finite value.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(B(half_up))), 0x7F800000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(B(std::nextafter(half_up, 0.0)))),
            0x7F7FFFFFu);
  // Biased exponent 0x36A is 874, so this is 2^(874 - 1023) = 2^-149, the least float32 subnormal.
  // The next line's 2^-150 is half of it and ties to zero, and one more low bit in the pattern
  // breaks the tie upward.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(0x36A0000000000000ull)), 0x00000001u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(0x3690000000000000ull)), 0x00000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(0x3690000000000001ull)), 0x00000001u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(0xFFF0000000000001ull)), 0x7FC00000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(kSign)), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(kInf | kSign)), 0xFF800000u);
  // The least binary64 subnormals lie far below float32's range, so they vanish, yet the sign must
  // survive as -0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(1)), 0u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(0x8000000000000001ull)), 0x80000000u);

  // 2^-149 is subnormal in float32 but normal in binary64, so widening has to normalize the
  // fraction and build a new exponent.
  EXPECT_EQ(sf::sf64_from_f32(std::bit_cast<float>(0x00000001u)), 0x36A0000000000000ull);
  EXPECT_EQ(sf::sf64_from_f32(std::bit_cast<float>(0xFFC12345u)), kNaN);
  EXPECT_EQ(sf::sf64_from_f32(-0.0f), kSign);
  EXPECT_EQ(sf::sf64_from_f32(-std::numeric_limits<float>::infinity()), kInf | kSign);

  EXPECT_EQ(sf::sf64_from_int(-3), B(-3.0));
  EXPECT_EQ(sf::sf64_from_int(0), 0u);
  EXPECT_EQ(sf::sf64_from_int((std::int64_t{1} << 53) - 1), B(0x1p53 - 1));
  EXPECT_EQ(sf::sf64_from_int(-(std::int64_t{1} << 53) + 1), B(-0x1p53 + 1));
}

// ---- random comparison with the hardware ------------------------------------------------

struct Rng {
  // Generator state. Each task seeds its own Rng from its index, so the operands drawn do not
  // depend on how tasks are scheduled.
  u64 s;
  u64 next() { return deruzo::core::splitmix64_next(s); }
  // Returns a value in 0..n-1; n must not be zero. The modulo bias is negligible for the small
  // ranges used here.
  u64 below(u64 n) { return next() % n; }
};

// Patterns that uniform random bits would hardly ever hit: zeros, infinities, NaNs with odd
// payloads, both sides of the subnormal boundary, and the neighbours of 1.
const u64 kSpecials[] = {
    0,         kSign,     kInf,      kInf | kSign, kNaN, kNaN | kSign, 0x7FF0000000000001ull,
    0xFFF0000000000001ull, 0x7FFFFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull, 0x0010000000000000ull,
    0x000FFFFFFFFFFFFFull, 1, 2, 3, B(1.0), B(2.0), B(0.5), B(3.0), 0x7FE0000000000000ull,
    0x0020000000000000ull, 0x3CA0000000000000ull, 0x3FEFFFFFFFFFFFFFull, 0x3FF0000000000001ull};

// Takes a biased exponent and clamps it to 0..2046, so the result is never infinite or NaN.
// Callers rely on this, as their exponent sums may leave the range: 10 - 60 becomes 0, which
// yields a subnormal or zero.
u64 with_exp(u64 sign, std::int64_t e, u64 frac) {
  if (e < 0) e = 0;
  if (e > 2046) e = 2046;
  return sign | (static_cast<u64>(e) << 52) | (frac & kFrac);
}

// Returns raw 64-bit words whose upper bits may be set; the users of the result mask it with
// kFrac. Uniform fractions would rarely produce exact ties or long carry chains, so four of the
// five kinds are structured.
u64 frac_kind(Rng& r) {
  switch (r.below(5)) {
    case 0: return r.next();
    case 1: return r.next() & ~((u64{1} << r.below(52)) - 1);   // few low bits
    case 2: return (r.next() << 40) | (r.next() >> 61);           // bits at both ends
    case 3: return r.below(4);                                    // near zero
    default: return kFrac - r.below(4);                           // near all ones
  }
}

// Weighted towards places where rounding changes behaviour: case 3 takes the lowest 64 exponents,
// case 4 the highest 64 finite ones, and case 5 magnitudes from 2^-40 to just under 2^40. The
// default serves two draws of eight.
u64 gen(Rng& r) {
  const u64 sign = r.next() & kSign;
  switch (r.below(8)) {
    case 0: return r.next();
    case 1: return kSpecials[r.below(std::size(kSpecials))] ^ (r.below(4) == 0 ? kSign : 0);
    case 2: return sign | (frac_kind(r) & kFrac);  // subnormal or zero
    case 3: return with_exp(sign, static_cast<std::int64_t>(r.below(64)), frac_kind(r));
    case 4: return with_exp(sign, 1983 + static_cast<std::int64_t>(r.below(64)), frac_kind(r));
    case 5: return with_exp(sign, 983 + static_cast<std::int64_t>(r.below(80)), frac_kind(r));
    default: return with_exp(sign, static_cast<std::int64_t>(r.below(2047)), frac_kind(r));
  }
}

std::int64_t exp_of(u64 v) { return static_cast<std::int64_t>((v >> 52) & 0x7FF); }

// A second operand related to the first: close exponents, cancellation, half-ulp ties,
// and targets for the product or quotient exponent (underflow and overflow edges).
u64 partner(Rng& r, u64 a, int op) {
  const u64 sign = r.next() & kSign;
  const std::int64_t ea = exp_of(a);
  switch (r.below(6)) {
    case 0: return gen(r);
    case 1: return with_exp(sign, ea + static_cast<std::int64_t>(r.below(121)) - 60, frac_kind(r));
    // The offset -2..+2 is applied to the pattern, giving near or exact cancellation. Unsigned
    // wraparound is harmless: from pattern 0, minus 1 is all ones, a NaN that same() handles.
    case 2: return (a ^ (r.below(2) ? kSign : 0)) + r.below(5) - 2;   // near +-a
    // An exponent 53 below a's puts b at half an ulp of a or somewhat more; 54 below puts it
    // between a quarter and a half. Sums then fall on or beside rounding boundaries.
    case 3: return with_exp(sign, ea - 53 - static_cast<std::int64_t>(r.below(2)), frac_kind(r));
    default: {
      // Result exponent near the subnormal range or near overflow.
      const std::int64_t t = r.below(2) ? static_cast<std::int64_t>(r.below(70)) - 60
                                        : 2040 + static_cast<std::int64_t>(r.below(10));
      // Solves for the partner exponent that makes the result's biased exponent about t. For a
      // product with ea = 1000 and t = -10, eb is 13, and 1000 + 13 - 1023 = -10, a subnormal
      // result. A quotient (op 1) uses ea - eb + 1023 = t instead. Clamping in with_exp can miss
      // the target.
      const std::int64_t eb = op == 1 ? ea + 1023 - t : t + 1023 - ea;
      return with_exp(sign, eb, frac_kind(r));
    }
  }
}

// Shared by all tasks of a test: the counter is atomic and the message list is guarded by the
// mutex. The count stays complete while the stored text is limited.
struct Mismatches {
  std::atomic<std::int64_t> count{0};
  std::mutex m;
  std::vector<std::string> first;
  void add(const std::string& what) {
    // fetch_add returns the previous count, so exactly the first eight callers store a message and
    // later ones skip the lock.
    if (count.fetch_add(1) < 8) {
      std::lock_guard<std::mutex> lock(m);
      first.push_back(what);
    }
  }
  // Reads the list without locking, so call it only when no task can still be adding.
  std::string report() {
    std::string s;
    for (const auto& f : first) s += f + "\n";
    return s;
  }
};

// A hardware NaN may carry an operand's sign or payload, so a NaN reference only demands kNaN from
// the software. Otherwise the bits must match, including the sign of zero.
bool same(u64 got, double want) { return is_nan(B(want)) ? got == kNaN : got == B(want); }

constexpr std::int64_t kTasks = 64;
constexpr std::int64_t kPerTask = 80000;  // 5.1 million cases per operation

TEST(SoftF64Arith, MatchesHardwareOnWeightedRandomPatterns) {
  const DefaultMxcsr mxcsr;
  Mismatches add, sub, mul, dvd, fma;
  deruzo::core::host_parallelize(
      [&](std::int64_t task) {
        // Using task + 1 keeps task 0 from getting a zero seed.
        Rng r{0xD1B54A32D192ED03ull * static_cast<u64>(task + 1)};
        for (std::int64_t i = 0; i < kPerTask; ++i) {
          const u64 a = gen(r);
          const u64 b = partner(r, a, 0);
          const u64 bm = partner(r, a, 0);
          // Division needs its own partner, since aiming a quotient at the range edges takes a
          // different exponent than aiming a product.
          const u64 bd = partner(r, a, 1);
          if (!same(sf::sf64_add(a, b), D(a) + D(b))) add.add(hex(a) + " + " + hex(b));
          if (!same(sf::sf64_sub(a, b), D(a) - D(b))) sub.add(hex(a) + " - " + hex(b));
          if (!same(sf::sf64_mul(a, bm), D(a) * D(bm))) mul.add(hex(a) + " * " + hex(bm));
          if (!same(sf::sf64_div(a, bd), D(a) / D(bd))) dvd.add(hex(a) + " / " + hex(bd));
          // c: independent, the negated rounded product (cancellation), or near it.
          u64 c;
          // With c equal to the negated rounded product, the exact sum is just the rounding error
          // of a*b. An implementation that rounded the product first would return 0, so these
          // cases expose a missing single rounding.
          switch (r.below(4)) {
            case 0: c = gen(r); break;
            case 1: c = B(-(D(a) * D(bm))); break;
            case 2: c = B(-(D(a) * D(bm))) + r.below(9) - 4; break;
            default: c = partner(r, B(D(a) * D(bm)), 0); break;
          }
          if (!same(sf::sf64_fma(a, bm, c), std::fma(D(a), D(bm), D(c)))) {
            fma.add("fma(" + hex(a) + ", " + hex(bm) + ", " + hex(c) + ")");
          }
        }
      },
      kTasks);
  EXPECT_EQ(add.count.load(), 0) << add.report();
  EXPECT_EQ(sub.count.load(), 0) << sub.report();
  EXPECT_EQ(mul.count.load(), 0) << mul.report();
  EXPECT_EQ(dvd.count.load(), 0) << dvd.report();
  EXPECT_EQ(fma.count.load(), 0) << fma.report();
}

TEST(SoftF64Arith, ConversionsMatchHardware) {
  const DefaultMxcsr mxcsr;
  // Every float32 widens exactly and narrows back; random binary64 values narrow as the
  // hardware conversion does; integers below 2^53 convert exactly.
  Mismatches from_f32, to_f32, from_int;
  deruzo::core::host_parallelize(
      [&](std::int64_t task) {
        // The ranges join without gaps: 2^32 splits into 64 runs of 2^26 patterns. The loop
        // variable has to be 64 bits wide, because the last bound, 2^32, does not fit in 32.
        const u64 lo = (u64{1} << 32) * static_cast<u64>(task) / kTasks;
        const u64 hi = (u64{1} << 32) * static_cast<u64>(task + 1) / kTasks;
        for (u64 v = lo; v < hi; ++v) {
          const float f = std::bit_cast<float>(static_cast<std::uint32_t>(v));
          const u64 w = sf::sf64_from_f32(f);
          if (!same(w, static_cast<double>(f))) from_f32.add(hex(v));
          const std::uint32_t back = std::bit_cast<std::uint32_t>(sf::sf64_to_f32(w));
          // Widening drops a NaN's sign and payload, so NaN inputs cannot return to their own
          // pattern and are expected as the standard quiet NaN.
          const std::uint32_t want = std::isnan(f) ? 0x7FC00000u : static_cast<std::uint32_t>(v);
          if (back != want) to_f32.add("round trip " + hex(v));
        }
        Rng r{0x9E3779B97F4A7C15ull ^ static_cast<u64>(task)};
        for (std::int64_t i = 0; i < kPerTask; ++i) {
          u64 x = gen(r);
          // Half the draws get exponents 860..1159, about 2^-163 to 2^137, which spans float32
          // from below its least subnormal to beyond overflow. Most unrestricted binary64 values
          // would just become zero or infinity.
          if (r.below(2)) x = with_exp(x & kSign, 860 + static_cast<std::int64_t>(r.below(300)), frac_kind(r));
          const float want = static_cast<float>(D(x));
          const std::uint32_t wb = is_nan(x) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(want);
          if (std::bit_cast<std::uint32_t>(sf::sf64_to_f32(x)) != wb) to_f32.add(hex(x));
          // Shifting by 11..63 leaves 53 to 1 bits, so the magnitude stays below 2^53, where the
          // cast to double is exact, and the different lengths are all exercised.
          const std::int64_t n = static_cast<std::int64_t>(r.next() >> (11 + r.below(53))) *
                                 (r.below(2) ? -1 : 1);
          if (sf::sf64_from_int(n) != B(static_cast<double>(n))) from_int.add(std::to_string(n));
        }
      },
      kTasks);
  EXPECT_EQ(from_f32.count.load(), 0) << from_f32.report();
  EXPECT_EQ(to_f32.count.load(), 0) << to_f32.report();
  EXPECT_EQ(from_int.count.load(), 0) << from_int.report();
}

// ---- elementary functions ---------------------------------------------------------------

constexpr u64 XMAX = 0x40862E42FEFA39EFull;
// The bounds of exp's nonzero finite range. Adding 1 to a pattern moves away from zero, so XMIN +
// 1 is a slightly more negative argument, just as XMAX + 1 is a slightly larger one.
constexpr u64 XMIN = 0xC086232BDD7ABCD2ull;

TEST(SoftF64Elementary, ExpEdges) {
  const DefaultMxcsr mxcsr;
  EXPECT_NE(sf::sf64_exp(XMAX), kInf);
  // On raw patterns, being below kInf also rules out NaN and negative results, whose patterns are
  // larger.
  EXPECT_LT(sf::sf64_exp(XMAX), kInf);
  EXPECT_EQ(sf::sf64_exp(XMAX + 1), kInf);
  const u64 at_min = sf::sf64_exp(XMIN);
  EXPECT_GT(at_min, 0u);
  EXPECT_NEAR(D(at_min) / std::ldexp(1.0, -1022), 1.0, 1e-6);
  // Just past XMIN the result is 0, not a subnormal: at XMIN itself it is about 2^-1022, the least
  // normal value.
  EXPECT_EQ(sf::sf64_exp(XMIN + 1), 0u);
  EXPECT_EQ(sf::sf64_exp(kInf | kSign), 0u);
  EXPECT_EQ(sf::sf64_exp(kInf), kInf);
  EXPECT_EQ(sf::sf64_exp(0x7FF0000000000001ull), kNaN);
  EXPECT_EQ(sf::sf64_exp(0xFFF8000000000001ull), kNaN);
  EXPECT_EQ(sf::sf64_exp(0), B(1.0));
  EXPECT_EQ(sf::sf64_exp(kSign), B(1.0));
  const u64 e1 = sf::sf64_exp(B(1.0));
  // The patterns are unsigned, so the smaller is subtracted from the larger; a difference of 1
  // means one ulp.
  EXPECT_LE(e1 > B(M_E) ? e1 - B(M_E) : B(M_E) - e1, 1u);
  EXPECT_EQ(e1, B(nm::portable_exp64(1.0)));
}

TEST(SoftF64Elementary, LogEdges) {
  const DefaultMxcsr mxcsr;
  EXPECT_EQ(sf::sf64_log(B(1.0)), 0u);
  EXPECT_EQ(sf::sf64_log(kSign), 0xFFF0000000000000ull);
  EXPECT_EQ(sf::sf64_log(0), 0xFFF0000000000000ull);
  EXPECT_EQ(sf::sf64_log(B(-1.0)), kNaN);
  EXPECT_EQ(sf::sf64_log(kInf), kInf);
  EXPECT_EQ(sf::sf64_log(kInf | kSign), kNaN);
  EXPECT_EQ(sf::sf64_log(0x7FF0000000000001ull), kNaN);
  // Negative subnormals are real negative numbers and give NaN, whereas -0 above gives negative
  // infinity.
  EXPECT_EQ(sf::sf64_log(kSign | 1), kNaN);
  // The argument is 2^-1074, so the result is -1074 * ln 2, about -744.44. It needs the subnormal
  // scaled correctly before its exponent is used.
  EXPECT_NEAR(D(sf::sf64_log(1)), -744.44007192138126, 1e-12);
  EXPECT_NEAR(D(sf::sf64_log(0x000FFFFFFFFFFFFFull)), std::log(D(0x000FFFFFFFFFFFFFull)), 1e-12);
  // 3.0 (e = 2) and 7.0 (e = 3) sit on the two sides of the branch; both stay accurate.
  EXPECT_NEAR(D(sf::sf64_log(B(3.0))), std::log(3.0), 4e-16);
  EXPECT_NEAR(D(sf::sf64_log(B(7.0))), std::log(7.0), 4e-16);
  EXPECT_EQ(sf::sf64_log(B(0.5)), B(-0.6931471805599453));
}

struct PowCase {
  const char* what;
  double x, y;
  u64 want;
};

TEST(SoftF64Elementary, PowEdges) {
  const DefaultMxcsr mxcsr;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Powers of two make the expected patterns exact: 0.25^530 is 2^-1060, or 2^14 units of 2^-1074,
  // hence 0x4000. Exponent parity decides the sign for negative bases, and doubles as large as
  // 1e300 are all even integers, so (-3)^1e300 overflows to positive infinity.
  const PowCase cases[] = {
      {"(-8)^(1/3)", -8.0, 1.0 / 3.0, kNaN},
      {"(-2)^3", -2.0, 3.0, B(-8.0)},
      {"2^-1075", 2.0, -1075.0, 0},
      {"2^-1074", 2.0, -1074.0, 1},
      {"2^1024", 2.0, 1024.0, kInf},
      {"2^1023", 2.0, 1023.0, 0x7FE0000000000000ull},
      {"(-0.5)^-1023", -0.5, -1023.0, 0xFFE0000000000000ull},
      {"NaN^0", nan, 0.0, B(1.0)},
      {"NaN^-0", nan, -0.0, B(1.0)},
      {"1^NaN", 1.0, nan, B(1.0)},
      {"NaN^1", nan, 1.0, kNaN},
      {"2^NaN", 2.0, nan, kNaN},
      {"(-1)^inf", -1.0, inf, B(1.0)},
      {"(-1)^-inf", -1.0, -inf, B(1.0)},
      {"0.5^-inf", 0.5, -inf, kInf},
      {"0.5^inf", 0.5, inf, 0},
      {"3^inf", 3.0, inf, kInf},
      {"3^-inf", 3.0, -inf, 0},
      {"(-0)^-3", -0.0, -3.0, kInf | kSign},
      {"(-0)^-2", -0.0, -2.0, kInf},
      {"(-0)^2", -0.0, 2.0, 0},
      {"(-0)^3", -0.0, 3.0, kSign},
      {"(-0)^0.5", -0.0, 0.5, 0},
      {"(-inf)^3", -inf, 3.0, kInf | kSign},
      {"(-inf)^-3", -inf, -3.0, kSign},
      {"(-inf)^0.5", -inf, 0.5, kInf},
      {"3^2 by x*x", 3.0, 2.0, B(9.0)},
      {"x^1", -1.2345, 1.0, B(-1.2345)},
      {"x^-1", 3.0, -1.0, B(1.0 / 3.0)},
      {"0.25^530 subnormal", 0.25, 530.0, 0x4000ull},
      {"0.25^-511", 0.25, -511.0, 0x7FD0000000000000ull},
      {"(-0.5)^1074", -0.5, 1074.0, 1},
      {"(-0.5)^1073", -0.5, 1073.0, kSign | 2},
      {"(-3)^1e300 even", -3.0, 1e300, kInf},
      {"(-1)^(2^53+2)", -1.0, 9007199254740994.0, B(1.0)},
      {"subnormal power of two cubed", D(u64{1} << 51), 3.0, 0},
      {"negative subnormal power of two cubed", -D(u64{1} << 51), 3.0, kSign},
      {"subnormal power of two to -3", D(u64{1} << 51), -3.0, kInf},
  };
  for (const PowCase& c : cases) {
    EXPECT_EQ(sf::sf64_pow(B(c.x), B(c.y)), c.want) << c.what;
    // The portable function is held to the same table only where neither input is NaN.
    if (!std::isnan(c.x) && !std::isnan(c.y)) {
      EXPECT_EQ(B(nm::portable_pow64(c.x, c.y)), c.want) << "portable " << c.what;
    }
  }
  // 10^-320: t between -746 and -708, a subnormal through the rescaled path.
  const u64 p = sf::sf64_pow(B(10.0), B(-320.0));
  EXPECT_GT(p, 0u);
  EXPECT_LT(p, 0x0010000000000000ull);
  // 1e-320 is only about 2024 units of 2^-1074, so one unit is already a relative step near 5e-4;
  // a tighter tolerance would ask for more than a subnormal can hold.
  EXPECT_NEAR(D(p) / 1e-320, 1.0, 1e-3);
}

// Random non-NaN inputs: the software and the hardware sequences agree to the bit.
TEST(SoftF64Elementary, EqualsPortableFunctions) {
  const DefaultMxcsr mxcsr;
  Mismatches e, l, p;
  deruzo::core::host_parallelize(
      [&](std::int64_t task) {
        Rng r{0x2545F4914F6CDD1Dull * static_cast<u64>(task + 7)};
        for (std::int64_t i = 0; i < kPerTask; ++i) {
          // exp: uniform over the working range, random patterns, and the edges.
          u64 x;
          switch (r.below(4)) {
            // The OR builds a double u in [1, 2), and -750 + 1470u - 1470 maps it to -750 up to
            // 720, overlapping both cutoffs of exp.
            case 0: x = B(-750.0 + 1470.0 * D((r.next() >> 12) | 0x3FF0000000000000ull) - 1470.0); break;
            case 1: x = gen(r); break;
            case 2: x = (r.below(2) ? XMAX : XMIN) + r.below(2001) - 1000; break;
            default: x = with_exp(r.next() & kSign, 1000 + static_cast<std::int64_t>(r.below(33)), r.next()); break;
          }
          if (!is_nan(x) && sf::sf64_exp(x) != B(nm::portable_exp64(D(x)))) e.add("exp " + hex(x));
          // log: positive patterns (subnormals included), values near 1, anything.
          u64 y;
          switch (r.below(4)) {
            case 0: y = gen(r) & ~kSign; break;
            case 1: y = with_exp(0, 1019 + static_cast<std::int64_t>(r.below(8)), r.next()); break;
            // A shift of at least 12 clears the sign and exponent, leaving positive subnormals
            // with between 52 and 1 significant bits, or zero.
            case 2: y = r.next() >> (12 + r.below(52)); break;
            default: y = gen(r); break;
          }
          if (!is_nan(y) && sf::sf64_log(y) != B(nm::portable_log64(D(y)))) l.add("log " + hex(y));
          // pow: bases near 1, powers of two, negatives; integral, half-integral and
          // random exponents, including ones that drive the result to the range edges.
          u64 bx;
          switch (r.below(5)) {
            case 0: bx = with_exp(r.next() & kSign, 1018 + static_cast<std::int64_t>(r.below(10)), frac_kind(r)); break;
            case 1: bx = with_exp(r.next() & kSign, static_cast<std::int64_t>(r.below(2047)), 0); break;
            // Subnormal bases, half of them a single bit and therefore exact powers of two.
            case 2: bx = r.below(2) ? (u64{1} << r.below(52)) : r.next() >> (12 + r.below(52)); break;
            default: bx = gen(r); break;
          }
          u64 by;
          switch (r.below(5)) {
            case 0: by = B(static_cast<double>(static_cast<std::int64_t>(r.below(4001)) - 2000)); break;
            // Odd draws give half-integral exponents, which a negative finite base must turn into
            // NaN.
            case 1: by = B((static_cast<double>(static_cast<std::int64_t>(r.below(4001)) - 2000)) * 0.5); break;
            case 2: by = with_exp(r.next() & kSign, 1010 + static_cast<std::int64_t>(r.below(80)), frac_kind(r)); break;
            case 3: {
              // Aim t = y ln|x| at [-760, 720].
              const double lx = std::log(std::fabs(D(bx)));
              // Dividing the target by ln|x| gives the exponent: for base 2 and target -740, y is
              // about -1067.6 and the result is subnormal. Bases of magnitude 1 (log 0), zero or
              // infinity (log infinite) allow no such division and take a general pattern.
              const double target = -760.0 + 1480.0 * (static_cast<double>(r.next() >> 11) * 0x1p-53);
              by = (lx != 0.0 && std::isfinite(lx)) ? B(target / lx) : gen(r);
              break;
            }
            default: by = gen(r); break;
          }
          // NaN operands are skipped, but NaN results are not, and they are compared bit for bit
          // with the portable result.
          if (!is_nan(bx) && !is_nan(by) && sf::sf64_pow(bx, by) != B(nm::portable_pow64(D(bx), D(by)))) {
            p.add("pow " + hex(bx) + " " + hex(by));
          }
        }
      },
      kTasks);
  EXPECT_EQ(e.count.load(), 0) << e.report();
  EXPECT_EQ(l.count.load(), 0) << l.report();
  EXPECT_EQ(p.count.load(), 0) << p.report();
}

}  // namespace

namespace {

// Integer code only: the bits do not move when the control word rounds toward zero and
// flushes subnormals.
TEST(SoftF64Arith, IndependentOfControlWord) {
  const DefaultMxcsr mxcsr;
  // The inputs are drawn once, before the control word changes, so both runs see identical
  // operands.
  Rng r{12345};
  std::vector<u64> in(3 * 20000);
  for (u64& v : in) v = gen(r);
  auto run = [&in]() {
    std::vector<u64> out;
    for (std::size_t i = 0; i + 2 < in.size(); i += 3) {
      const u64 a = in[i], b = in[i + 1], c = in[i + 2];
      out.push_back(sf::sf64_add(a, b));
      out.push_back(sf::sf64_mul(a, b));
      out.push_back(sf::sf64_div(a, b));
      out.push_back(sf::sf64_fma(a, b, c));
      // The float32 pattern is zero-extended so that it fits the same list of integers; storing
      // patterns also lets NaN results compare equal.
      out.push_back(std::bit_cast<std::uint32_t>(sf::sf64_to_f32(a)));
      out.push_back(sf::sf64_exp(a));
      out.push_back(sf::sf64_log(a));
      out.push_back(sf::sf64_pow(a, b));
    }
    return out;
  };
  const std::vector<u64> nearest = run();
  // Starting from 0x1F80 keeps the exceptions masked, so inexact or invalid operations do not trap
  // during the second run.
  _mm_setcsr(0x1F80 | 0x8000 | 0x0040 | 0x6000);  // FTZ, DAZ, round toward zero
  const std::vector<u64> other = run();
  // Default mode returns before the assertion runs; the guard restores the word found on entry
  // when the test ends.
  _mm_setcsr(0x1F80);
  EXPECT_EQ(nearest, other);
}

}  // namespace
