/*
 * Pins the neighbor KDE helpers: half-integer log-gamma values compared mostly by bits, and the
 * integer codes that metric and kernel names map to.
 */
#include <gtest/gtest.h>

#include "checks/numerics.hpp"
#include "kde/impl/neighbors/kernel_density.hpp"
#include "test_support.hpp"

namespace {

namespace kn = deruzo::kde::impl::neighbors;
using deruzo::checks::numerics::portable_logf;
using test_support::bits;

// The argument is twice gamma's: 6 means lgamma(3) = log 2, and 3 means lgamma(1.5) = lgamma(0.5)
// + log(0.5). Comparing bits also rejects -0 for 2 and 4.
TEST(KdeLgammaHalf, Cases) {
  EXPECT_EQ(bits(kn::_lgamma_half_identical(1)), bits(0.5723649263381958f));
  EXPECT_EQ(bits(kn::_lgamma_half_identical(2)), bits(0.0f));
  EXPECT_EQ(bits(kn::_lgamma_half_identical(4)), bits(0.0f));
  EXPECT_EQ(bits(kn::_lgamma_half_identical(6)), bits(portable_logf(2.0f)));
  EXPECT_EQ(bits(kn::_lgamma_half_identical(3)), bits(0.5723649263381958f + portable_logf(0.5f)));
  EXPECT_NEAR(kn::_lgamma_half_identical(21), 13.940625219403763, 1e-5);  // lgamma(10.5)
}

// Metrics and kernels are numbered separately, so 5 is both l2 and cosine.
TEST(KdeNames, Codes) {
  EXPECT_EQ(kn::metric_from_name("l2"), 5);
  EXPECT_EQ(kn::metric_from_name("euclidean"), 5);
  EXPECT_EQ(kn::metric_from_name("cityblock"), 3);
  EXPECT_EQ(kn::metric_from_name("manhattan"), 3);
  EXPECT_EQ(kn::kernel_from_name("cosine"), 5);
}

}  // namespace
