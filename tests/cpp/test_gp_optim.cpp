// The optimiser's fixed-order pieces that Python cannot isolate: the blocked dot product's
// pairwise fold and the derivative cells' special values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gaussian_process/gp_optim_items.hpp"
#include "gaussian_process/host/gpr_grad_oracle.hpp"

namespace gpo = deruzo::gaussian_process;
namespace gph = deruzo::gaussian_process::host;

TEST(GpOptDot, BlockPartialsFoldPairwise) {
  // Block partials 1, 1, 2^24, 1 (blocks of 32): pairwise (1 + 1) + (2^24 + 1) = 2^24 + 2,
  // where a left-to-right fold would round 2^24 + 3 up to 2^24 + 4.
  std::vector<float> a(97, 0.0f), ones(97, 1.0f);
  a[0] = 1.0f;
  a[32] = 1.0f;
  a[64] = 0x1p24f;
  a[96] = 1.0f;
  EXPECT_EQ(gpo::gp_opt_dot(a.data(), ones.data(), 97), 16777218.0f);
  EXPECT_EQ(gpo::gp_opt_dot(a.data(), ones.data(), 0), 0.0f);
  // Three partials: the odd last one is carried to the next round.
  EXPECT_EQ(gpo::gp_opt_dot(a.data(), ones.data(), 65), 16777218.0f);
}

TEST(GpGradCell, SpecialValues) {
  const float s3 = gph::kGradSqrt3, s5 = gph::kGradSqrt5;
  // Matern 1/2 at distance zero gives +0, not NaN.
  EXPECT_EQ(gph::_grad_cell(1, 0.0f, 0.0f, 1.0f, s3, s5), 0.0f);
  EXPECT_FALSE(std::signbit(gph::_grad_cell(1, 0.0f, 0.0f, 1.0f, s3, s5)));
  // RBF: d2 * k; a subnormal product is flushed.
  EXPECT_EQ(gph::_grad_cell(0, 2.0f, 2.0f, 0.25f, s3, s5), 0.5f);
  EXPECT_EQ(gph::_grad_cell(0, 0x1p-70f, 0x1p-70f, 0x1p-70f, s3, s5), 0.0f);
  // Matern 3/2 and 5/2 at r = 1 against their closed forms.
  EXPECT_NEAR(gph::_grad_cell(2, 1.0f, 1.0f, 0.0f, s3, s5), 3.0 * std::exp(-std::sqrt(3.0)), 1e-6);
  EXPECT_NEAR(gph::_grad_cell(3, 1.0f, 1.0f, 0.0f, s3, s5), 5.0 / 3.0 * (1 + std::sqrt(5.0)) * std::exp(-std::sqrt(5.0)),
              1e-6);
}
