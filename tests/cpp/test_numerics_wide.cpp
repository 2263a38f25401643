#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"

namespace {

namespace nm = deruzo::checks::numerics;

void expect_lanes_match(const std::vector<std::uint32_t>& bits) {
  for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
    alignas(32) float in[8], out[8];
    for (int l = 0; l < 8; ++l) in[l] = std::bit_cast<float>(bits[i + l]);
    _mm256_store_ps(out, deruzo::checks::numerics::portable_sqrtf8(_mm256_load_ps(in)));
    for (int l = 0; l < 8; ++l)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[l]), std::bit_cast<std::uint32_t>(nm::portable_sqrtf(in[l])))
          << std::hex << bits[i + l];
  }
}

TEST(NumericsWide, SqrtSpecialValues) {
  expect_lanes_match({0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x0F7FFFFFu, 0x0F800000u,
                      0x7F7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0xBF800000u, 0x3F800000u,
                      0x40800000u, 0x0F800001u});
}

TEST(NumericsWide, SqrtMatchesScalarOnASweepOfBitPatterns) {
  std::vector<std::uint32_t> bits;
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 4099) bits.push_back(static_cast<std::uint32_t>(b));
  bits.resize(bits.size() / 8 * 8);
  expect_lanes_match(bits);
}

}  // namespace
