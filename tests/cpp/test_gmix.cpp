// The Gaussian mixture's internal units: the parallel product against the serial one, the
// fixed-order mean, the precision factors on both Cholesky routes, the M-step and E-step
// edge values and the sine/cosine the sampling draws through.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <limits>
#include <vector>

#include "checks/numerics.hpp"
#include "cluster/host/host_gemm_cells.hpp"
#include "mixture/host/gmm_host_oracle.hpp"
#include "mixture/host/gmm_rows.hpp"
#include "mixture/meanll_order.hpp"
#include "test_support.hpp"

namespace {

using namespace deruzo::mixture;
using namespace deruzo::mixture::host;
using test_support::bits;
using test_support::fl;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(GmixGemm, ParallelLeafRowsGiveTheSerialProduct) {
  struct Case { std::int64_t op, m, n, K; };
  for (const Case c : {Case{0, 37, 5, 3}, Case{0, 9, 16, 300}, Case{2, 4, 7, 1000}, Case{2, 16, 16, 129},
                       Case{2, 3, 1, 1}}) {
    const auto a = test_support::random_values(c.m * c.K, 3);
    const auto b = test_support::random_values(c.K * c.n, 4);
    // The serial product does not depend on the worker count, so it is computed once and each
    // count is held to the same bits.
    const auto want = deruzo::cluster::host::host_gemm_oracle(a, b, c.op, c.m, c.n, c.K);
    test_support::for_each_worker_count([&](const std::string& w) {
      const auto got = gmm_gemm(a, b, c.op, c.m, c.n, c.K);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << c.op << " " << c.K << " " << w;
    });
  }
}

TEST(GmixOrder, MeanIsBlockedBy256) {
  std::vector<float> v = test_support::random_values(257, 5);
  float s0 = 0.0f;
  for (int i = 0; i < 256; ++i) s0 = fl(s0 + v[i]);
  // The second block holds the single value v[256], so its sum is that value; block sums are added
  // in order to a total that starts at zero.
  const float s = fl(fl(0.0f + s0) + v[256]);
  EXPECT_EQ(bits(gmm_meanll_host(v, 257)), bits(fl(s / 257.0f)));
  float plain = 0.0f;
  for (int i = 0; i < 100; ++i) plain = fl(plain + v[i]);
  EXPECT_EQ(bits(gmm_meanll_host(v, 100)), bits(plain / 100.0f));
  EXPECT_TRUE(std::isnan(gmm_meanll_host({}, 0)));
  EXPECT_EQ(gmmh_hex32(-0.0f), "0x80000000");
  EXPECT_EQ(gmmh_hex32(1.0f), "0x3f800000");
}

// Builds k row-major d x d matrices back to back: component j starts at j * d * d, and its
// diagonal entry i lies i * d + i further on.
std::vector<float> scaled_identity(std::int64_t k, std::int64_t d, float v) {
  std::vector<float> c(static_cast<std::size_t>(k * d * d), 0.0f);
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i < d; ++i) c[j * d * d + i * d + i] = v;
  return c;
}

TEST(GmixPrecision, ScaledIdentityOnBothRoutes) {
  // The factor of a covariance of 4 on the diagonal is 1 / sqrt(4) = 0.5, and its log-determinant
  // is 2 * ln(0.5) = -1.3862944.
  const GmmHostPrecision p = gmmh_precision_cholesky(scaled_identity(1, 2, 4.0f), 2, 1);
  EXPECT_EQ(p.info, 0);
  EXPECT_EQ(p.component, -1);
  EXPECT_EQ(p.precisions_chol, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.5f}));
  EXPECT_EQ(p.log_det_chol[0], -1.3862944f);
  for (std::int64_t d : {256, 257}) {
    const GmmHostPrecision q = gmmh_precision_cholesky(scaled_identity(2, d, 1.0f), d, 2);
    ASSERT_EQ(q.info, 0);
    EXPECT_EQ(q.precisions_chol, scaled_identity(2, d, 1.0f)) << d;
    // The identity's log-determinant is expected as minus zero. Only a comparison of bits sees
    // that, since -0.0f == 0.0f holds.
    EXPECT_EQ(bits(q.log_det_chol[1]), 0x80000000u) << d;
  }
}

