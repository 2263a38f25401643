// The least keys of a short list against a sort: list lengths around the rank placement's
// limit and the partition's (48 and 64, one past each, the most), every kept count, keys in
// random, ascending, descending and one-distance orders (the index bits alone tell them
// apart), keys with the top bit set (a distance of -0.0 or a NaN sorts last), and the least
// keys on the first pass's sample spots, so that its pivot lies below the keys still needed
// and the pass takes every key below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "x_ann/host/least_keys.hpp"

namespace {

namespace lk = deruzo::x_ann::host::least_keys;
using u64 = std::uint64_t;

u64 key(float d, std::uint32_t id) { return (u64{std::bit_cast<std::uint32_t>(d)} << 32) | id; }

enum class Order { random, ascending, descending, one_distance, signed_zeros, least_spread };

std::vector<u64> keys_of(Order order, int c, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.25f, 4.0f);
  std::vector<u64> v(static_cast<std::size_t>(c));
  for (int j = 0; j < c; ++j) {
    const auto id = static_cast<std::uint32_t>((j * 7919 + 13) % 100003);
    float d = u(rng);
    switch (order) {
      case Order::random: break;
      case Order::ascending: d = static_cast<float>(j); break;
      case Order::descending: d = static_cast<float>(c - j); break;
      case Order::one_distance: d = 1.0f; break;
      case Order::signed_zeros: d = j % 3 == 0 ? -0.0f : j % 5 == 0 ? 0.0f : d; break;
      case Order::least_spread: break;
    }
    v[static_cast<std::size_t>(j)] = key(d, id);
  }
  if (order == Order::least_spread) {
    // The eight least keys moved to the first pass's sample spots.
    std::vector<u64> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 8 && i < c; ++i)
      std::iter_swap(v.begin() + (2 * i + 1) * c / 16, std::find(v.begin(), v.end(), sorted[static_cast<std::size_t>(i)]));
  }
  return v;
}

TEST(LeastKeys, TheFirstKeysOfTheSortedList) {
  std::mt19937 rng(7);
  for (const Order order : {Order::random, Order::ascending, Order::descending, Order::one_distance,
                            Order::signed_zeros, Order::least_spread})
    for (const int c : {1, 2, 7, 44, 48, 49, 64, 65, 100, 255, lk::kMostKeys})
      for (int k = 1; k <= std::min(c, lk::kMostKept); ++k) {
        const std::vector<u64> v = keys_of(order, c, rng);
        std::vector<u64> sorted = v, out(static_cast<std::size_t>(k), 0);
        std::sort(sorted.begin(), sorted.end());
        lk::least_sorted(v.data(), c, k, out.data());
        ASSERT_TRUE(std::equal(out.begin(), out.end(), sorted.begin()))
            << "order " << static_cast<int>(order) << ", " << c << " keys, " << k << " kept";
      }
}

TEST(LeastKeys, PlacedByRankIsTheSort) {
  std::mt19937 rng(11);
  for (const int m : {1, 3, 4, 5, 31, 63, lk::kMostKept}) {
    std::vector<u64> v = keys_of(Order::signed_zeros, m, rng), out(static_cast<std::size_t>(m), 0);
    v[0] = ~u64{0};  // the key the padding lanes stand for: it must still count in full
    std::vector<u64> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    lk::place_by_rank(v.data(), m, m, out.data());
    EXPECT_EQ(out, sorted) << m << " keys";
  }
}

}  // namespace
