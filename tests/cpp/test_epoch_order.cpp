/*
 * Checks fill_epoch_order against a plain shuffle written in the test: the order must match
 * element for element, and so must the returned generator state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/splitmix64.hpp"
#include "sequence/schedule.hpp"

using deruzo::sequence::schedule::fill_epoch_order;

TEST(FillEpochOrder, IdentityWithoutShuffle) {
  std::vector<std::int32_t> order(5, -7);
  EXPECT_EQ(fill_epoch_order(order.data(), 5, false, 42), 42u);
  EXPECT_EQ(order, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  // Counts of 0, -3 and 1 leave nothing to swap, so the seed comes back unadvanced even with
  // shuffling on.
  EXPECT_EQ(fill_epoch_order(order.data(), 0, true, 42), 42u);
  EXPECT_EQ(fill_epoch_order(order.data(), -3, true, 42), 42u);
  EXPECT_EQ(fill_epoch_order(order.data(), 1, true, 42), 42u);
  EXPECT_EQ(order[0], 0);
}

TEST(FillEpochOrder, FisherYatesFromTheBack) {
  for (const std::uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 0x123456789ABCDEFull}) {
    for (const std::int64_t n : {2, 3, 10, 257}) {
      std::vector<std::int32_t> want(static_cast<std::size_t>(n));
      std::iota(want.begin(), want.end(), 0);
      std::uint64_t s = seed;
      // Slot k - 1 swaps with a draw below k; n = 3 takes two draws, modulo 3 and then modulo 2.
      for (std::int64_t k = n; k >= 2; --k) {
        const std::uint64_t j = deruzo::core::splitmix64_next(s) % static_cast<std::uint64_t>(k);
        std::swap(want[k - 1], want[j]);
      }
      std::vector<std::int32_t> got(static_cast<std::size_t>(n), -7);
      EXPECT_EQ(fill_epoch_order(got.data(), n, true, seed), s);
      EXPECT_EQ(got, want);
      // the state runs n - 1 steps
      EXPECT_EQ(s, seed + static_cast<std::uint64_t>(n - 1) * deruzo::core::kSplitMix64Gamma);
    }
  }
}
