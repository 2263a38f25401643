// The orderings of the minimum covariance determinant: values ascending with −0 equal to +0,
// ties by index, the h smallest emitted in index order, NaN refused; candidates by float32
// log-determinant.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_support.hpp"
#include "x_decomp/mcd.hpp"

namespace {

namespace mcd = deruzo::x_decomp::mcd;
using deruzo::x_decomp::kit::Mat;
using deruzo::x_decomp::kit::mat_from;
using test_support::refusal_of;

const float kInf = std::numeric_limits<float>::infinity();

TEST(XDecompMcdOrder, ArgsortTiesAndSignedZeros) {
  const std::vector<float> v{0.5f, -0.0f, kInf, 0.0f, -kInf, 0.5f, -2.0f};
  const Mat m = mat_from(v.data(), 7, 1);
  // Ascending values are -inf (4), -2 (6), the two zeros (1, 3), the two 0.5s (0, 5), then inf
  // (2); a bitwise or sign-aware order could still pass here, since -0 also comes first by index.
  EXPECT_EQ(mcd::argsort_values(m), (std::vector<std::int64_t>{4, 6, 1, 3, 0, 5, 2}));
  EXPECT_EQ(mcd::smallest_sorted(m, 4), (std::vector<std::int64_t>{1, 3, 4, 6}));
  // The fifth place falls between the equal 0.5s at 0 and 5, so the lower index takes it.
  EXPECT_EQ(mcd::smallest_sorted(m, 5), (std::vector<std::int64_t>{0, 1, 3, 4, 6}));
  EXPECT_EQ(mcd::smallest_sorted(m, 0), std::vector<std::int64_t>{});
  // A count beyond the seven values returns them all.
  EXPECT_EQ(mcd::smallest_sorted(m, 9).size(), 7u);
}

TEST(XDecompMcdOrder, NaNRefused) {
  const std::vector<float> v{1.0f, std::nanf(""), 0.0f};
  const Mat m = mat_from(v.data(), 3, 1);
  const std::string msg = "x_decomp MinCovDet: a NaN distance or draw has no order (refused)";
  EXPECT_EQ(refusal_of([&] { mcd::argsort_values(m); }), msg);
  // The smallest value is the 0 at index 2, yet a NaN that would not be selected still refuses the
  // call.
  EXPECT_EQ(refusal_of([&] { mcd::smallest_sorted(m, 1); }), msg);
  EXPECT_EQ(refusal_of([&] { mcd::smallest_sorted(m, 3); }), msg);
}

TEST(XDecompMcdOrder, TopByFloat32LogdetKeepsListOrder) {
  std::vector<mcd::Est> c(4);
  c[0].logdet = 1.0 + 1e-12;  // equal to c[1] in float32: the earlier one stays first
  c[1].logdet = 1.0;
  c[2].logdet = -std::numeric_limits<double>::infinity();
  c[3].logdet = 0.5;
  // Each support holds its candidate's position, so the results below show which candidate was
  // picked.
  for (std::size_t i = 0; i < c.size(); ++i) c[i].support = {static_cast<std::int64_t>(i)};
  const auto top = mcd::Mcd::_top(c, 3);
  // Stops the test before the indexing below if fewer came back.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].support[0], 2);
  EXPECT_EQ(top[1].support[0], 3);
  // Compared as doubles, candidate 1 would take this place, being smaller by 1e-12.
  EXPECT_EQ(top[2].support[0], 0);
  EXPECT_EQ(mcd::Mcd::_top(c, 10).size(), 4u);
  c[1].logdet = std::nan("");
  EXPECT_EQ(refusal_of([&] { mcd::Mcd::_top(c, 1); }),
            "x_decomp MinCovDet: a NaN distance or draw has no order (refused)");
}

}  // namespace
