/*
 * Checks the 15-bit integer matrix product against exact 64-bit sums. Each row is quantised to
 * int16 values that share one power-of-two exponent, so an entry stands for value * 2^exponent.
 * The product sums the integer products of a row of a and a row of b, then scales by the sum of
 * the two exponents. The second operand is therefore stored with its k-long vectors as rows, n of
 * them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/refusal.hpp"
#include "gemm/host/gemm_int15_oracle.hpp"

using deruzo::gemm::host::gemm_int15_from_f32_oracle;
using deruzo::gemm::host::quantize_rows_int15;

namespace {

float f(std::uint32_t b) { return std::bit_cast<float>(b); }

}  // namespace

TEST(Int15, QuantisesRowsAsDocumented) {
  const float below2 = std::nextafter(2.0f, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The exponent is floor(log2(largest magnitude)) - 13: for 3.0 it is 1 - 13 = -12, and 3.0 *
  // 4096 = 12288. Values stop at 16383, so the float just below 2 does not round up to 16384. A
  // NaN becomes 0 and has no say in the exponent. For exponent -130 the factor 2^130 is past the
  // float32 range, and both nonzero entries are expected at the limit.
  struct Case {
    std::vector<float> row;
    std::int32_t exponent;
    std::vector<std::int16_t> values;
  } cases[] = {
      {{3.0f, -1.5f, 0.0f}, -12, {12288, -6144, 0}},
      {{1.0f, 0.99999994f}, -13, {8192, 8192}},
      {{below2, 0.0f}, -13, {16383, 0}},
      {{0.0f, -0.0f}, 0, {0, 0}},
      {{nan, 4.0f, -2.0f}, -11, {0, 8192, -4096}},
      {{1e-35f, 2e-36f, 0.0f}, -130, {16383, 16383, 0}},
      {{std::numeric_limits<float>::infinity(), 1.0f}, 115, {16383, 0}},
      {{f(0x00000005u), 1.0f}, -13, {0, 8192}},  // a subnormal is flushed before it is scaled
  };
  for (const Case& c : cases) {
    const auto q = quantize_rows_int15(c.row, 1, static_cast<std::int64_t>(c.row.size()));
    ASSERT_EQ(q.exponents.size(), 1u);
    EXPECT_EQ(q.exponents[0], c.exponent);
    EXPECT_EQ(q.values, c.values);
  }
  EXPECT_TRUE(quantize_rows_int15({}, 0, 3).exponents.empty());
  // Rows without columns still get an exponent each, 0 as for an all-zero row.
  const auto no_cols = quantize_rows_int15({}, 2, 0);
  EXPECT_EQ(no_cols.exponents, (std::vector<std::int32_t>{0, 0}));
  EXPECT_TRUE(no_cols.values.empty());
}

TEST(Int15, ProductMatchesAnExactReference) {
  std::mt19937 rng(4);
  std::normal_distribution<float> g(0.0f, 3.0f);
  for (auto [m, n, k] : {std::tuple{1, 1, 1}, {3, 5, 7}, {8, 9, 300}, {2, 3, 65536}}) {
    std::vector<float> a(static_cast<std::size_t>(m * k)), b(static_cast<std::size_t>(n * k));
    for (float& v : a) v = g(rng);
    for (float& v : b) v = g(rng) * 1e-3f;
    const auto c = gemm_int15_from_f32_oracle(a, b, m, n, k);
    const auto qa = quantize_rows_int15(a, m, k), qb = quantize_rows_int15(b, n, k);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        std::int64_t s = 0;
        for (int p = 0; p < k; ++p) s += std::int64_t{qa.values[static_cast<std::size_t>(i * k + p)]} * qb.values[static_cast<std::size_t>(j * k + p)];
        // The sum is exact, so the cast is the one rounding; scaling by a power of two changes no
        // bits while the result stays normal.
        const float want = static_cast<float>(s) * std::ldexp(1.0f, qa.exponents[static_cast<std::size_t>(i)] + qb.exponents[static_cast<std::size_t>(j)]);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(c[static_cast<std::size_t>(i * n + j)]), std::bit_cast<std::uint32_t>(want));
      }
    }
  }
}

TEST(Int15, SmallExampleAndLimits) {
  // 2.0 is 8192 * 2^-12 and 3.0 is 12288 * 2^-12, so the sum 100663296 times 2^-24 gives 6.
  EXPECT_EQ(gemm_int15_from_f32_oracle(std::vector<float>{2.0f}, std::vector<float>{3.0f}, 1, 1, 1),
            std::vector<float>{6.0f});
  EXPECT_TRUE(gemm_int15_from_f32_oracle({}, std::vector<float>{1.0f}, 0, 1, 1).empty());
  std::vector<float> big(65537, 1.0f);
  try {
    gemm_int15_from_f32_oracle(big, big, 1, 1, 65537);
    FAIL() << "k = 65537 was accepted";
  } catch (const deruzo::Refusal& r) {
    EXPECT_STREQ(r.what(),
                 "gemm_int15_oracle: k must be at most 65536 so no Int32 piece sum can overflow (contract W-4), got 65537");
  }
  // Exponent sums past the float32 range: a zero sum times +inf is NaN, a tiny scale a signed zero.
  const auto huge = gemm_int15_from_f32_oracle(std::vector<float>{1e38f, 0.0f}, std::vector<float>{0.0f, 1e38f}, 1, 1, 2);
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_TRUE(std::isnan(huge[0]));
  // Both exponents are -100 - 13 = -113; 2^-226 is zero in float32, and the negative sum leaves
  // its sign on it.
  const auto tiny = gemm_int15_from_f32_oracle(std::vector<float>{-1e-30f}, std::vector<float>{1e-30f}, 1, 1, 1);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(tiny[0]), 0x80000000u);
}

TEST(Int15, LargeSumsRoundOnce) {
  // The largest sums need more than 24 bits and round once to nearest even.
  std::vector<float> a(65536, 16383.0f), b(65536, 16383.0f);
  // 16383 lies in [2^13, 2^14), so the exponent is 0 and the values are kept as they are.
  a[0] = 16382.0f;  // lowest bits set, so the sticky bit matters
  const auto c = gemm_int15_from_f32_oracle(a, b, 1, 1, 65536);
  const auto qa = quantize_rows_int15(a, 1, 65536), qb = quantize_rows_int15(b, 1, 65536);
  std::int64_t s = 0;
  for (int p = 0; p < 65536; ++p) s += std::int64_t{qa.values[static_cast<std::size_t>(p)]} * qb.values[static_cast<std::size_t>(p)];
  // The sum is 2^44 - 2^31 + 2^16 - 16383, which takes 44 bits; this guard proves that a 24-bit
  // significand really has to round.
  ASSERT_GE(s, std::int64_t{1} << 43);
  EXPECT_EQ(c[0], static_cast<float>(s) * std::ldexp(1.0f, qa.exponents[0] + qb.exponents[0]));
}
