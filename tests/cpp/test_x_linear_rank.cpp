// Spearman ranks and the exact sign of the rank covariance; the isotonic merge sort.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "test_support.hpp"
#include "x_linear/isotonic.hpp"
#include "x_linear/spearman.hpp"

namespace xl = deruzo::x_linear;

TEST(XLinearSpearman, RanksAndTies) {
  std::vector<float> v = {3, 1, 2, 1};
  std::vector<std::int64_t> r(4);
  xl::_sp_ranks_host(v.data(), 4, r.data());
  EXPECT_EQ(r, (std::vector<std::int64_t>{6, 1, 4, 1}));
  std::vector<float> z = {0.0f, -0.0f, -1.0f};
  std::vector<std::int64_t> rz(3);
  xl::_sp_ranks_host(z.data(), 3, rz.data());
  EXPECT_EQ(rz, (std::vector<std::int64_t>{3, 3, 0}));
}

TEST(XLinearSpearman, WideSumsKeepTheirSign) {
  // Ranks as large as those of n = 2^40 rows: each product is about 2^80, far beyond int64,
  // and a block of them sums past 2^90; the sign must still be exact.
  const std::int64_t center = (std::int64_t{1} << 40) - 1;
  std::vector<std::int64_t> ra(5000), rb(5000);
  for (std::size_t i = 0; i < ra.size(); ++i) {
    ra[i] = (i % 2) ? 2 * center : 0;
    rb[i] = ra[i];
  }
  EXPECT_EQ(xl::sp_sign_of_rank_covariance(ra.data(), rb.data(), 5000, center), 1);
  for (std::size_t i = 0; i < rb.size(); ++i) rb[i] = 2 * center - ra[i];
  EXPECT_EQ(xl::sp_sign_of_rank_covariance(ra.data(), rb.data(), 5000, center), -1);
  // One more positive product than negative ones, each about 2^80: the sum is 2^80-ish > 0.
  std::vector<std::int64_t> a3 = {2 * center, 0, 2 * center}, b3 = {2 * center, 2 * center, 2 * center};
  EXPECT_EQ(xl::sp_sign_of_rank_covariance(a3.data(), b3.data(), 3, center), 1);
  std::vector<std::int64_t> a2 = {2 * center, 0}, b2 = {2 * center, 2 * center};
  EXPECT_EQ(xl::sp_sign_of_rank_covariance(a2.data(), b2.data(), 2, center), 0);
}

TEST(XLinearIsotonic, MergePassesOrderRowsStably) {
  const std::int64_t n = 1000;
  auto x = test_support::random_values(n, 4, 0.0f, 5.0f);
  auto y = test_support::random_values(n, 5, 0.0f, 1.0f);
  for (std::int64_t i = 0; i < n; i += 3) x[i] = 2.0f;                    // x ties
  for (std::int64_t i = 0; i < n; i += 9) y[i] = 0.5f;                    // and x, y ties
  std::vector<std::int32_t> idx(n), tmp(n), want(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::iota(want.begin(), want.end(), 0);
  std::stable_sort(want.begin(), want.end(), [&](std::int32_t a, std::int32_t b) {
    return x[a] < x[b] || (x[a] == x[b] && y[a] < y[b]);
  });
  xl::iso_merge_passes(x.data(), y.data(), idx.data(), tmp.data(), 0, n, 1);
  EXPECT_EQ(idx, want);
  // Pre-sorted chunks merged from a larger width give the same order.
  std::vector<std::int32_t> chunks(n);
  std::iota(chunks.begin(), chunks.end(), 0);
  for (std::int64_t lo = 0; lo < n; lo += 128)
    xl::iso_merge_passes(x.data(), y.data(), chunks.data(), tmp.data(), lo, std::min<std::int64_t>(lo + 128, n), 1);
  xl::iso_merge_passes(x.data(), y.data(), chunks.data(), tmp.data(), 0, n, 128);
  EXPECT_EQ(chunks, want);
}
