/*
 * Checks the host scans and the feature importance used with tree ensembles. The scans are tried
 * on sums that float32 cannot hold, on infinities and on NaN patterns at the edge of the range.
 * For the importance, small trees are written as node lists, forest_of flattens them into the
 * arrays of RfHostForest, and the importance helper runs the routine and returns its output for
 * comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/abs_sum_blocked_host.hpp"
#include "ensemble/host/importance.hpp"
#include "ensemble/host_layout.hpp"
#include "test_support.hpp"

namespace {

namespace rf = deruzo::ensemble::host;
using test_support::refusal_of;

TEST(RfScans, AbsSumBlocked) {
  const std::vector<float> two{-1.0f, 2.0f};
  EXPECT_EQ(deruzo::core::host_abs_sum_blocked(two.data(), 2), 3.0);
  EXPECT_EQ(deruzo::core::host_abs_sum_blocked(two.data(), 0), 0.0);
  // 2^24 + 1 + 1 + ... is not representable in float32 but is in binary64 block sums.
  std::vector<float> v(1000, -1.0f);
  v[0] = 16777216.0f;
  // A float32 running sum would stay at 16777216, because adding 1 there rounds back. The exact
  // total is 16778215.
  EXPECT_EQ(deruzo::core::host_abs_sum_blocked(v.data(), 1000), 16777216.0 + 999.0);
  v[600] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(deruzo::core::host_abs_sum_blocked(v.data(), 1000), std::numeric_limits<double>::infinity());
  // A NaN wins over the infinity already present, and its sign bit makes no difference.
  v[700] = -std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(deruzo::core::host_abs_sum_blocked(v.data(), 1000)));
}

TEST(RfScans, NanScanOverBlocks) {
  std::vector<float> v((std::size_t{1} << 22) * 2 + 5, 1.0f);
  const auto n = static_cast<std::int64_t>(v.size());
  EXPECT_FALSE(deruzo::ensemble::has_nan_f32_threaded(v.data(), 0));
  // Infinities share the all-ones exponent with NaN, so a scan that looked at the exponent alone
  // would report them.
  v[3] = std::numeric_limits<float>::infinity();
  v[4] = -std::numeric_limits<float>::infinity();
  EXPECT_FALSE(deruzo::ensemble::has_nan_f32_threaded(v.data(), n));
  // The NaN is the very last value. A count of n - 1 must not see it and a count of n must, which
  // pins the end of the range.
  v[n - 1] = -std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(deruzo::ensemble::has_nan_f32_threaded(v.data(), n - 1));
  EXPECT_TRUE(deruzo::ensemble::has_nan_f32_threaded(v.data(), n));
  // This pattern has the smallest nonzero mantissa and no quiet bit, so testing the quiet bit
  // alone would miss it.
  v[n - 1] = std::bit_cast<float>(0x7F800001u);
  EXPECT_TRUE(deruzo::ensemble::has_nan_f32_threaded(v.data(), n));
}

// Trees as (feature, left, gain, count) per node, tree-local left children.
struct Node {
  // A left child of -1 marks a leaf. In the trees below the right child is the node after the left
  // one.
  std::int32_t feature, left;
  float gain;
  std::int32_t count;
};

rf::RfHostForest forest_of(const std::vector<std::vector<Node>>& trees) {
  rf::RfHostForest f;
  // Tree t occupies the nodes from tree_offsets[t] up to tree_offsets[t + 1], so there is one more
  // offset than trees. Two single leaves give 0, 1, 2. Child indices are copied unshifted and
  // count from the start of their own tree.
  f.tree_offsets.push_back(0);
  for (const auto& t : trees) {
    for (const Node& n : t) {
      f.feature.push_back(n.feature);
      f.left_child.push_back(n.left);
      f.threshold.push_back(0.0f);
      f.leaf_values.push_back(0.0f);
      f.node_gain.push_back(n.gain);
      f.node_count.push_back(n.count);
    }
    f.tree_offsets.push_back(static_cast<std::int32_t>(f.feature.size()));
  }
  f.n_trees = static_cast<std::int64_t>(trees.size());
  f.num_outputs = 1;
  return f;
}

std::vector<float> importance(const rf::RfHostForest& f, std::int64_t n_features) {
  // The output starts at -1, a value no test expects, so an entry left unwritten shows up.
  std::vector<float> out(static_cast<std::size_t>(n_features), -1.0f);
  rf::rf_host_importance(f, n_features, out.data());
  return out;
}

TEST(RfImportance, SharesPerTree) {
  const Node leaf{0, -1, 0.0f, 5};
  const float inf = std::numeric_limits<float>::infinity();
  // Single leaves: nothing split anywhere.
  EXPECT_EQ(importance(forest_of({{leaf}, {leaf}}), 3), (std::vector<float>{0, 0, 0}));
  // One feature only.
  EXPECT_EQ(importance(forest_of({{{2, 1, 0.5f, 10}, leaf, leaf}}), 3), (std::vector<float>{0, 0, 1}));
  // Tree shares: tree 0 gives f0 3/4, f1 1/4; tree 1 gives f1 all; mean of the shares.
  const auto two = importance(
      forest_of({{{0, 1, 3.0f, 4}, {1, 3, 1.0f, 4}, leaf, leaf, leaf}, {{1, 1, 7.0f, 2}, leaf, leaf}}), 2);
  // Feature 0 gets (3/4 + 0) / 2 = 0.375 and feature 1 gets (1/4 + 1) / 2 = 0.625. Each tree is
  // normalised first, so the larger gain in tree 1 does not give it more weight.
  EXPECT_EQ(two, (std::vector<float>{0.375f, 0.625f}));
  // Gains <= 0 add nothing; a tree whose root count is 0 is skipped.
  EXPECT_EQ(importance(forest_of({{{0, 1, -1.0f, 4}, leaf, leaf}, {{1, 1, 2.0f, 0}, leaf, leaf}}), 2),
            (std::vector<float>{0, 0}));
  // An overflowing product counts splits instead of summing products.
  const auto huge = importance(forest_of({{{0, 1, inf, 4}, {1, 3, 1e30f, 4}, leaf, leaf, leaf}}), 2);
  // Feature 0's product inf * 4 is infinite, while feature 1's 1e30 * 4 still fits in float32. The
  // whole share goes to feature 0, with no NaN from dividing infinities.
  EXPECT_EQ(huge, (std::vector<float>{1.0f, 0.0f}));
  std::vector<float> out(2, 9.0f);
  EXPECT_EQ(refusal_of([&] { rf::rf_host_importance(forest_of({{leaf}}), 0, out.data()); }),
            "RF feature importance requires positive feature count and an output buffer");
  EXPECT_EQ(refusal_of([&] { rf::rf_host_importance(forest_of({{leaf}}), 2, nullptr); }),
            "RF feature importance requires positive feature count and an output buffer");
  // Neither refused call wrote to the buffer.
  EXPECT_EQ(out, (std::vector<float>{9.0f, 9.0f}));
}

}  // namespace
