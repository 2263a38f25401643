// The proximity module's kernel estimators below the entries: the float-float product of
// the one-class SVM weights, and the count sketch's vectorised convolution against the
// per-entry chain written out plainly, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "x_neighbors/kapprox_host.hpp"
#include "x_neighbors/ocsvm_host.hpp"

namespace {

using deruzo::x_linear::FF;
namespace xl = deruzo::x_linear;
namespace oc = deruzo::x_neighbors::ocsvm_host;
namespace ka = deruzo::x_neighbors::kapprox_host;
using test_support::bits;
using test_support::fl;

// The product with the low-by-high term first, written out.
FF lohi_plain(FF a, FF b) {
  const float p = fl(a.hi * b.hi);
  float e = fl(std::fma(a.hi, b.hi, -p));
  e = fl(std::fma(a.lo, b.hi, e));
  e = fl(std::fma(a.hi, b.lo, e));
  const float s = fl(p + e);
  return {s, fl(e - fl(s - p))};
}

TEST(OcsvmWeights, ProductAddsLowByHighFirst) {
  std::mt19937 g(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  int differs = 0;
  for (int t = 0; t < 20000; ++t) {
    const FF a = xl::fast_two_sum(u(g), u(g) * 0x1p-24f);
    const FF b = xl::fast_two_sum(u(g), u(g) * 0x1p-24f);
    const FF got = oc::ff_mul_lohi(a, b), want = lohi_plain(a, b);
    ASSERT_EQ(bits(got.hi), bits(want.hi));
    ASSERT_EQ(bits(got.lo), bits(want.lo));
    const FF other = xl::ff_mul(a, b);
    differs += bits(other.hi) != bits(got.hi) || bits(other.lo) != bits(got.lo);
  }
  // The order is visible: the two products are not interchangeable.
  EXPECT_GT(differs, 0);
}

TEST(OcsvmWeights, ProductByOneNormalisesTheLowZero) {
  const FF t = oc::ff_mul_lohi(FF{3.0f, -0.0f}, FF{1.0f, 0.0f});
  EXPECT_EQ(bits(t.hi), bits(3.0f));
  EXPECT_EQ(bits(t.lo), bits(0.0f));
}

// Entry e of the circular convolution as one chain over j.
float conv_entry(const float* P, const float* Q, std::int64_t D, std::int64_t e) {
  float acc = 0.0f;
  for (std::int64_t j = 0; j < D; ++j) acc = fl(std::fma(P[j], Q[((e - j) % D + D) % D], acc));
  return acc;
}

TEST(CountSketch, ConvolutionEntriesAreThePlainChains) {
  std::mt19937 g(9);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (std::int64_t D : {1, 7, 8, 33, 130}) {
    const std::int64_t n = 3, K = 2;
    std::vector<float> P(n * D), sk(n * K * D), out(n * D, 7.0f);
    for (float& v : P) v = nd(g);
    for (float& v : sk) v = nd(g);
    P[0] = 1e-20f;  // products that fall below the normal range flush
    sk[D] = 1e-20f;
    ka::op_pcs_conv(P.data(), sk.data(), out.data(), n, D, K, 1);
    for (std::int64_t r = 0; r < n; ++r)
      for (std::int64_t e = 0; e < D; ++e)
        ASSERT_EQ(bits(out[r * D + e]), bits(conv_entry(&P[r * D], &sk[(r * K + 1) * D], D, e))) << D << " " << e;
  }
}

}  // namespace
