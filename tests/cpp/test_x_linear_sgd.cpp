// SGD losses at their boundaries, the Feistel sample order, class preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/splitmix64.hpp"
#include "test_support.hpp"
#include "x_linear/class_prep.hpp"
#include "x_linear/sgd.hpp"

namespace xl = deruzo::x_linear;
using test_support::bits;

TEST(XLinearSgd, LossBoundaries) {
  // For codes 0 to 4 the margin is z = y * p; the others work on the residual between p and y.
  // dloss is the derivative by p, and the rows at a kink fix which side it takes: hinge at z = 1
  // and perceptron at z = 0 still give -y, while code 12 at |y - p| = eps gives 0.
  struct Case {
    std::int64_t code;
    float y, p, eps, loss, dloss;
  } cases[] = {
      {0, 1, 1, 0, 0, -1},           // hinge at the threshold
      {0, -1, 0.5f, 0, 1.5f, 1},     // z = -0.5
      {0, 1, 1.5f, 0, 0, 0},
      {4, 1, 0, 0, 0, -1},           // perceptron at z = 0
      {4, -1, -2, 0, 0, 0},
      {1, 1, 18.5f, 0, std::exp(-18.5f), -std::exp(-18.5f)},
      {1, 1, -18.5f, 0, 18.5f, -1},
      {2, 1, -1, 0, 4, -4},          // modified Huber at z = -1
      {2, 1, -1.5f, 0, 6, -4},
      {2, -1, -1, 0, 0, 0},          // z = 1
      {3, 1, 0.5f, 0, 0.25f, -1},
      {3, 1, 1, 0, 0, 0},
      {10, 1, 0, 0, 0.5f, -1},       // squared error
      {11, 0, 3, 1, 2.5f, 1},        // Huber beyond eps
      {11, 0, 0.5f, 1, 0.125f, 0.5f},
      {12, 1, 1.5f, 0.5f, 0, 0},     // |y - p| = eps
      {12, 1, 3, 0.5f, 1.5f, 1},
      {13, 1, 3, 0.5f, 2.25f, 3},
      {7, 1, 3, 0.5f, 2.25f, 3},     // codes 5 to 9 are squared epsilon-insensitive
      {-2, 3, 1, 0.5f, 2.25f, -3},
  };
  for (const auto& c : cases) {
    // Comparing bits also rejects -0 where the table says 0.
    EXPECT_EQ(bits(xl::sgd_loss(c.code, c.y, c.p, c.eps)), bits(c.loss)) << c.code << " " << c.p;
    EXPECT_EQ(bits(xl::sgd_dloss(c.code, c.y, c.p, c.eps)), bits(c.dloss)) << c.code << " " << c.p;
  }
  // Log loss at z = 0: log 2 and -y / 2; at z = 18 the middle formula.
  EXPECT_NEAR(xl::sgd_loss(1, 1, 0, 0), std::log(2.0f), 1e-7f);
  EXPECT_EQ(xl::sgd_dloss(1, 1, 0, 0), -0.5f);
  // exp(-18) is about 1.5e-8, too small to move 1 in float, so the result is exactly 0. Beyond the
  // cutoff, at z = 18.5, the table expects exp(-z) itself and so a nonzero loss.
  EXPECT_EQ(xl::sgd_loss(1, 1, 18, 0), 0.0f);  // log(exp(-18) + 1): the sum rounds to 1
  // A subnormal prediction acts as a signed zero.
  EXPECT_EQ(bits(xl::sgd_loss(10, 0, 0x1p-140f, 0)), bits(0.0f));
}

namespace {
// The permutation written out directly from its definition.
std::vector<std::int32_t> feistel(std::uint64_t seed, std::int64_t e, std::int64_t n) {
  using deruzo::core::splitmix64_mix;
  // The sum may pass 2^64; unsigned arithmetic wraps, and the expected order relies on that.
  const std::uint64_t key = splitmix64_mix(seed + static_cast<std::uint64_t>(e) * 0x9E3779B97F4A7C15ull);
  std::uint64_t h = 1;
  while (true) {
    // Finds the smallest h >= 1 with 4^h >= n, for example h = 2 and a domain of 16 for n = 5. The
    // 128-bit product cannot wrap before the comparison.
    unsigned __int128 four = 1;
    for (std::uint64_t i = 0; i < h; ++i) four *= 4;
    if (four >= static_cast<unsigned __int128>(n)) break;
    ++h;
  }
  const std::uint64_t mask = (std::uint64_t{1} << h) - 1;
  std::vector<std::int32_t> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint64_t x = static_cast<std::uint64_t>(i);
    // The rounds permute [0, 4^h), which can be larger than n, so a value outside [0, n) is sent
    // through again. The walk ends because the cycle leads back to i < n at the latest, and
    // different i end on different values.
    for (;;) {
      // r restarts from the key on each pass; every pass must be the same permutation for the walk
      // to stay one to one.
      std::uint64_t L = x >> h, R = x & mask, r = key;
      for (int k = 0; k < 4; ++k) {
        const std::uint64_t f = splitmix64_mix(r ^ R);
        r += 0xB4D75D91C671DC92ull;
        // Only L is changed, by a value computed from R, so a round can be undone whatever the
        // mixer returns.
        const std::uint64_t t = L ^ (f & mask);
        L = R;
        R = t;
      }
      x = (L << h) | R;
      if (x < static_cast<std::uint64_t>(n)) break;
    }
    out[i] = static_cast<std::int32_t>(x);
  }
  return out;
}
}  // namespace

