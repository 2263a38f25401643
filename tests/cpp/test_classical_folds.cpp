/*
 * Checks the host folds, the centred Gram and cross cells and the matrix product against slow
 * references, either written out in the tests or taken from the product oracle. Random inputs
 * cover many sizes, and hand-picked values bring out the addition order and the places where a
 * value is flushed. Computed references are compared by bit pattern, so +0.0 and -0.0 count as
 * different. The column test also changes the process-wide DERUZO_CPU_THREADS variable, because
 * the result must be the same at each setting, and clears it afterwards.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/classical_centered.hpp"
#include "core/device_fold.hpp"
#include "core/host_gemm_simd.hpp"
#include "core/host_tile_fold.hpp"
#include "gemm/host/gemm_oracle.hpp"

namespace {

using test_support::fl;
using test_support::bits;
using test_support::random_values;

// Plain reading of the fixed sum: values are placed into (block, lane) cells by index.
float ref_sum_fixed(const std::vector<float>& v, std::int64_t n) {
  if (n < 1) return 0.0f;
  // The block count is n / 256 rounded up and held to 1..512. 257 values give 2 blocks; 131073
  // values would need 513, get 512, and the last value wraps to block 0.
  std::int64_t nb = std::min<std::int64_t>(std::max<std::int64_t>((n + 255) / 256, 1), 512);
  std::vector<std::vector<float>> lanes(nb, std::vector<float>(256, 0.0f));
  for (std::int64_t x = 0; x < n; ++x) {
    float& acc = lanes[(x / 256) % nb][x % 256];
    acc = fl(acc + v[x]);
  }
  // Folds by halves: lane j takes lane j + h for h = 128 down to 1, so lane 0 ends with the total.
  // The pairing fixes the rounding. The list is passed by value because the fold overwrites it.
  auto tree = [](std::vector<float> l) {
    for (int h = 128; h >= 1; h /= 2)
      for (int j = 0; j < h; ++j) l[j] = fl(l[j] + l[j + h]);
    return l[0];
  };
  // Block totals pass through a second set of 256 cells. With 512 blocks, blocks 0 and 256 share
  // cell 0 and are added in that order before the last fold.
  std::vector<float> second(256, 0.0f);
  for (std::int64_t b = 0; b < nb; ++b) second[b % 256] = fl(second[b % 256] + tree(lanes[b]));
  return tree(second);
}

TEST(ClassicalFolds, FixedSumMatchesThePlainOrder) {
  // The counts sit on both sides of one block (256) and of 512 full blocks (131072), where
  // wrapping starts; 300000 values wrap around the blocks twice.
  for (std::int64_t n : {0, 1, 2, 255, 256, 257, 1000, 131072, 131073, 300000}) {
    auto v = random_values(std::max<std::int64_t>(n, 1), static_cast<std::uint32_t>(n));
    EXPECT_EQ(bits(deruzo::core::host_sum_f32_fixed(v, n)), bits(ref_sum_fixed(v, n))) << n;
  }
  EXPECT_EQ(bits(deruzo::core::host_sum_f32_fixed(std::vector<float>{}, 0)), 0u);
  EXPECT_EQ(bits(deruzo::core::host_sum_f32_fixed(std::vector<float>{1e-40f}, 1)), 0u);
  // Lanes 0, 1, 2 meet only at h = 2 and h = 1: (2^25 + -2^25) + 1.
  const float big = std::ldexp(1.0f, 25);
  // Adding from left to right would give 0, since floats from 2^25 upwards are 4 apart and the 1
  // is lost. Here lanes 0 and 2 cancel first and the 1 survives.
  EXPECT_EQ(deruzo::core::host_sum_f32_fixed(std::vector<float>{big, 1.0f, -big}, 3), 1.0f);
  // Index 131072 joins lane 0 of block 0 after index 0: 2^25 + 1 rounds away the 1 there.
  std::vector<float> v(131073, 0.0f);
  v[0] = big;
  v[131072] = 1.0f;
  // Index 256 is lane 0 of block 1. Its total meets that of block 0 in the second fold, and 2^25 -
  // 2^25 leaves 0.
  v[256] = -big;
  EXPECT_EQ(deruzo::core::host_sum_f32_fixed(v, 131073), 0.0f);
}

TEST(ClassicalFolds, TileFoldKeepsSubnormalsInsideTheTree) {
  // 2^-126 * 1.5 and -2^-126: their sum is subnormal inside the unflushed tree, then
  // adding a third value brings it back above; only the final value is flushed.
  const float a = std::ldexp(1.5f, -126), b = -std::ldexp(1.0f, -126), c = std::ldexp(1.0f, -126);
  std::vector<float> vals(128, 0.0f);
  vals[0] = a;
  vals[64] = b;  // lane 64 meets lane 0 at h = 64: a + b is subnormal and kept
  vals[32] = c;  // then lane 32 joins at h = 32
  // In units of 2^-126: 1.5 - 1 = 0.5 at h = 64, then 0.5 + 1 = 1.5 at h = 32. Flushing the 0.5
  // would leave 1.
  EXPECT_EQ(deruzo::core::host_tile_fold(vals, 0, 128), std::ldexp(1.5f, -126));
  std::vector<float> two{a, b};
  // With two values, lanes 0 and 1 meet in the last step, so the subnormal 0.5 * 2^-126 is the
  // final value and becomes zero.
  EXPECT_EQ(bits(deruzo::core::host_tile_fold(two, 0, 2)), 0u);
  EXPECT_EQ(bits(deruzo::core::host_tile_fold(two, 1, 0)), 0u);
}

TEST(ClassicalFolds, ColumnMeansAndXtyFollowTheTileOrder) {
  // Folds the per-tile values of one column. Values sharing a lane are added through fl, but the
  // tree adds without it and applies fl once at the end, as the tile fold requires.
  auto fold = [](const std::vector<float>& v, std::int64_t off, std::int64_t cnt) {
    std::vector<float> l(128, 0.0f);
    for (std::int64_t x = 0; x < cnt; ++x) l[x % 128] = fl(l[x % 128] + v[off + x]);
    for (int h = 64; h >= 1; h /= 2)
      for (int j = 0; j < h; ++j) l[j] = l[j] + l[j + h];
    return fl(l[0]);
  };
  // 70000 rows make 274 tiles and 300001 make 1172, more than the 128 lanes, so several tiles
  // share a lane.
  for (std::int64_t rows : {0, 1, 3, 255, 256, 300, 70000, 300001}) {
    const std::int64_t cols = rows == 300001 ? 11 : 5;
    auto X = random_values(rows * cols, 7, -3, 5);
    auto y = random_values(rows, 8);
    std::int64_t nt = (rows + 255) / 256;
    std::vector<float> pm(nt * cols), px(nt * cols);
    for (std::int64_t o = 0; o < nt; ++o)
      for (std::int64_t c = 0; c < cols; ++c) {
        float s = 0, z = 0;
        for (std::int64_t r = 256 * o; r < std::min(256 * o + 256, rows); ++r) {
          s = fl(s + X[r * cols + c]);
          // The product chain is fused and skips fl, unlike the plain sum above it; the tile value
          // is stored as it stands.
          z = std::fma(X[r * cols + c], y[r], z);
        }
        // Tiles of one column lie next to each other, so the fold can take column c as nt values
        // from offset c * nt.
        pm[c * nt + o] = s;
        px[c * nt + o] = z;
      }
    for (const char* w : {"1", "3", ""}) {
      // The empty string stands for the variable being unset.
      if (w[0]) setenv("DERUZO_CPU_THREADS", w, 1);
      else unsetenv("DERUZO_CPU_THREADS");
      auto mean = deruzo::core::host_column_mean_tiled(X, rows, cols);
      auto xty = deruzo::core::host_xty_tiled(X, y, rows, cols);
      for (std::int64_t c = 0; c < cols; ++c) {
        // With 0 rows both sides are 0 / 0, so the NaN is compared by its bits as well.
        EXPECT_EQ(bits(mean[c]), bits(fl(fold(pm, c * nt, nt) / float(rows)))) << rows << " " << w;
        EXPECT_EQ(bits(xty[c]), bits(fold(px, c * nt, nt))) << rows << " " << w;
      }
    }
    unsetenv("DERUZO_CPU_THREADS");
  }
  EXPECT_TRUE(std::isnan(deruzo::core::host_column_mean_tiled(std::vector<float>{}, 0, 2)[0]));
  EXPECT_EQ(deruzo::core::host_column_mean_tiled(std::vector<float>{1, 2, 4}, 3, 1)[0], fl(7.0f / 3.0f));
  EXPECT_TRUE(deruzo::core::host_column_mean_tiled(std::vector<float>{1}, 1, 0).empty());
  EXPECT_TRUE(deruzo::core::host_xty_tiled(std::vector<float>{1}, std::vector<float>{1}, 1, 0).empty());
}

// The oracle applied to explicitly centred columns.
TEST(ClassicalFolds, CentredCellsEqualTheOracleOnCentredData) {
  for (std::int64_t rows : {0, 3, 128, 129, 300, 5000}) {
    const std::int64_t cols = 4;
    auto X = random_values(rows * cols, 21, -2, 6);
    auto y = random_values(rows, 22, 0, 3);
    std::vector<float> means{1.5f, 2.0f, -0.25f, 1e-39f};
    const float y_mean = 1.25f;
    // y becomes one more column after the centred features, so a single product gives both the
    // Gram cells and, in its last column, the cross terms with y.
    std::vector<float> Xc(rows * (cols + 1));
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t c = 0; c < cols; ++c) Xc[r * (cols + 1) + c] = fl(fl(X[r * cols + c]) - fl(means[c]));
      Xc[r * (cols + 1) + cols] = fl(fl(y[r]) - fl(y_mean));
    }
    const std::int64_t L = deruzo::gemm::host::standard_leaf_length(rows);
    auto G = deruzo::gemm::host::gemm_oracle_at_leaf(Xc, Xc, 2, cols + 1, cols + 1, rows, L);
    for (std::int64_t i = 0; i < cols; ++i) {
      for (std::int64_t j = 0; j < cols; ++j) {
        float got = deruzo::core::centered_gram_v1_cell(X.data(), means.data(), rows, cols, i, j);
        EXPECT_EQ(bits(got), bits(G[i * (cols + 1) + j])) << rows << " " << i << " " << j;
        // Swapping i and j must not change a single bit, so a caller may fill one triangle and
        // mirror it.
        EXPECT_EQ(bits(got), bits(deruzo::core::centered_gram_v1_cell(X.data(), means.data(), rows, cols, j, i)));
      }
      float cross = deruzo::core::centered_cross_v1_cell(X.data(), means.data(), y.data(), y_mean, rows, cols, i);
      EXPECT_EQ(bits(cross), bits(G[i * (cols + 1) + cols])) << rows << " cross " << i;
    }
  }
  std::vector<float> X{1, 1, 2, 2, 3, 3};
  std::vector<float> m{2, 2};
  // Both columns centre to -1, 0, 1, so the cell is 1 + 0 + 1 = 2.
  EXPECT_EQ(deruzo::core::centered_gram_v1_cell(X.data(), m.data(), 3, 2, 0, 1), 2.0f);
  // A centred value below 2^-126 counts as a signed zero: 1.5e-38 - 1.2e-38 is subnormal.
  std::vector<float> X2{1.5e-38f, 3.0f};
  std::vector<float> m2{1.2e-38f, 0.0f};
  EXPECT_EQ(bits(deruzo::core::centered_gram_v1_cell(X2.data(), m2.data(), 1, 2, 0, 1)), 0u);
  EXPECT_EQ(bits(deruzo::core::centered_gram_v1_cell(X2.data(), m2.data(), 0, 2, 0, 1)), 0u);
}

TEST(ClassicalFolds, IdenticalGemmEqualsTheOracle) {
  for (std::int64_t op : {0, 1, 2, 3})
    for (std::int64_t m : {1, 7, 8, 13})
      for (std::int64_t n : {1, 7, 8, 9})
        for (std::int64_t k : {0, 1, 5, 128, 129, 300, 700}) {
          auto A = random_values(std::max<std::int64_t>(m * k, 1), 31 + m + k);
          auto B = random_values(std::max<std::int64_t>(n * k, 1), 57 + n + k);
          // With k = 0 the buffers still hold one filler value, which is left alone.
          if (k > 0) A[0] = 1e-39f;  // a subnormal operand acts as a signed zero
          auto want = deruzo::gemm::host::gemm_oracle_at_leaf(A, B, op, m, n, k,
                                                              deruzo::gemm::host::standard_leaf_length(k));
          auto got = deruzo::core::host_gemm_identical(A, B, op, m, n, k);
          // The size check has to come first and be fatal, because the loop below indexes `got` up
          // to the size of `want`.
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t e = 0; e < want.size(); ++e)
            ASSERT_EQ(bits(got[e]), bits(want[e])) << op << " " << m << " " << n << " " << k << " @" << e;
          // The column form must give the same bits as the entry point, so either can serve as its
          // replacement.
          auto cols = deruzo::core::_host_gemm_cols(A, B, op, m, n, k);
          for (std::size_t e = 0; e < want.size(); ++e) ASSERT_EQ(bits(cols[e]), bits(want[e]));
        }
  // m = 0 gives an empty result. With k = 0 each cell is an empty sum, so 8 x 1 cells come back as
  // +0.0 from empty operands.
  EXPECT_TRUE(deruzo::core::host_gemm_identical(std::vector<float>{}, std::vector<float>{}, 0, 0, 3, 2).empty());
  auto zeros = deruzo::core::host_gemm_identical(std::vector<float>{}, std::vector<float>{}, 0, 8, 1, 0);
  EXPECT_EQ(zeros, std::vector<float>(8, 0.0f));
}

}  // namespace