TEST(GmixPrecision, FirstFailingComponentStopsTheCall) {
  for (std::int64_t d : {3, 257}) {
    std::vector<float> c = scaled_identity(4, d, 1.0f);
    // A pivot of minus zero is not positive, so it must fail like any other zero. The offset is
    // row 1, column 1 of the third matrix; info counts pivots from one while component counts from
    // zero, so both read 2.
    c[2 * d * d + d + 1] = -0.0f;  // component 2, pivot 2
    const GmmHostPrecision p = gmmh_precision_cholesky(c, d, 4);
    EXPECT_EQ(p.info, 2) << d;
    EXPECT_EQ(p.component, 2);
    EXPECT_EQ(p.precisions_chol[d * d + d + 1], 1.0f);
    // Component 1 was finished before the failure and keeps its factor, while the failing
    // component and the one after it stay at positive zero.
    for (std::int64_t i = 2 * d * d; i < 4 * d * d; ++i) ASSERT_EQ(bits(p.precisions_chol[i]), 0u);
    EXPECT_EQ(bits(p.log_det_chol[2]), 0u);
  }
}

TEST(GmixMStep, EmptyComponentGetsTheFloorAndReg) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  // One row per sample, one column per component: exp(0) = 1 gives every sample to component 0,
  // and exp(-inf) = 0 leaves component 1 with none. Its weight is then the floor alone over 3
  // samples, and its covariance, at offsets 4 to 7, is only the 0.5 on the diagonal.
  const std::vector<float> log_resp = {0, -kInf, 0, -kInf, 0, -kInf};
  const GmmHostMStep m = gmmh_m_step(x, log_resp, 3, 2, 2, 0.5f, true);
  EXPECT_EQ(m.weights[1], fl(0x1.4p-20f / 3.0f));
  EXPECT_EQ(m.means[2], 0.0f);
  EXPECT_EQ(m.means[3], 0.0f);
  EXPECT_EQ(m.covariances[4], 0.5f);
  EXPECT_EQ(m.covariances[5], 0.0f);
  EXPECT_EQ(m.covariances[7], 0.5f);
  // Without the added 0.5 the empty component's covariance is all zero, so the factorization must
  // stop there and name component 1.
  const GmmHostMStep z = gmmh_m_step(x, log_resp, 3, 2, 2, 0.0f, false);
  EXPECT_EQ(gmmh_precision_cholesky(z.covariances, 2, 2).component, 1);
}

TEST(GmixEStep, LevelsAndSpecialRows) {
  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 0.25f};
  const std::vector<float> means = {0, 0}, prec = {1, 0, 0, 2}, ld = {0.6931472f};
  const std::vector<float> lw = {0.0f};
  const GmmHostEStep e = gmmh_e_step(x, means, prec, ld, lw, 2, 2, 1, 3);
  EXPECT_EQ(e.log_prob_norm, e.weighted_log_prob);
  EXPECT_EQ(e.log_resp, (std::vector<float>{0.0f, 0.0f}));
  // Row 0 times the factor diag(1, 2) is (0.5, -2), whose squares sum to 4.25; 3.6757541 is 2 *
  // ln(2 pi) and 0.6931472 is ln 2, the factor's log-determinant.
  EXPECT_EQ(e.weighted_log_prob[0], fl(fl(-0.5f * fl(3.6757541f + 4.25f)) + 0.6931472f));
  const GmmHostEStep l0 = gmmh_e_step(x, means, prec, ld, lw, 2, 2, 1, 0);
  EXPECT_TRUE(l0.log_prob_norm.empty() && l0.log_resp.empty() && l0.mean_log_likelihood == 0.0f);
  // Two components, the second with weight 0 and then a NaN log-determinant.
  const std::vector<float> m2 = {0, 0, 0, 0}, p2 = {1, 0, 0, 1, 1, 0, 0, 1};
  const std::vector<float> zero2 = {0.0f, 0.0f}, w_zero = {0.0f, -kInf}, w_none = {-kInf, -kInf};
  const GmmHostEStep w0 = gmmh_e_step(x, m2, p2, zero2, w_zero, 2, 2, 2, 2);
  EXPECT_EQ(w0.weighted_log_prob[1], -kInf);
  EXPECT_EQ(w0.log_resp[0], 0.0f);
  EXPECT_EQ(w0.log_resp[1], -kInf);
  // With every component at weight 0 the norm is -inf, and subtracting it from -inf makes the
  // responsibilities NaN.
  const GmmHostEStep all_inf = gmmh_e_step(x, m2, p2, zero2, w_none, 2, 2, 2, 2);
  EXPECT_EQ(all_inf.log_prob_norm[0], -kInf);
  EXPECT_TRUE(std::isnan(all_inf.log_resp[0]));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN is tried in both positions because a maximum built on comparisons can drop it in one
  // order and keep it in the other.
  for (const std::vector<float>& l : {std::vector<float>{nan, 0.0f}, std::vector<float>{0.0f, nan}}) {
    EXPECT_TRUE(std::isnan(gmmh_e_step(x, m2, p2, l, zero2, 2, 2, 2, 1).log_prob_norm[1]));
  }
}

