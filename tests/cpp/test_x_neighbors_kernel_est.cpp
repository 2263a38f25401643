// The proximity module's kernel estimators below the entries: the float-float product of
// the one-class SVM weights, and the count sketch's vectorised convolution against the
// per-entry chain written out plainly, bit for bit.
#include <gtest/gtest.h>

#include <bit>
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
  // The fused form gives the rounding error of hi times hi exactly. The cross terms then go in one
  // at a time, each rounded, so swapping the next two lines can change the low bits.
  float e = fl(std::fma(a.hi, b.hi, -p));
  e = fl(std::fma(a.lo, b.hi, e));
  e = fl(std::fma(a.hi, b.lo, e));
  // Renormalises the pair: s takes what fits in one float and the low word keeps what that sum
  // lost.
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

// Traced through the written-out product: e starts at +0, adding -0 * 1 leaves +0, and so does
// adding 3 * 0, so the low word ends as +0. Comparing bits matters because -0.0f == 0.0f.
TEST(OcsvmWeights, ProductByOneNormalisesTheLowZero) {
  const FF t = oc::ff_mul_lohi(FF{3.0f, -0.0f}, FF{1.0f, 0.0f});
  EXPECT_EQ(bits(t.hi), bits(3.0f));
  EXPECT_EQ(bits(t.lo), bits(0.0f));
}

// Entry e of the circular convolution as one chain over j.
float conv_entry(const float* P, const float* Q, std::int64_t D, std::int64_t e) {
  float acc = 0.0f;
  // C++ % keeps the sign of the dividend, hence the second wrap: e = 1, j = 3, D = 7 gives -2,
  // then 5.
  for (std::int64_t j = 0; j < D; ++j) acc = fl(std::fma(P[j], Q[((e - j) % D + D) % D], acc));
  return acc;
}

TEST(CountSketch, ConvolutionEntriesAreThePlainChains) {
  std::mt19937 g(9);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (std::int64_t D : {1, 7, 8, 33, 130}) {
    const std::int64_t n = 3, K = 2;
    // Filling out with 7 makes an entry that is never written show up.
    std::vector<float> P(n * D), sk(n * K * D), out(n * D, 7.0f);
    for (float& v : P) v = nd(g);
    for (float& v : sk) v = nd(g);
    P[0] = 1e-20f;  // products that fall below the normal range flush
    // sk[D] opens row 0 of sketch 1, the one convolved here, so entry 0 starts with 1e-20 * 1e-20
    // = 1e-40, a subnormal.
    sk[D] = 1e-20f;
    ka::op_pcs_conv(P.data(), sk.data(), out.data(), n, D, K, 1);
    for (std::int64_t r = 0; r < n; ++r)
      for (std::int64_t e = 0; e < D; ++e)
        ASSERT_EQ(bits(out[r * D + e]), bits(conv_entry(&P[r * D], &sk[(r * K + 1) * D], D, e))) << D << " " << e;
  }
}

}  // namespace

