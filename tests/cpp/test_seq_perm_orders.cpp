/*
 * Pins the epoch shuffle to fixed orders and checks that it stays a permutation. order() derives
 * the arguments from seed and epoch, then asks keyed_position for each index in turn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "sequence/mlp.hpp"

using deruzo::sequence::mlp::epoch_key;
using deruzo::sequence::mlp::mlp_perm_args;

namespace {

std::vector<std::int64_t> order(std::int64_t n, std::uint64_t seed, std::int64_t epoch) {
  std::vector<float> buf(static_cast<std::size_t>(n));
  const auto a = mlp_perm_args(n, epoch_key(seed, epoch), buf.data());
  std::vector<std::int64_t> out;
  for (std::int64_t j = 0; j < n; ++j) out.push_back(deruzo::sequence::ops::keyed_position(j, a));
  return out;
}

}  // namespace

TEST(EpochPermutation, KnownOrders) {
  EXPECT_EQ(order(10, 0, 0), (std::vector<std::int64_t>{2, 6, 3, 0, 7, 4, 1, 9, 8, 5}));
  EXPECT_EQ(order(10, 0, 1), (std::vector<std::int64_t>{9, 3, 4, 6, 2, 7, 0, 1, 8, 5}));
  EXPECT_EQ(order(5, 42, 0), (std::vector<std::int64_t>{3, 0, 2, 4, 1}));
  EXPECT_EQ(order(1, 7, 3), (std::vector<std::int64_t>{0}));
}

TEST(EpochPermutation, HalfWidthAndPermutation) {
  struct Case {
    std::int64_t n, h;
  };
  // The expected h is the smallest value of at least 1 with 4^h >= n: 16 fits 4^2, 17 needs 3, and
  // 16777215 just fits 4^12.
  for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 1}, Case{5, 2}, Case{16, 2}, Case{17, 3},
                       Case{1000, 5}, Case{16777215, 12}}) {
    float dummy = 0;
    EXPECT_EQ(mlp_perm_args(c.n, 1, &dummy).i1, c.h) << c.n;
  }
  // Sorted output must be 0 to n - 1, so a repeated, missing or out-of-range position fails.
  for (const std::int64_t n : {2, 3, 10, 257, 4099}) {
    auto got = order(n, 99, 2);
    std::sort(got.begin(), got.end());
    std::vector<std::int64_t> want(static_cast<std::size_t>(n));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want) << n;
  }
}