// The sampling's angle functions, written out from their definition.
float sincos_reference(float theta, bool want_cos) {
  float g = std::floor(theta * 1.2732395f);
  const auto q0 = static_cast<std::int64_t>(g);
  // An odd octant moves up to the next even one, which leaves a remainder between about -pi/4 and
  // pi/4, where the two polynomials below are used.
  if (q0 % 2 == 1) g += 1.0f;
  const std::int64_t q = q0 + (q0 % 2);
  // The middle part of pi/4 is Cephes' 0x397da000 exactly (2.4187564849853515625e-4).
  const float r = std::fma(g, -3.774895e-8f, std::fma(g, -0x1.fb4p-13f, std::fma(g, -0.78515625f, theta)));
  const float w = r * r;
  const float s = std::fma(std::fma(std::fma(-1.9515296e-4f, w, 8.3321612e-3f), w, -0.16666655f), r * w, r);
  const float c = std::fma(std::fma(std::fma(2.4433157e-5f, w, -1.3887316e-3f), w, 4.1666646e-2f), w * w,
                           std::fma(-0.5f, w, 1.0f));
  // The even octant picks the polynomial and the sign. For theta = 1, g goes from 1 to 2, q is 2
  // and r is about -0.5708: the cosine takes s = -0.5403 and is negated to 0.5403, and the sine
  // takes c = 0.8415 as it is.
  float cv = q % 4 == 0 ? c : s, sv = q % 4 == 0 ? s : c;
  if (q % 8 == 2 || q % 8 == 4) cv = -cv;
  if (q % 8 == 4 || q % 8 == 6) sv = -sv;
  return want_cos ? cv : sv;
}

TEST(GmixSample, AngleFunctionsMatchTheirDefinitionOnZeroToTwoPi) {
  // Every 97th float of [0, 2 pi), and every float within 64 ulps of each octant edge.
  std::vector<float> angles;
  // The bit patterns of non-negative floats rise with their values, so counting patterns walks the
  // range upwards from zero, subnormals included.
  for (std::uint32_t b = 0; b < bits(6.2831855f); b += 97) angles.push_back(std::bit_cast<float>(b));
  for (int q = 1; q < 8; ++q) {
    // The floor in the reduction changes value near these edges, so a last-bit difference there
    // could select another octant.
    const std::uint32_t e = bits(static_cast<float>(q * 0.78539816339744831));
    for (std::uint32_t b = e - 64; b <= e + 64; ++b) angles.push_back(std::bit_cast<float>(b));
  }
  for (const float t : angles) {
    for (bool c : {true, false}) {
      ASSERT_EQ(bits(deruzo::checks::numerics::_cephes_sincosf_core(t, 1.0f, c)), bits(sincos_reference(t, c)))
          << t << " " << c;
    }
  }
}

}  // namespace
