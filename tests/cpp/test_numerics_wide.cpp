/*
 * Checks that eight-lane AVX versions of square root, log1p and softplus return the same bits as
 * their reference forms. Inputs are raw 32-bit patterns, hand-picked edge values plus strided
 * sweeps, cut into groups of eight to fill a vector. The square-root tests that compare with the
 * scalar run in the caller's floating-point mode; the others load MXCSR, the SSE control register,
 * per mode and put the saved value back before reporting mismatches.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"

namespace {

namespace nm = deruzo::checks::numerics;

// Compares as integers, so NaN payloads and the sign of zero count, which float equality would
// miss. A tail shorter than eight is skipped, so callers pass a multiple of eight. A failed ASSERT
// leaves only this helper, at the first differing lane.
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
  // The counter is 64-bit because a 32-bit one would wrap and never reach 2^32. The step gives
  // 1047809 patterns, and the resize drops the last to leave 1047808.
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 4099) bits.push_back(static_cast<std::uint32_t>(b));
  bits.resize(bits.size() / 8 * 8);
  expect_lanes_match(bits);
}

// The hardware-root form against the portable lanes while rounding to nearest, with and
// without flush-to-zero and denormals-are-zero: specials and a sweep over the bit patterns.
TEST(NumericsWide, NearestSqrtMatchesPortableWhileRoundingToNearest) {
  std::vector<std::uint32_t> bits{0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x0F7FFFFFu,
                                  0x0F800000u, 0x7F7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u,
                                  0x7F800001u, 0xBF800000u, 0x3F800000u, 0x0F800001u};
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 4093) bits.push_back(static_cast<std::uint32_t>(b));
  bits.resize(bits.size() / 8 * 8);
  const unsigned own = _mm_getcsr();
  for (const unsigned mode : {0x1F80u, 0x9FC0u}) {
    _mm_setcsr(mode);
    ASSERT_TRUE(nm::nearest_rounding());
    std::size_t diff = 0;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
      const __m256 v = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits.data() + i)));
      // An integer compare lets identical NaNs match and keeps denormals distinct from zero even
      // under denormals-are-zero.
      const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(nm::nearest_sqrtf8(v)),
                                              _mm256_castps_si256(nm::portable_sqrtf8(v)));
      // Adds one per group of eight with any differing lane, not one per lane.
      diff += _mm256_movemask_ps(_mm256_castsi256_ps(same)) != 0xFF;
    }
    _mm_setcsr(own);
    EXPECT_EQ(diff, 0u) << std::hex << mode;
  }
  // Setting both rounding-control bits selects rounding toward zero whatever the saved mode was.
  _mm_setcsr(own | 0x6000u);
  EXPECT_FALSE(nm::nearest_rounding());
  _mm_setcsr(own);
}

}  // namespace

namespace {

// A function's lanes against its scalar form over specials and a sweep of the bit patterns,
// in every rounding mode, with and without flush-to-zero and denormals-are-zero.
struct LaneCase {
  const char* name;
  __m256 (*lanes)(__m256);
  float (*scalar)(float);
};

}  // namespace

TEST(NumericsWide, Log1pAndSoftplusLanesMatchTheScalarsInEveryMode) {
  // Several entries are adjacent floats around a boundary: 0xBF7FFFFF, 0xBF800000 and 0xBF800001
  // are just above -1, -1 itself and just below it.
  std::vector<std::uint32_t> bits{0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x7F800000u,
                                  0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0xBF800000u, 0xBF800001u, 0xBF7FFFFFu,
                                  0x3ED413CDu, 0x3ED413CEu, 0xBE95F619u, 0xBE95F61Au, 0x41A00000u, 0x41A00001u,
                                  0x42B17218u, 0xC2AEAC50u, 0x3F800000u, 0x4F000000u, 0xCF000000u, 0x7F7FFFFFu};
  // 65537 is 0x10001, so step k yields k in both halves, such as 0x3F803F80. Each upper half,
  // holding sign, exponent and top mantissa bits, therefore occurs once.
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 65537) bits.push_back(static_cast<std::uint32_t>(b));
  // Densely where both functions leave their special answers: softplus's [-90, 21] and
  // log1p's branch points.
  for (float v = -90.0f; v < 21.0f; v += 0.00171f) bits.push_back(std::bit_cast<std::uint32_t>(v));
  for (float v = -1.0f; v < 0.5f; v += 0.0000613f) bits.push_back(std::bit_cast<std::uint32_t>(v));
  bits.resize(bits.size() / 8 * 8);
  const LaneCase cases[] = {{"log1p", nm::portable_log1pf8, nm::portable_log1pf}, {"softplus", nm::softplus8, nm::softplus}};
  const unsigned own = _mm_getcsr();
  for (const LaneCase& c : cases) {
    // The modes cover nearest, down, up and toward zero, then nearest and down again with both
    // denormal flags set.
    for (const unsigned mode : {0x1F80u, 0x9FC0u, 0x3F80u, 0x5F80u, 0x7F80u, 0xBFC0u}) {
      _mm_setcsr(mode);
      std::size_t diff = 0;
      std::uint32_t first = 0;
      for (std::size_t i = 0; i < bits.size(); i += 8) {
        alignas(32) float in[8], out[8];
        for (int l = 0; l < 8; ++l) in[l] = std::bit_cast<float>(bits[i + l]);
        _mm256_store_ps(out, c.lanes(_mm256_load_ps(in)));
        // The scalar runs under the same mode as the lanes. The increment happens only on a
        // mismatch, so the first one alone records its input pattern.
        for (int l = 0; l < 8; ++l)
          if (std::bit_cast<std::uint32_t>(out[l]) != std::bit_cast<std::uint32_t>(c.scalar(in[l])) && diff++ == 0)
            first = bits[i + l];
      }
      _mm_setcsr(own);
      EXPECT_EQ(diff, 0u) << c.name << " mode " << std::hex << mode << " first at " << first;
    }
  }
}
