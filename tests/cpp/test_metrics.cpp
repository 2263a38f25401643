/*
 * Checks the host-side metric helpers against small worked inputs: blockwise float32 sums, label
 * counts, an entropy fold whose float64 values travel as 64-bit integers, a rank penalty and row
 * distances. Expectations are exact, on bit patterns where the sign of zero or the last bit
 * matters. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/refusal.hpp"
#include "core/block_fold.hpp"
#include "metrics/host/classification_oracle.hpp"
#include "metrics/host/metrics_oracle.hpp"
#include "metrics/host/row_distances.hpp"
#include "metrics/impl/stats/detail/sf_epilogue_core.hpp"
#include "test_support.hpp"

namespace mh = deruzo::metrics::host;
namespace sf = deruzo::metrics::impl::stats::detail;
using test_support::bits;

TEST(BlockFold, WorkedExamples) {
  EXPECT_EQ(mh::host_fold_partials(std::vector<float>{}, 0), 0.0f);
  EXPECT_TRUE(mh::host_fold_level(std::vector<float>{}, 0).empty());
  // Near 2^24 float32 values are 2 apart, so a running sum rounds each added 1 away and stays at
  // 16777216; 16777218 is reached when the two ones meet first.
  const std::vector<float> three{1.0f, 16777216.0f, 1.0f};
  EXPECT_EQ(mh::host_fold_partials(three, 3), 16777218.0f);
  EXPECT_EQ(mh::host_fold_partials_serial(three), 16777216.0f);
  const std::vector<float> ones(300, 1.0f);
  EXPECT_EQ(mh::host_fold_level(ones, 300), (std::vector<float>{256.0f, 44.0f}));
  EXPECT_EQ(mh::host_fold_sum(ones, 300), 300.0f);
  EXPECT_EQ(bits(mh::host_fold_sum(std::vector<float>{-0.0f}, 1)), 0u);
  EXPECT_EQ(mh::host_fold_sum(std::vector<float>{1e-40f, 2.0f}, 2), 2.0f);
}

TEST(BlockFold, LevelsFollowTheCount) {
  // 65536 values take two levels, 65537 three: ones sum exactly either way, but a large
  // value in the last slot meets the others at a different level.
  for (std::int64_t n : {65536, 65537}) {
    std::vector<float> v(static_cast<std::size_t>(n), 1.0f);
    EXPECT_EQ(mh::host_fold_sum(v, n), static_cast<float>(n));
    // Rounds up: 65536 values give 256 partials, 65537 give 257, one more than a group of 256
    // holds, hence the third level.
    EXPECT_EQ(mh::host_fold_level(v, n).size(), static_cast<std::size_t>((n + 255) / 256));
  }
}

TEST(Counts, WorkedExamples) {
  const std::vector<std::int32_t> l{3, 3, 5};
  const auto u = mh::host_count_unique(l, 3);
  EXPECT_EQ(u.distinct, 2);
  EXPECT_EQ(u.lo, 3);
  EXPECT_EQ(u.hi, 5);
  EXPECT_EQ(mh::host_histogram(l, 3, 3, 3), (std::vector<std::int32_t>{2, 0, 1}));
  // With a count of 0 the labels do not matter, and lo > hi marks the empty range.
  const auto empty = mh::host_count_unique(l, 0);
  EXPECT_EQ(empty.distinct, 0);
  EXPECT_EQ(empty.lo, 2147483647);
  EXPECT_EQ(empty.hi, -2147483647 - 1);
  // The span from the lowest int32 to 0 does not fit in int32; distinct is then 0 although the two
  // labels differ.
  const std::vector<std::int32_t> wide{-2147483647 - 1, 0};
  EXPECT_EQ(mh::host_count_unique(wide, 2).distinct, 0);

  const std::vector<std::int32_t> a{0, 1, 1}, b{1, 1, 0};
  // The pairs (0,1), (1,1) and (1,0) get one count each; only the cell for (0,0) stays empty.
  const auto t = mh::host_contingency(a, b, 3, 0, 1);
  EXPECT_EQ(t, (std::vector<std::int32_t>{0, 1, 1, 1}));
  EXPECT_EQ(mh::host_row_sums(t, 2), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(mh::host_col_sums(t, 2), (std::vector<std::int64_t>{1, 2}));
  const auto w = mh::host_contingency(a, b, 3, -2, 2);
  EXPECT_EQ(mh::host_row_sums(w, 5), (std::vector<std::int64_t>{0, 0, 1, 2, 0}));
  try {
    mh::host_contingency(a, b, 3, 0, -1);
    FAIL();
  } catch (const deruzo::Refusal& r) {
    EXPECT_STREQ(r.what(), "contingency_matrix: maxLabel < minLabel (-1 < 0)");
  }
}

TEST(Epilogue, EntropyOfTwoEqualClasses) {
  const std::vector<std::int32_t> counts{2, 2};
  EXPECT_EQ(std::bit_cast<double>(sf::sf_fold_list(sf::entropy_sf_parts(counts, 4))), 0.6931471805599453);
  const std::vector<std::int32_t> one{4};
  EXPECT_EQ(sf::sf_fold_list(sf::entropy_sf_parts(one, 4)), 0u);  // -0 term, +0 sum
  EXPECT_EQ(sf::sf_fold_list({}), 0u);
  // 65 partials: a group of 64 and one of 1, then their sum.
  std::vector<std::uint64_t> parts(65, std::bit_cast<std::uint64_t>(1.0));
  EXPECT_EQ(std::bit_cast<double>(sf::sf_fold_list(parts)), 65.0);
}

TEST(Trustworthiness, PenaltySumPastInt32) {
  // Ranks of a point among ~8.4M others: the per-point penalty alone passes 2^31.
  std::vector<std::int64_t> ranks(256, 9'000'000);
  const std::int64_t k = 255;
  // 256 x 8999745 = 2303934720, above the int32 maximum of 2147483647, so the sum needs 64 bits.
  EXPECT_EQ(mh::trust_penalty(ranks, k), 256LL * (9'000'000 - 255));
  EXPECT_GT(mh::trust_penalty(ranks, k), std::numeric_limits<std::int32_t>::max());
  // Only ranks above k add rank - k: 0 and 1 give nothing, 3 gives 2.
  EXPECT_EQ(mh::trust_penalty(std::vector<std::int64_t>{0, 1, 3}, 1), 2);
}

TEST(RowDistances, VectorFormMatchesScalar) {
  for (std::int64_t d : {1, 3, 17}) {
    const std::int64_t n = 21;
    auto x = test_support::random_values(n * d, static_cast<std::uint32_t>(d));
    // A subnormal input: both forms must treat it alike for the bits to match.
    x[0] = 1e-39f;
    const mh::RowDistances rd(x, n, d);
    std::vector<float> out(static_cast<std::size_t>(n));
    for (std::int64_t t : {0, 7, 20}) {
      rd.row_to_all(t, out.data());
      for (std::int64_t j = 0; j < n; ++j) EXPECT_EQ(bits(out[j]), bits(mh::host_l2sqrt_unexpanded(x.data(), t, j, d)));
    }
  }
}
