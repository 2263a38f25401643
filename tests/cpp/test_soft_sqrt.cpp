// The software binary64 square root: bit for bit against the hardware root (correctly
// rounded) on random patterns, subnormals included, and its special values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "checks/soft_f64.hpp"

namespace {

namespace sf = deruzo::checks::soft_f64;

// Works on bit patterns, so a comparison also tells -0 from +0 and one NaN payload from another.
std::uint64_t hw(std::uint64_t x) { return std::bit_cast<std::uint64_t>(std::sqrt(std::bit_cast<double>(x))); }

TEST(SoftSqrt, RandomNonNegativePatternsMatchTheHardwareRoot) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2'000'000; ++i) {
    // Clears the sign bit: a negative number has no real root to compare.
    std::uint64_t x = rng() & 0x7FFFFFFFFFFFFFFFull;
    if (i % 4 == 1) x &= 0x000FFFFFFFFFFFFFull;  // subnormals
    // Keeps the random fraction and sets a moderate exponent: here i % 64 is 2, 6, ... 62, so the
    // exponent runs from -30 to 30 in steps of 4.
    if (i % 4 == 2) x = (x & 0x000FFFFFFFFFFFFFull) | (static_cast<std::uint64_t>(1023 + (i % 64) - 32) << 52);
    if ((x >> 52) == 0x7FF) continue;
    ASSERT_EQ(sf::sf64_sqrt(x), hw(x)) << std::hex << x;
  }
}

TEST(SoftSqrt, PerfectSquaresAndTies) {
  for (std::uint64_t m = 1; m < 100'000; ++m) {
    // m * m stays below 10^10, far under 2^53, so v is exact and its root is exactly m.
    const double v = static_cast<double>(m) * static_cast<double>(m);
    ASSERT_EQ(sf::sf64_sqrt(std::bit_cast<std::uint64_t>(v)), std::bit_cast<std::uint64_t>(static_cast<double>(m)));
  }
}

struct Special {
  std::uint64_t in, out;
};

TEST(SoftSqrt, SpecialValues) {
  const Special cases[] = {
      {0x0000000000000000ull, 0x0000000000000000ull}, {0x8000000000000000ull, 0x8000000000000000ull},
      {0x7FF0000000000000ull, 0x7FF0000000000000ull}, {0xFFF0000000000000ull, sf::kDefaultNaN},
      {0xBFF0000000000000ull, sf::kDefaultNaN},       {0x8000000000000001ull, sf::kDefaultNaN},
      {0x7FF0000000000001ull, sf::kDefaultNaN},       {0xFFF8000000000123ull, sf::kDefaultNaN},
      {0x4010000000000000ull, 0x4000000000000000ull},  // 4 -> 2
      {0x4000000000000000ull, 0x3FF6A09E667F3BCDull},  // 2
      {0x0000000000000001ull, 0x1E60000000000000ull},  // 2^-1074 -> 2^-537
      {0x7FEFFFFFFFFFFFFFull, hw(0x7FEFFFFFFFFFFFFFull)},
  };
  for (const Special& c : cases) EXPECT_EQ(sf::sf64_sqrt(c.in), c.out) << std::hex << c.in;
  // 0x5FF0000000000000 is 2^512. The exact root of the largest finite value lies just below the
  // midpoint between 2^512 and the double beneath it, so rounding must go down.
  EXPECT_LT(sf::sf64_sqrt(0x7FEFFFFFFFFFFFFFull), 0x5FF0000000000000ull);
}

}  // namespace
