// Fixed-order reductions of the k-means package: host_sum_device, the block prefix sum
// and the three-level inclusive scan.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cluster/host/kmeans_oracle.hpp"
#include "common/flush.hpp"

namespace km = deruzo::cluster::host;
using deruzo::flush;

namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

float halving128(std::vector<float> v) {
  for (int s = 64; s >= 1; s /= 2)
    for (int i = 0; i < s; ++i) v[i] = v[i] + v[i + s];
  return v[0];
}

// Reference of host_sum_device written as one pass over the terms in index order, each
// term routed to (block (i/128) mod B, lane i mod 128).
float sum_device_ref(const std::vector<float>& a, const std::vector<float>& b, std::int64_t n, int mode) {
  const std::int64_t blocks = std::min<std::int64_t>(std::max<std::int64_t>((n + 127) / 128, 1), 256);
  std::vector<std::vector<float>> lane(blocks, std::vector<float>(128, 0.0f));
  for (std::int64_t i = 0; i < n; ++i) {
    float t = a[i];
    if (mode == 1) t = flush(flush(a[i]) * flush(b[i]));
    if (mode == 2) {
      const float d = flush(flush(a[i]) - flush(b[i]));
      t = flush(d * d);
    }
    float& acc = lane[(i / 128) % blocks][i % 128];
    acc = flush(acc + t);
  }
  std::vector<float> second(128, 0.0f);
  for (std::int64_t g = 0; g < blocks; ++g) {
    float& acc = second[g % 128];
    acc = flush(acc + halving128(lane[g]));
  }
  return halving128(second);
}

std::vector<float> random_values(std::int64_t n, std::uint32_t seed, float scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(gen) * scale * (1.0f + 1000.0f * (gen() % 7 == 0));
  return v;
}

}  // namespace

TEST(KMeansSums, DeviceSumMatchesTheLaneAndBlockRouting) {
  for (std::int64_t n : {0, 1, 5, 127, 128, 129, 1000, 32768, 32769, 40000, 100003}) {
    for (int mode : {0, 1, 2}) {
      const auto a = random_values(std::max<std::int64_t>(n, 1), 11 + n, 3.0f);
      const auto b = random_values(std::max<std::int64_t>(n, 1), 97 + n, 2.0f);
      EXPECT_EQ(bits(km::host_sum_device(a, b, n, mode)), bits(sum_device_ref(a, b, n, mode)))
          << "n=" << n << " mode=" << mode;
    }
  }
}

TEST(KMeansSums, DeviceSumEdgeCases) {
  std::vector<float> none(1, 5.0f);
  EXPECT_EQ(bits(km::host_sum_device(none, none, 0, 0)), 0u);
  // Integer-valued terms are exact whatever the order: every term is counted once.
  std::vector<float> ints(40000);
  double want = 0;
  for (std::size_t i = 0; i < ints.size(); ++i) {
    ints[i] = static_cast<float>(i % 13);
    want += ints[i];
  }
  EXPECT_EQ(km::host_sum_device(ints, ints, 40000, 0), static_cast<float>(want));
  // Indices 0 and 32768 share lane 0 of block 0. Mode 0 adds a subnormal term to the
  // normal lane value; modes 1 and 2 flush it first.
  const float sub = std::bit_cast<float>(0x00400000u);
  const float tiny = std::bit_cast<float>(0x00800000u);
  std::vector<float> a(32769, 0.0f), ones(32769, 1.0f), zeros(32769, 0.0f);
  a[0] = tiny;
  a[32768] = sub;
  EXPECT_EQ(bits(km::host_sum_device(a, a, 32769, 0)), 0x00C00000u);
  EXPECT_EQ(bits(km::host_sum_device(a, ones, 32769, 1)), 0x00800000u);
  a[0] = 1.0f;
  EXPECT_EQ(bits(km::host_sum_device(a, zeros, 32769, 2)), bits(1.0f));
  // A lone subnormal in mode 0 meets +0: flush(+0 + sub) is +0.
  std::vector<float> lone = {sub};
  EXPECT_EQ(bits(km::host_sum_device(lone, lone, 1, 0)), 0u);
}

TEST(KMeansSums, BlockPrefixSumOfOnes) {
  std::vector<float> ones(128, 1.0f);
  const auto inc = km::host_block_prefix_sum(ones, false);
  const auto exc = km::host_block_prefix_sum(ones, true);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(inc[i], static_cast<float>(i + 1));
    EXPECT_EQ(exc[i], static_cast<float>(i));
  }
}