namespace {

// The solver step by step as a plain loop over t (scans, update, gradient), for the bits
// of the vectorised scans.
struct PlainSmo {
  std::vector<float> alpha;
  // Counts completed updates; a pass that stops at a scan adds nothing.
  std::int32_t it = 0;
};

// Takes alpha by value, so the caller's starting point survives. K is read by rows and by columns,
// which agree only if it is symmetric.
PlainSmo plain_smo(const std::vector<float>& K, const std::vector<float>& C, std::vector<float> alpha,
                   std::int64_t n, float eps, std::int64_t max_iter) {
  const float tau = std::bit_cast<float>(0x2b8cbcccu), inf = INFINITY;
  std::vector<float> G(n, 0.0f);
  for (std::int64_t t = 0; t < n; ++t)
    for (std::int64_t j = 0; j < n; ++j)
      if (alpha[j] != 0.0f) G[t] = fl(std::fma(fl(K[t * n + j]), alpha[j], G[t]));
  auto curv = [&](std::int64_t i, std::int64_t t) {
    return fl(fl(fl(K[i * n + i]) + fl(K[t * n + t])) - fl(fl(K[i * n + t]) + fl(K[i * n + t])));
  };
  std::int32_t it = 0;
  while (it < max_iter) {
    float gmax = -inf;
    std::int64_t i = -1;
    // Picks i among the entries with room to grow. With >= the last of several ties wins, a rule
    // the vectorised scan must share.
    for (std::int64_t t = 0; t < n; ++t)
      if (C[t] > alpha[t] && -G[t] >= gmax) gmax = -G[t], i = t;
    gmax = fl(gmax);
    if (i < 0) break;
    float gmax2 = -inf, best = inf;
    std::int64_t j = -1;
    for (std::int64_t t = 0; t < n; ++t) {
      if (!(alpha[t] > 0.0f)) continue;
      if (gmax2 <= G[t]) gmax2 = G[t];
      const float b = fl(fl(G[t]) + gmax);
      if (b > 0.0f) {
        const float a = curv(i, t);
        const float obj = -fl(fl(b * b) / (a > 0.0f ? a : tau));
        // Second-order choice of j: the lowest -b*b/a wins, again the last on ties, with tau
        // standing in for a curvature that is not positive.
        if (obj <= best) best = obj, j = t;
      }
    }
    if (j < 0 || eps > fl(fl(gmax2) + gmax)) break;
    const float a = curv(i, j);
    const float delta = fl(fl(fl(G[i]) - fl(G[j])) / (a <= 0.0f ? tau : a));
    const float ai = fl(alpha[i]), aj = fl(alpha[j]), sum = fl(ai + aj);
    float ni = fl(ai - delta), nj = fl(aj + delta);
    // Clipping keeps alpha[i] + alpha[j] at sum. With both bounds 1, ai = 0.8, aj = 0.6 and delta
    // = -0.5, ni = 1.3 is cut to 1 and nj becomes 0.4.
    if (sum > C[i]) {
      if (ni > C[i]) ni = C[i], nj = fl(sum - fl(C[i]));
    } else if (nj < 0.0f) nj = 0.0f, ni = sum;
    if (sum > C[j]) {
      if (nj > C[j]) nj = C[j], ni = fl(sum - fl(C[j]));
    } else if (ni < 0.0f) ni = 0.0f, nj = sum;
    alpha[i] = ni, alpha[j] = nj;
    // The gradient moves by the steps really taken, after clipping and rounding, not by delta.
    const float di = fl(fl(ni) - ai), dj = fl(fl(nj) - aj);
    ++it;
    for (std::int64_t t = 0; t < n; ++t)
      G[t] = fl(std::fma(dj, fl(K[j * n + t]), fl(std::fma(di, fl(K[i * n + t]), G[t]))));
  }
  return {alpha, it};
}

TEST(OcsvmSolver, VectorisedScansFollowThePlainLoop) {
  std::mt19937 g(17);
  for (std::int64_t n : {3, 8, 13, 64, 101}) {
    for (bool coarse : {false, true}) {
      // Coarse values make many ties in the scans.
      std::uniform_real_distribution<float> u(0.0f, 1.0f);
      std::vector<float> X(n * 2);
      // Coarse coordinates are 0, 1 or 2, so there are at most nine distinct points and larger n
      // must repeat some.
      for (float& v : X) v = coarse ? std::floor(u(g) * 3.0f) : u(g) * 4.0f;
      std::vector<float> K(n * n), C(n, 1.0f), alpha(n, 0.0f);
      for (std::int64_t a = 0; a < n; ++a)
        for (std::int64_t b = 0; b < n; ++b) {
          const float dx = X[2 * a] - X[2 * b], dy = X[2 * a + 1] - X[2 * b + 1];
          K[a * n + b] = std::exp(-0.5f * (dx * dx + dy * dy));
        }
      // Starts with the first third, rounded up, at the upper bound: n = 8 gives three ones.
      for (std::int64_t t = 0; t < (n + 2) / 3; ++t) alpha[t] = 1.0f;
      // Must run before op_ocsvm, which overwrites alpha in place.
      const PlainSmo want = plain_smo(K, C, alpha, n, 1e-4f, 5000);
      float rho = 0.0f;
      std::int32_t it = -1;
      oc::op_ocsvm(K.data(), C.data(), alpha.data(), &rho, &it, n, 1e-4f, 5000);
      ASSERT_EQ(it, want.it) << n;
      for (std::int64_t t = 0; t < n; ++t) ASSERT_EQ(bits(alpha[t]), bits(want.alpha[t])) << n << " " << t;
    }
  }
}

}  // namespace
