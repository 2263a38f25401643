// The bitonic network of the proximity medians and row sort against std::stable_sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "x_neighbors/bitonic.hpp"

namespace bitonic = deruzo::x_neighbors::bitonic;

namespace {

struct Item {
  int key;
  int pos;  // input position; the sentinel pads carry key INT32_MAX
};

}  // namespace

// Full runs on many widths and fills, with a comparator that breaks ties by position: the
// network must give std::stable_sort's order, pads last.
TEST(XNeighborsBitonic, FullRunMatchesStableSort) {
  std::mt19937 rng(7);
  for (std::int64_t P : {1, 2, 4, 8, 64, 1024}) {
    for (std::int64_t n : {std::int64_t{0}, P / 2, P - 1, P}) {
      if (n < 0) continue;
      for (int range : {2, 1000}) {
        std::vector<Item> in(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) in[i] = {static_cast<int>(rng() % range), static_cast<int>(i)};
        std::vector<Item> net(static_cast<std::size_t>(P), Item{INT32_MAX, INT32_MAX});
        std::copy(in.begin(), in.end(), net.begin());
        bitonic::run(net.data(), P, bitonic::full_steps(P), [](const Item& u, const Item& v) {
          return v.key != u.key ? v.key < u.key : v.pos < u.pos;
        });
        std::stable_sort(in.begin(), in.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
        for (std::int64_t i = 0; i < n; ++i) {
          ASSERT_EQ(net[i].key, in[i].key) << "P=" << P << " n=" << n << " i=" << i;
          ASSERT_EQ(net[i].pos, in[i].pos) << "P=" << P << " n=" << n << " i=" << i;
        }
        for (std::int64_t i = n; i < P; ++i) ASSERT_EQ(net[i].pos, INT32_MAX);
      }
    }
  }
}

TEST(XNeighborsBitonic, StepCountsAndWidths) {
  EXPECT_EQ(bitonic::full_steps(1), 0);
  EXPECT_EQ(bitonic::full_steps(2), 1);
  EXPECT_EQ(bitonic::full_steps(8), 6);
  EXPECT_EQ(bitonic::full_steps(std::int64_t{1} << 20), 210);
  EXPECT_TRUE(bitonic::power_of_two(1));
  EXPECT_FALSE(bitonic::power_of_two(0));
  EXPECT_FALSE(bitonic::power_of_two(6));
}

// A partial run leaves the first phases' order: after the one step of phase 0 on P = 4,
// pairs (0,1) ascend and (2,3) descend.
TEST(XNeighborsBitonic, PartialRunFollowsTheNetwork) {
  std::vector<int> v{4, 3, 1, 2};
  bitonic::run(v.data(), 4, 1, [](int u, int w) { return w < u; });
  EXPECT_EQ(v, (std::vector<int>{3, 4, 2, 1}));
}
