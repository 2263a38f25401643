/*
 * Checks the span kernels for silu and scale down to the last bit, and the switch and line format
 * of the host timing output. Results are compared as bit patterns, because a float comparison
 * would take -0 for +0 and would never accept a NaN. The silu reference here is built from the exp
 * core and serves the random test, while the exhaustive test compares each span kernel with a
 * one-element formula. The timing test changes the process environment and captures stdout, so
 * each capture is closed before the next one starts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/host_lanes.hpp"
#include "core/parallel.hpp"

namespace hl = deruzo::core::host_lanes;

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Plain formula of silu with the portable exp core, element by element.
float silu_reference(float x) {
  // An all-zero exponent field means zero or a subnormal, and keeping only the sign bit flushes
  // it: 0x80000005 becomes 0x80000000.
  if ((bits(x) & 0x7f800000u) == 0) x = from_bits(bits(x) & 0x80000000u);
  // A NaN leaves before any arithmetic, which would quiet a signalling one and change its bits.
  if (std::isnan(x)) return x;
  const float e = deruzo::checks::numerics::exp_core(-x);
  // Above 87.33655, exp(-x) drops below the smallest normal float and counts as zero, so the
  // divisor is exactly 1 and y equals x.
  float d = (e < 1.17549435e-38f || x > 87.33655f) ? 1.0f : e + 1.0f;
  // Below -88.72283, exp(-x) exceeds the float32 range; dividing by infinity then gives -0, as the
  // case -100 expects.
  if (x < -88.72283f) d = std::numeric_limits<float>::infinity();
  if ((bits(d) & 0x7f800000u) == 0) d = from_bits(bits(d) & 0x80000000u);
  float y = x / d;
  // A normal input can still give a subnormal quotient: 1.2e-38 / 2 is 6e-39, which becomes +0.
  if ((bits(y) & 0x7f800000u) == 0) y = from_bits(bits(y) & 0x80000000u);
  return y;
}

}  // namespace

TEST(HostLanes, SiluSpecialValues) {
  struct Case {
    float x;
    std::uint32_t want;
  } cases[] = {
      {100.0f, bits(100.0f)},       {-100.0f, 0x80000000u}, {0.0f, 0u},
      {-0.0f, 0x80000000u},         {from_bits(1u), 0u},    {from_bits(0x80000005u), 0x80000000u},
      {from_bits(0x7FA00001u), 0x7FA00001u},  // a signalling NaN comes back as it was
  };
  for (const Case& c : cases) {
    std::vector<float> src(11, c.x), dst(11, 7.0f);
    hl::span_silu(src, 0, 11, dst, 0);  // 8 lanes and 3 single steps
    for (float v : dst) EXPECT_EQ(bits(v), c.want) << c.x;
  }
}

TEST(HostLanes, VectorAndScalarPathsAgreeOnEveryFloat) {
  // Every float32 pattern through the 8-lane path, compared with the one-element path.
  constexpr std::int64_t total = std::int64_t{1} << 32;
  constexpr std::int64_t chunk = std::int64_t{1} << 16;
  // 2^32 / 2^16 gives 65536 chunks, and 1024 tasks take 64 each; both divisions must stay exact or
  // some patterns would go untested.
  constexpr std::int64_t n_chunks = total / chunk;
  // Each chunk has its own counter and belongs to one task, so the tasks count without locks and
  // the sums are taken after the parallel call.
  std::vector<int> bad_silu(n_chunks, 0), bad_scale(n_chunks, 0);
  // Many more tasks than cores keep the load even (subnormal products are slow), and each
  // task reuses one set of small buffers over its chunks.
  constexpr std::int64_t n_tasks = 1024;
  deruzo::core::host_parallelize(
      [&](std::int64_t t) {
        std::vector<float> src(chunk), silu_v(chunk), scale_v(chunk);
        for (std::int64_t c = t * (n_chunks / n_tasks); c < (t + 1) * (n_chunks / n_tasks); ++c) {
          for (std::int64_t i = 0; i < chunk; ++i) src[static_cast<std::size_t>(i)] = from_bits(static_cast<std::uint32_t>(c * chunk + i));
          hl::span_silu(src, 0, chunk, silu_v, 0);
          hl::span_scale(src, 0, chunk, 0.3f, scale_v, 0);
          for (std::int64_t i = 0; i < chunk; ++i) {
            const float x = src[static_cast<std::size_t>(i)];
            if (bits(silu_v[static_cast<std::size_t>(i)]) != bits(hl::silu(x))) bad_silu[static_cast<std::size_t>(c)]++;
            // Both flushes matter: 2e-38 is a normal input, yet 0.3 times it is 6e-39, a subnormal
            // product.
            const float scaled = deruzo::flush(0.3f * deruzo::flush(x));
            if (bits(scale_v[static_cast<std::size_t>(i)]) != bits(scaled)) bad_scale[static_cast<std::size_t>(c)]++;
          }
        }
      },
      n_tasks);
  long silu_mismatch = 0, scale_mismatch = 0;
  for (int b : bad_silu) silu_mismatch += b;
  for (int b : bad_scale) scale_mismatch += b;
  EXPECT_EQ(silu_mismatch, 0);
  EXPECT_EQ(scale_mismatch, 0);
}

TEST(HostLanes, SiluMatchesTheFormulaAtRandomAndOffsets) {
  std::mt19937 rng(11);
  // The range crosses both cutoffs of the reference, near 87.3 and -88.7.
  std::uniform_real_distribution<float> u(-95.0f, 95.0f);
  std::vector<float> src(1000), dst(1010, 5.0f);
  for (float& v : src) v = u(rng);
  // The differing offsets 3 and 7 catch a mix-up of the two, and 997 = 124 * 8 + 5 leaves a tail
  // after the full lanes.
  hl::span_silu(src, 3, 997, dst, 7);
  for (int i = 0; i < 997; ++i) EXPECT_EQ(bits(dst[static_cast<std::size_t>(7 + i)]), bits(silu_reference(src[static_cast<std::size_t>(3 + i)])));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(dst[static_cast<std::size_t>(i)], 5.0f);  // outside the range: untouched
}

TEST(HostLanes, ScaleFlushesInputsAndProducts) {
  std::vector<float> src = {from_bits(0x80000003u), 1e-10f, 2.0f}, dst(3, 9.0f);
  hl::span_scale(src, 0, 3, 1e-30f, dst, 0);
  EXPECT_EQ(bits(dst[0]), 0x80000000u);  // flushed input keeps its sign
  EXPECT_EQ(bits(dst[1]), 0u);           // 1e-40 product is flushed
  EXPECT_EQ(dst[2], 2.0f * 1e-30f);
  hl::span_scale(src, 0, 0, 2.0f, dst, 0);  // n = 0 writes nothing
  EXPECT_EQ(dst[2], 2.0f * 1e-30f);
}

TEST(HostLanes, TimingSwitchAndLineFormat) {
  unsetenv("DERUZO_HOST_BLOCK_TIMING");
  EXPECT_FALSE(hl::host_block_timing_on());
  setenv("DERUZO_HOST_BLOCK_TIMING", "", 1);
  EXPECT_FALSE(hl::host_block_timing_on());
  // Any non-empty text turns timing on, even "0"; the changing answers also require the variable
  // to be read anew, not cached.
  setenv("DERUZO_HOST_BLOCK_TIMING", "0", 1);
  EXPECT_TRUE(hl::host_block_timing_on());
  unsetenv("DERUZO_HOST_BLOCK_TIMING");

  testing::internal::CaptureStdout();
  // When off, the given time comes back unchanged and nothing is printed.
  EXPECT_EQ(hl::host_tick(false, 1234, "attn"), 1234);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  const std::int64_t prev = hl::host_now() - 2500000;
  const std::int64_t now = hl::host_tick(true, prev, "attn");
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_GE(now, prev + 2500000);
  // This must be fatal, since the number is parsed from offset 17, the length of this prefix.
  ASSERT_EQ(line.rfind("timing hblk.attn ", 0), 0u) << line;
  ASSERT_EQ(line.substr(line.size() - 4), " ms\n");
  const double ms = std::strtod(line.c_str() + 17, nullptr);
  EXPECT_EQ(ms, static_cast<double>(now - prev) / 1000000.0);  // shortest form reads back exactly

  // A caller's own prefix in front of the label, nothing else changed.
  testing::internal::CaptureStdout();
  const std::int64_t again = hl::host_tick(true, now, "timing m3bwd.", "proj_a");
  const std::string own = testing::internal::GetCapturedStdout();
  ASSERT_EQ(own.rfind("timing m3bwd.proj_a ", 0), 0u) << own;
  EXPECT_EQ(std::strtod(own.c_str() + 20, nullptr), static_cast<double>(again - now) / 1000000.0);
  EXPECT_EQ(own.substr(own.size() - 4), " ms\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(hl::host_tick(false, 77, "timing m3bwd.", "proj_a"), 77);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