TEST(KMeansSums, BlockPrefixSumAssociation) {
  // Values whose float sums depend on the grouping: the warp scan of entry 3 is
  // (v3 + v2) + (v1 + v0), and warp 3 adds ((t3 + t2) + (t1 + t0))'s prefix s[2].
  std::vector<float> v(128);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (auto& x : v) x = u(gen) * (gen() % 2 ? 1e4f : 1e-3f);
  const auto inc = km::host_block_prefix_sum(v, false);
  EXPECT_EQ(bits(inc[1]), bits(v[1] + v[0]));
  EXPECT_EQ(bits(inc[3]), bits((v[3] + v[2]) + (v[1] + v[0])));
  const float t0 = inc[31];
  // Warp 1, entry 0: its own value plus t0.
  EXPECT_EQ(bits(inc[32]), bits(v[32] + t0));
  const auto exc = km::host_block_prefix_sum(v, true);
  EXPECT_EQ(bits(exc[0]), 0u);
  EXPECT_EQ(bits(exc[1]), bits(v[0]));
  EXPECT_EQ(bits(exc[2]), bits(v[1] + v[0]));
  // Exclusive warp total: the shifted last entry plus the last value.
  EXPECT_EQ(bits(exc[32]), bits(0.0f + (exc[31] + v[31])));
}

TEST(KMeansSums, InclusiveScanCountsEveryValueInPlace) {
  for (std::int64_t n : {0, 1, 127, 128, 129, 5000, 16384, 16385, 50000, 300001}) {
    std::vector<float> v(std::max<std::int64_t>(n, 1));
    std::mt19937 gen(static_cast<std::uint32_t>(n));
    for (auto& x : v) x = static_cast<float>(gen() % 4);
    const auto out = km::host_inclusive_scan(v, n);
    ASSERT_EQ(static_cast<std::int64_t>(out.size()), n);
    double run = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      run += v[i];
      ASSERT_EQ(out[i], static_cast<float>(run)) << "n=" << n << " i=" << i;
    }
  }
  std::vector<float> ones(70000, 1.0f);
  const auto out = km::host_inclusive_scan(ones, 70000);
  for (std::int64_t i = 0; i < 70000; ++i) ASSERT_EQ(out[i], static_cast<float>(i + 1));
}

TEST(KMeansSums, InclusiveScanRoundsInBlockOrder) {
  // One block: out[k] = (+0 + E[0]) + S[k] with E[0] = +0, so the block scan itself.
  std::vector<float> v(100);
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (auto& x : v) x = u(gen) * (gen() % 3 ? 7e3f : 3e-4f);
  std::vector<float> padded(v);
  padded.resize(128, 0.0f);
  const auto s = km::host_block_prefix_sum(padded, false);
  const auto out = km::host_inclusive_scan(v, 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(bits(out[i]), bits(0.0f + s[i]));
  // Two blocks: the second block's base is the first block's halving total.
  std::vector<float> w(200);
  for (auto& x : w) x = u(gen) * (gen() % 3 ? 7e3f : 3e-4f);
  std::vector<float> first(w.begin(), w.begin() + 128);
  std::vector<float> rest(w.begin() + 128, w.end());
  rest.resize(128, 0.0f);
  std::vector<float> lanes(128);
  for (int l = 0; l < 128; ++l) lanes[l] = 0.0f + first[l];
  const float t0 = halving128(lanes);
  const auto s1 = km::host_block_prefix_sum(rest, false);
  const auto out2 = km::host_inclusive_scan(w, 200);
  for (int i = 0; i < 72; ++i) EXPECT_EQ(bits(out2[128 + i]), bits((0.0f + t0) + s1[i]));
}

TEST(KMeansSums, HalvingFold) {
  std::vector<float> v(128);
  for (int i = 0; i < 128; ++i) v[i] = static_cast<float>(i);
  EXPECT_EQ(km::_halving(v.data()), 8128.0f);
}

TEST(KMeansSums, LongDeviceSumIsTheSameForEveryWorkerCount) {
  const std::int64_t n = 300007;
  const auto a = random_values(n, 5, 3.0f);
  const auto b = random_values(n, 6, 2.0f);
  for (int mode : {0, 1, 2}) {
    const float want = sum_device_ref(a, b, n, mode);
    for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
      if (threads) {
        setenv("DERUZO_CPU_THREADS", threads, 1);
      } else {
        unsetenv("DERUZO_CPU_THREADS");
      }
      EXPECT_EQ(bits(km::host_sum_device(a, b, n, mode)), bits(want)) << "mode=" << mode;
    }
  }
  unsetenv("DERUZO_CPU_THREADS");
}
