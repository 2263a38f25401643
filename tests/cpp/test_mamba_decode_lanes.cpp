// The decode steps' shared pieces against what they stand in for: C against rows packed
// from where they lie gives the bits of the stacked product, and one launch of copies
// moves every range exactly, whatever its length and alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/isa.hpp"
#include "mamba/host/decode_lanes.hpp"
#include "mamba_test_support.hpp"
#include "transformer_test_support.hpp"

namespace dl = deruzo::mamba::host::decode_lanes;
using mamba_test::rnd;
using mamba_test::same_bits;
using transformer_test::Threads;

namespace {

TEST(DecodeLanes, RowListProductHasTheStackedRowsBits) {
  for (const auto& [n, k] : {std::pair<std::int64_t, std::int64_t>{1, 128}, {7, 128}, {32, 128}, {33, 128},
                            {129, 128}, {256, 128}, {9, 5}, {40, 77}, {33, 8}}) {
    std::mt19937 g(static_cast<unsigned>(n * 1000 + k));
    auto a = rnd(g, k, -1.0f, 1.0f);
    auto stacked = rnd(g, n * k, -1.0f, 1.0f);
    // Subnormals in both operands, which the packing flushes.
    for (std::int64_t i = 0; i < n * k; i += 17) stacked[i] = i % 2 == 0 ? 2e-39f : -1e-41f;
    for (std::int64_t i = 0; i < k; i += 9) a[i] = -5e-40f;
    // The same rows scattered k + 40 apart in reverse order, pointed at one by one.
    std::vector<float> scattered(n * (k + 40), 7.0f);
    std::vector<const float*> rows(n);
    for (std::int64_t j = 0; j < n; ++j) {
      float* at = scattered.data() + (n - 1 - j) * (k + 40) + 3;
      std::copy(stacked.begin() + j * k, stacked.begin() + (j + 1) * k, at);
      rows[j] = at;
    }
    for (const bool narrow : {false, true}) {
      deruzo::core::_force_avx2_kernels(narrow);
      std::vector<float> want(n), got(n, 13.0f), scratch(dl::row_panel_room(n, k));
      dl::row_times_rows(a.data(), stacked.data(), n, k, want.data(), scratch.data());
      std::fill(scratch.begin(), scratch.end(), -9.0f);
      dl::row_times_row_list(a.data(), rows.data(), n, k, got.data(), scratch.data());
      EXPECT_TRUE(same_bits(got, want)) << "n " << n << " k " << k << (narrow ? ", narrow" : "");
    }
  }
  deruzo::core::_force_avx2_kernels(false);
}

TEST(DecodeLanes, CopyOutsMoveEveryRangeInOneLaunch) {
  // Small ranges, one just under a piece, one over several pieces, unaligned starts.
  const std::int64_t lens[] = {1, 5, 32767, 32768, 100003, 0, 70000};
  const std::int64_t offs[] = {0, 3, 1, 0, 5, 0, 7};
  for (const char* w : {"1", "3", static_cast<const char*>(nullptr)}) {
    Threads t(w);
    std::mt19937 g(4);
    std::vector<std::vector<float>> src, dst;
    std::vector<dl::CopyRange> ranges;
    for (std::size_t i = 0; i < std::size(lens); ++i) {
      src.push_back(rnd(g, lens[i] + 8, -1.0f, 1.0f));
      dst.emplace_back(lens[i] + 16, 42.0f);
    }
    for (std::size_t i = 0; i < std::size(lens); ++i)
      ranges.push_back({dst[i].data() + offs[i], src[i].data() + 1, lens[i]});
    dl::copy_outs(ranges);
    for (std::size_t i = 0; i < std::size(lens); ++i) {
      std::vector<float> want(lens[i] + 16, 42.0f);
      std::copy(src[i].begin() + 1, src[i].begin() + 1 + lens[i], want.begin() + offs[i]);
      EXPECT_TRUE(same_bits(dst[i], want)) << "range " << i << ", workers " << (w ? w : "unset");
    }
  }
}

}  // namespace
