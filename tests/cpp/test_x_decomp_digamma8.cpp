// The eight-lane digamma against the scalar one, bit for bit, over special values, the
// recurrence's range (below 6), the series' range and the float32 extremes.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "x_decomp/host_ew.hpp"

namespace {

namespace cells = deruzo::x_decomp::cells;

// Feeds the same inputs to both digamma versions, eight at a time to digamma8 and one by one to
// digamma, and compares raw bits, so the sign and payload of a NaN must agree as well.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(XDecompDigamma8, SameBitsAsTheScalarDigamma) {
  const float inf = std::numeric_limits<float>::infinity();
  // 5.999999, 6 and 6.0000005 straddle the switch from recurrence to series.
  std::vector<float> xs = {0.0f,    -0.0f,   1e-40f,  -1e-40f, 1.1754944e-38f, 1e-30f, 0.015625f, 0.5f,
                           1.0f,    2.0f,    5.999999f, 6.0f,  6.0000005f,    7.5f,   1e10f,     3.4028235e38f,
                           inf,     -inf,    -1.0f,   -2.5f,   std::numeric_limits<float>::quiet_NaN(),
                           std::bit_cast<float>(0xffc00001u)};
  std::mt19937 rng(7);
  for (const auto& [lo, hi] : {std::pair{-30.0f, 40.0f}, std::pair{0.0f, 8.0f}}) {
    std::uniform_real_distribution<float> u(lo, hi);
    // The range starting at -30 holds exponents, giving inputs from 2^-30 to 2^40; the other is
    // drawn directly. With the 22 fixed values that makes 8022 inputs, padded to 8024.
    for (int i = 0; i < 4000; ++i) xs.push_back(lo < 0.0f ? std::exp2(u(rng)) : u(rng));
  }
  while (xs.size() % 8 != 0) xs.push_back(1.0f);
  for (std::size_t i = 0; i < xs.size(); i += 8) {
    // _mm256_store_ps requires 32-byte alignment. The vector's storage has no such promise at each
    // offset, hence the unaligned load.
    alignas(32) float out[8];
    _mm256_store_ps(out, cells::digamma8(_mm256_loadu_ps(xs.data() + i)));
    for (int l = 0; l < 8; ++l) EXPECT_EQ(bits(out[l]), bits(cells::digamma(xs[i + l]))) << xs[i + l];
  }
}

}  // namespace