TEST(XLinearSgd, SampleOrderIsTheFeistelPermutation) {
  // Steps of 1 up to 70 cover the changes of h after n = 4, 16 and 64.
  for (std::int64_t n = 1; n <= 2000; n += (n < 70 ? 1 : 37)) {
    std::vector<std::int32_t> got(static_cast<std::size_t>(n));
    xl::sgd_epoch_order(12345 + static_cast<std::uint64_t>(n), 3, n, got.data());
    std::vector<bool> hit(static_cast<std::size_t>(n), false);
    for (auto v : got) {
      // The range check comes first because v is then used as an index. With n values in range and
      // none repeated, the order is a permutation.
      ASSERT_TRUE(v >= 0 && v < n);
      ASSERT_FALSE(hit[v]);
      hit[v] = true;
    }
    EXPECT_EQ(got, feistel(12345 + static_cast<std::uint64_t>(n), 3, n)) << n;
  }
  // 65536 = 4^8 fills its domain, so no value is sent through again; 65537 needs h = 9, a domain
  // nearly four times n.
  for (std::int64_t n : {65536, 65537, 1000003}) {
    std::vector<std::int32_t> got(static_cast<std::size_t>(n));
    xl::sgd_epoch_order(~std::uint64_t{0}, 7, n, got.data());
    std::vector<bool> hit(static_cast<std::size_t>(n), false);
    for (auto v : got) {
      ASSERT_FALSE(hit[v]);
      hit[v] = true;
    }
    EXPECT_EQ(got, feistel(~std::uint64_t{0}, 7, n));
  }
}

TEST(XLinearClassPrep, Examples) {
  std::vector<std::int32_t> codes = {0, 0, 0, 1};
  std::vector<float> cw(2), w = {1, 1, 2, 4}, rw(4);
  EXPECT_EQ(xl::class_prep_host(codes.data(), cw.data(), false, cw.data(), 4, 2, true, false, cw.data(), false), 3);
  // The weight is rows / (classes * rows in the class): 4 / (2 * 3) and 4 / (2 * 1).
  EXPECT_EQ(cw, (std::vector<float>{4.0f / 6.0f, 2.0f}));
  EXPECT_EQ(xl::class_prep_host(codes.data(), w.data(), true, cw.data(), 4, 2, true, true, rw.data(), true), 3);
  // With row weights the sums count instead of the rows: both classes sum to 4 of 8, so each gets
  // 8 / (2 * 4) = 1 and the row weights pass through unchanged. The returned 3 is still a number
  // of rows.
  EXPECT_EQ(cw, (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(rw, (std::vector<float>{1, 1, 2, 4}));
  // An empty class gets 0; codes -1 and k are counted nowhere.
  std::vector<std::int32_t> odd = {0, -1, 3, 0};
  std::vector<float> cw3(3);
  EXPECT_EQ(xl::class_prep_host(odd.data(), cw3.data(), false, cw3.data(), 4, 3, true, false, cw3.data(), false), 2);
  // The numerator is all 4 rows, although only 2 carry a valid code: 4 / (3 * 2).
  EXPECT_EQ(cw3, (std::vector<float>{4.0f / 6.0f, 0.0f, 0.0f}));
  // Row weights from the caller's class weights.
  std::vector<std::int32_t> c2 = {1, 0};
  std::vector<float> given = {2, 3}, rw2(2);
  xl::class_prep_host(c2.data(), given.data(), false, given.data(), 2, 2, false, false, rw2.data(), true);
  // Row 0 has class 1 and takes 3, row 1 has class 0 and takes 2.
  EXPECT_EQ(rw2, (std::vector<float>{3, 2}));
}
