// The descending order of a singular value decomposition: ties by index, the vectors moved
// with their values, NaN refused.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.hpp"
#include "x_decomp/svd_desc.hpp"

namespace {

namespace kit = deruzo::x_decomp::kit;
using test_support::refusal_of;

TEST(XDecompSvdDesc, DescendingWithTiesInIndexOrder) {
  // Column i of V is (i, 10 + i, 20 + i, 30 + i) so each row of vt names its source column.
  const std::vector<float> sv{1.0f, 3.0f, 1.0f, 2.0f};
  std::vector<float> V(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) V[r * 4 + c] = static_cast<float>(10 * r + c);
  const auto [s, vt] = kit::svd_desc(sv, V, 4);
  EXPECT_EQ(std::vector<float>(s.data.begin(), s.data.end()), (std::vector<float>{3, 2, 1, 1}));
  const int src[] = {1, 3, 0, 2};
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < 4; ++r) EXPECT_EQ(vt.data[k * 4 + r], static_cast<float>(10 * r + src[k]));
}

TEST(XDecompSvdDesc, SignedZerosTieAndNaNRefused) {
  const std::vector<float> sv{-0.0f, 0.0f}, V{1, 2, 3, 4};
  const auto [s, vt] = kit::svd_desc(sv, V, 2);
  EXPECT_TRUE(std::signbit(s.data[0]));
  EXPECT_EQ(vt.data[0], 1.0f);
  const std::vector<float> bad{1.0f, std::nanf("")};
  EXPECT_EQ(refusal_of([&] { kit::svd_desc(bad, V, 2); }), "x_decomp: a NaN has no order (refused)");
}

}  // namespace
