// The Bayesian mixture's float-float units: logarithm, digamma and log-gamma bit patterns,
// the float64 <-> float-float helpers, worked examples of the step operations, the mass
// fold, the Mahalanobis blocks and the random responsibilities.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/splitmix64.hpp"
#include "mixture/nk_order.hpp"
#include "x_cluster/bgmm.hpp"
#include "x_cluster/bgmm_device.hpp"
#include "x_cluster/entries.hpp"
#include "x_cluster/host/host_ops.hpp"
#include "test_support.hpp"

namespace {

using namespace deruzo::x_cluster;
using bgmm_device::bgmm_host_step;
using deruzo::x_linear::FF;
using test_support::bits;

// Builds a pair from raw words, so an input can sit exactly one float away from another.
FF ffb(std::uint32_t hi, std::uint32_t lo) { return {std::bit_cast<float>(hi), std::bit_cast<float>(lo)}; }
FF ff(float hi, float lo = 0.0f) { return {hi, lo}; }

// Comparing the words as integers tells −0 from +0 and pins both halves exactly; the float value
// is printed only on failure.
void expect_bits(FF got, std::uint32_t hi, std::uint32_t lo) {
  EXPECT_EQ(bits(got.hi), hi) << got.hi;
  EXPECT_EQ(bits(got.lo), lo) << got.lo;
}

TEST(BgmmSpecial, LogBitPatterns) {
  struct Case { FF x; std::uint32_t hi, lo; };
  // The float nearest √2. The table also takes its neighbour one bit below, 0x3fb504f2, so both
  // sides of that point are pinned.
  const float c = std::bit_cast<float>(0x3fb504f3u);
  // For 1 + 2^-30 the expected pair follows x − x²/2: hi is 2^-30 and lo is −2^-61. Both zeros
  // give the same finite value near −92.48 instead of −∞, and a subnormal lo beside 2^-126 gives
  // the same pair as no lo at all.
  for (const Case& t : {Case{ff(1.0f), 0u, 0u}, Case{ff(1.0f, 0x1p-30f), 0x30800000u, 0xa1000000u},
                        Case{ff(2.0f), 0x3f317218u, 0xb102e308u}, Case{ff(0.5f), 0xbf317218u, 0x3102e308u},
                        Case{ff(3.0f), 0x3f8c9f54u, 0xb2aa5f9fu}, Case{ff(7.0f), 0x3ff91395u, 0x336325a6u},
                        Case{ff(10.0f), 0x40135d8eu, 0xb309555du}, Case{ff(c), 0x3eb17217u, 0x32499e42u},
                        Case{ffb(0x3fb504f2u, 0), 0x3eb17215u, 0xb25e895bu},
                        Case{ff(0x1p-126f), 0xc2aeac50u, 0x36501aefu}, Case{ff(0x1p127f), 0x42b00f34u, 0xb5e07750u},
                        Case{ff(std::numeric_limits<float>::max()), 0x42b17218u, 0xb4a2e308u},
                        Case{ff(0.0f), 0xc2b8f4f1u, 0x366ff596u}, Case{ff(-0.0f), 0xc2b8f4f1u, 0x366ff596u},
                        Case{ff(0x1p-126f, std::bit_cast<float>(1u)), 0xc2aeac50u, 0x36501aefu}}) {
    SCOPED_TRACE(t.x.hi);
    expect_bits(bgmm_device::ff_log(t.x), t.hi, t.lo);
  }
  // Infinity does not pass through: both words come back NaN.
  const FF inf = bgmm_device::ff_log(ff(std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(std::isnan(inf.hi) && std::isnan(inf.lo));
}

TEST(BgmmSpecial, DigammaBitPatterns) {
  struct Case { FF x; std::uint32_t hi, lo; };
  // The values for 1 and 2, about −0.5772 and 0.4228, differ by 1 as ψ(x + 1) = ψ(x) + 1/x
  // requires. The last case is a negative non-integer, where ψ is finite.
  for (const Case& t : {Case{ff(1.0f), 0xbf13c468u, 0x31e3c57au}, Case{ff(2.0f), 0x3ed87730u, 0x31e3c574u},
                        Case{ff(0.5f), 0xbffb544cu, 0x32336bd0u}, Case{ff(6.0f), 0x3fda6210u, 0x33250136u},
                        Case{ff(-0.5f), 0x3d157683u, 0xb04942e3u}}) {
    SCOPED_TRACE(t.x.hi);
    expect_bits(bgmm_device::digamma_ff(t.x), t.hi, t.lo);
  }
  // Zero and the negative integers are poles of ψ and give NaN in both words; the subnormal input
  // is treated like zero.
  for (float v : {0.0f, -0.0f, std::bit_cast<float>(5u), -1.0f, -2.0f}) {
    const FF r = bgmm_device::digamma_ff(ff(v));
    EXPECT_TRUE(std::isnan(r.hi) && std::isnan(r.lo)) << v;
  }
  // Far negative arguments between poles must stay finite, so these are held to a tolerance
  // instead of a bit pattern.
  EXPECT_NEAR(bgmm_device::digamma_ff(ff(-57.5f)).hi, 4.0604553f, 1e-5f);
  EXPECT_NEAR(bgmm_device::digamma_ff(ff(-60.5f)).hi, 4.110885f, 1e-5f);
  // hi exactly 6 with a negative lo takes no shift step.
  const FF six = bgmm_device::digamma_ff(ff(6.0f, -0x1p-30f));
  // The slope of ψ at 6 is about 0.18, hence the small correction for lo. The 2e-9 tolerance is
  // far below the float spacing near 1.7, so hi alone could not pass.
  EXPECT_NEAR(static_cast<double>(six.hi) + six.lo, 1.7061176684318 - 0x1p-30 / 6.0 * 1.1, 2e-9);
}

TEST(BgmmSpecial, LgammaBitPatterns) {
  struct Case { FF x; std::uint32_t hi, lo; };
  // At 1 and 2 the exact result is 0, yet the pinned hi word is a residue of about −2e-11; code
  // that compares the result with zero must allow for it.
  for (const Case& t : {Case{ff(1.0f), 0xadaf4000u, 0u}, Case{ff(2.0f), 0xadaf4000u, 0u},
                        Case{ff(0.5f), 0x3f128682u, 0x328e626du}, Case{ff(3.0f), 0x3f317218u, 0xb10441a0u},
                        Case{ff(7.0f), 0x40d2893au, 0xb3a62abbu}, Case{ff(10.0f), 0x414cd449u, 0x3353faf9u}}) {
    SCOPED_TRACE(t.x.hi);
    expect_bits(bgmm_device::lgamma_ff(t.x), t.hi, t.lo);
  }
  EXPECT_NEAR(bgmm_device::lgamma_ff(ff(1e-30f)).hi, 69.0775528f, 1e-4f);
  // For a negative argument the result is ln|Γ(x)|: Γ(−1.5) is about 2.363, whose logarithm is
  // 0.860.
  EXPECT_NEAR(bgmm_device::lgamma_ff(ff(-1.5f)).hi, 0.860047015f, 1e-6f);
  // ln Γ(5e36) is about 5e36 · 83.5 = 4.2e38, beyond the largest float, and the overflow shows as
  // NaN in both words, not as infinity.
  const FF big = bgmm_device::lgamma_ff(ff(5e36f));
  EXPECT_TRUE(std::isnan(big.hi) && std::isnan(big.lo));
}

TEST(BgmmState, PutFf64AndScalars) {
  std::vector<float> v(4, 0.0f);
  // Index 1 means the words v[2] and v[3]. The hi word is 0.1 rounded to float, and lo is the
  // remainder, negative here because hi was rounded up.
  bgmm::_put(v, 1, 0.1);
  EXPECT_EQ(bits(v[2]), 0x3dcccccdu);
  EXPECT_EQ(bits(v[3]), 0xb0cccccdu);
  // Two floats hold fewer bits than this float64 needs, so the round trip lands slightly below 0.1
  // instead of returning it exactly.
  EXPECT_EQ(bgmm::_ff64(v, 1), 0.09999999999999998);
  // No flush at the boundary: a float64 in the float32 subnormal range keeps its rounding.
  bgmm::_put(v, 1, 1e-40);
  EXPECT_EQ(bits(v[2]), bits(static_cast<float>(1e-40)));
  EXPECT_EQ(bgmm::_ff64(v, 1), static_cast<double>(v[2]) + static_cast<double>(v[3]));
  EXPECT_NEAR(bgmm::_ff64(v, 1), 1e-40, 0x1p-150);
  // The two powers are 40 binary places apart, too far for one float, so each gets its own word;
  // the smaller one is subnormal and must survive.
  bgmm::_put(v, 1, 0x1p-100 + 0x1p-140);
  EXPECT_EQ(v[2], 0x1p-100f);
  EXPECT_EQ(v[3], 0x1p-140f);
  // 2^24 + 1 is the first integer a float cannot hold: it splits into 2^24 and 1.
  bgmm::_put(v, 0, 16777217.0);
  EXPECT_EQ(v[0], 16777216.0f);
  EXPECT_EQ(v[1], 1.0f);
  bgmm::BgmmPriors pr;
  const auto h = bgmm::_scalars(pr, std::numeric_limits<float>::infinity(), 0.5, 3, 0.0, true);
  // Twenty floats are the ten header pairs that precede the prior mean in the state buffer.
  ASSERT_EQ(h.size(), 20u);
  // The remainder of an infinite value is ∞ − ∞, so the lo word is NaN while hi stays infinite.
  // The finite 0.25 further down leaves a zero lo.
  EXPECT_TRUE(std::isinf(h[6]) && std::isnan(h[7]));
  EXPECT_EQ(h[12], 3.0f);
  EXPECT_EQ(h[18], 1.0f);
  EXPECT_EQ(bits(bgmm::_scalars(pr, 0.25f, 0.5, 3, 0.0, false)[7]), 0u);
}

TEST(BgmmState, DistinctRowsAndSwapMap) {
  std::vector<std::int64_t> keys, values;
  // A key that was not stored maps to itself, so the map holds only the positions a swap has
  // changed.
  EXPECT_EQ(bgmm::at(4, keys, values), 4);
  bgmm::put(3, 7, keys, values);
  // Storing an existing key replaces its value and adds no second entry.
  bgmm::put(3, 9, keys, values);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(bgmm::at(3, keys, values), 9);
  bodies::SplitMix64 g{5};
  EXPECT_TRUE(bgmm::_distinct_rows(g, 10, 0).empty());
  // Asking for no rows must not consume a draw, or later random numbers would shift.
  EXPECT_EQ(g.state, 5u);
  // Drawing all seven rows must give a permutation, which sorting turns into 0 to 6.
  auto perm = bgmm::_distinct_rows(g, 7, 7);
  std::sort(perm.begin(), perm.end());
  for (std::int64_t i = 0; i < 7; ++i) EXPECT_EQ(perm[static_cast<std::size_t>(i)], i);
}

// A zeroed state buffer of K components and d features, entries set by (entry, value).
struct Buf {
  std::int64_t K, d;
  // Offsets in L count pairs, not floats. Relative to R0 the tests use blocks of K pairs: counts,
  // weights or first concentrations, second concentrations, mean precisions and degrees of freedom
  // at 0, K, 2K, 3K and 4K.
  bgmm_device::BgmmLayout L;
  std::vector<float> v;
  // L is built before v because v takes its length from L.T, two floats for each pair; the member
  // order above therefore matters.
  Buf(std::int64_t k, std::int64_t dd) : K(k), d(dd), L(bgmm_device::bgmm_layout(k, dd)), v(2 * L.T, 0.0f) {}
  // Clears the lo word as well, so a value left by an earlier step cannot leak into the new one.
  void set(std::int64_t e, float hi) { v[2 * e] = hi; v[2 * e + 1] = 0.0f; }
  FF get(std::int64_t e) const { return {v[2 * e], v[2 * e + 1]}; }
  double val(std::int64_t e) const { return static_cast<double>(v[2 * e]) + v[2 * e + 1]; }
  // Bit 1 of flags selects the variational mode and bit 0 adds stick-breaking; the covariance type
  // is multiplied by 4: 0 full, 1 tied, 2 diagonal, 3 spherical. A null pointer is replaced by the
  // state buffer.
  void step(std::int64_t op, float* p1, float* p2, float* p3, std::int64_t flags, std::int64_t arg = 0) {
    bgmm_host_step(op, v.data(), p1 ? p1 : v.data(), p2 ? p2 : v.data(), p3 ? p3 : v.data(), K, d, flags, arg);
  }
};

TEST(BgmmStep, CholeskyOfTwoByTwo) {
  Buf b(1, 2);
  const std::int64_t Q = b.L.Q;
  // The 99 sits above the diagonal and must be ignored: the factorization reads the lower triangle
  // only.
  b.set(Q + 0, 2.0f); b.set(Q + 1, 99.0f); b.set(Q + 2, 0.5f); b.set(Q + 3, 1.5f);
  b.step(3, nullptr, nullptr, nullptr, 0);
  // The factor L lies at Q + 8: √2, then 0.5/√2 = 0.35355, then √(1.5 − 0.125) = 1.17260.
  EXPECT_NEAR(b.val(Q + 8), 1.41421356, 1e-8);
  EXPECT_NEAR(b.val(Q + 10), 0.353553391, 1e-8);
  EXPECT_NEAR(b.val(Q + 11), 1.17260394, 1e-8);
  // The precision factor at Q + 4 is the inverse transpose of L, hence upper triangular: 1/√2,
  // then −0.35355/(1.41421 · 1.17260) = −0.2132, then 1/1.17260.
  EXPECT_NEAR(b.val(Q + 4), 0.707106781, 1e-8);
  EXPECT_NEAR(b.val(Q + 5), -0.213200716, 1e-8);
  EXPECT_NEAR(b.val(Q + 7), 0.852802865, 1e-8);
  EXPECT_EQ(bits(b.get(Q + 6).hi), 0u);
  EXPECT_EQ(bits(b.get(Q + 6).lo), 0u);
  // Float 16 is the hi word of header pair 8, the flag for a failed pivot.
  EXPECT_EQ(b.v[16], 0.0f);
  // A negative second pivot: flagged, replaced by 1, the rest still written.
  b.set(Q + 3, -1.0f);
  b.step(3, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(b.v[16], 1.0f);
  EXPECT_EQ(b.get(Q + 11).hi, 1.0f);
  EXPECT_EQ(b.get(Q + 11).lo, 0.0f);
}

TEST(BgmmStep, CountsAndWeights) {
  Buf b(3, 1);
  float counts[3] = {5.25f, 8.75f, 12.25f};
  // Header pair 2 is the prior degrees of freedom. The tied type adds the mean count to it, 2.5 +
  // 26.25/3 = 11.25, the same for each component.
  b.set(2, 2.5f);
  b.step(1, counts, nullptr, nullptr, 2 + 4 * 1);
  for (int k = 0; k < 3; ++k) expect_bits(b.get(b.L.R0 + 4 * 3 + k), bits(11.25f), 0u);
  b.step(1, counts, nullptr, nullptr, 0);
  // Plain mode stores normalized weights, 5.25/26.25 = 0.2, in the slot that holds the first
  // concentrations in variational mode.
  EXPECT_NEAR(b.val(b.L.R0 + 3), 0.2, 1e-14);
  EXPECT_NEAR(b.val(b.L.R0 + 4), 1.0 / 3, 1e-14);
  EXPECT_NEAR(b.val(b.L.R0 + 5), 7.0 / 15, 1e-14);
  const float a[3] = {2.0f, 3.37f, 4.74f}, bb[3] = {7.0f, 5.9f, 4.8f};
  for (int k = 0; k < 3; ++k) { b.set(b.L.R0 + 3 + k, a[k]); b.set(b.L.R0 + 6 + k, bb[k]); }
  b.step(11, nullptr, nullptr, nullptr, 3);
  // Each stick takes a/(a + b) of what is left: 0.2222, 0.2828 and 0.2460, which sum to 0.7510.
  // Dividing by that sum gives the expected weights.
  const double sb[3] = {0.29593, 0.37654, 0.32754};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.val(b.L.R0 + 30 + k), sb[k], 1e-5);
  b.step(11, nullptr, nullptr, nullptr, 2);
  // The Dirichlet form ignores b and divides a by its sum: 2/10.11 = 0.19782.
  const double di[3] = {0.19782, 0.33333, 0.46884};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.val(b.L.R0 + 30 + k), di[k], 1e-5);
}

TEST(BgmmStep, CovariancesAndMeans) {
  // Variational tied, K = 2, d = 1.
  {
    Buf b(2, 1);
    b.set(1, 1.0f); b.set(2, 0.0f); b.set(11, 1.0f);
    float counts[2] = {1.0f, 3.0f};
    b.step(1, counts, nullptr, nullptr, 2 + 4);
    // These replace the mean precisions and degrees of freedom after step 1, because step 2 reads
    // them and the expected numbers need these values.
    b.set(b.L.R0 + 6, 2.0f); b.set(b.L.R0 + 7, 4.0f); b.set(b.L.R0 + 8, 3.0f); b.set(b.L.R0 + 9, 3.0f);
    float xbar[2] = {1.0f, 2.0f}, s[2] = {2.0f, 6.0f};
    b.step(2, xbar, s, nullptr, 2 + 4);
    // The pooled covariance is (1·2 + 3·6)/4 = 5, scaled by the mean count 2 to 10. The prior adds
    // 1 and the mean shifts add (0.5 + 3)/2 = 1.75, so 12.75/3 = 4.25 goes to both components.
    expect_bits(b.get(b.L.Q), bits(4.25f), 0u);
    expect_bits(b.get(b.L.Q + 1), bits(4.25f), 0u);
  }
  // Worked example K = 1, d = 2 for the full, diagonal and spherical types.
  struct Case { std::int64_t type; float c[4]; };
  for (const Case& t : {Case{0, {1.375f, -0.1875f, -0.1875f, 1.5625f}}, Case{2, {1.375f, 0, 0, 1.5625f}},
                        Case{3, {1.46875f, 0, 0, 1.46875f}}}) {
    Buf b(1, 2);
    // Header pair 1 is the prior mean precision. With d = 2 the prior covariance starts at pair
    // 12, so pairs 12 and 15 make it the identity, while the prior mean stays zero.
    b.set(1, 1.0f); b.set(12, 1.0f); b.set(15, 1.0f);
    b.set(b.L.R0, 3.0f); b.set(b.L.R0 + 3, 4.0f); b.set(b.L.R0 + 4, 4.0f);
    float xbar[2] = {2.0f, -1.0f}, s[4] = {0.5f, 0.25f, 0.25f, 1.5f};
    b.step(2, xbar, s, nullptr, 2 + 4 * t.type);
    // First diagonal entry: (1 + 3·0.5 + 3·1/4·2²)/4 = 1.375. The diagonal type drops the
    // off-diagonal entries, and the spherical type averages the diagonal: (1.375 + 1.5625)/2 =
    // 1.46875.
    for (int e = 0; e < 4; ++e) expect_bits(b.get(b.L.Q + e), bits(t.c[e]), 0u);
    // The posterior mean is the count times the data mean over the mean precision, 3·2/4 = 1.5,
    // since the prior mean is zero.
    expect_bits(b.get(b.L.M), bits(1.5f), 0u);
    expect_bits(b.get(b.L.M + 1), bits(-0.75f), 0u);
  }
  // Plain tied with reg_covar 0.5.
  {
    Buf b(2, 1);
    b.set(3, 0.5f);
    b.set(b.L.R0, 1.0f); b.set(b.L.R0 + 1, 3.0f);
    float xbar[2] = {0, 0}, s[2] = {2.5f, 6.5f};
    b.step(2, xbar, s, nullptr, 4);
    // The count-weighted mean is (1·2.5 + 3·6.5)/4 = 5.5. The 0.5 of regularization must not be
    // added on top of it.
    expect_bits(b.get(b.L.Q), bits(5.5f), 0u);
    expect_bits(b.get(b.L.Q + 1), bits(5.5f), 0u);
  }
}

// Default priors: the data mean copied, the covariance times n/(n − 1), or the mean of its
// diagonal on the diagonal; each kept when its bit is set.
TEST(BgmmStep, DefaultPriors) {
  float mean[2] = {1.5f, -2.0f}, cov[4] = {1.0f, 0.25f, 0.25f, 3.0f};
  struct Case { float n; std::int64_t arg; float m[2]; float c[4]; };
  // Bit 0 keeps the mean, bit 1 keeps the covariance and bit 2 asks for the diagonal form. With n
  // = 2 the factor is 2, so the diagonal mean 2 becomes 4; with n = 1 the covariance is copied
  // unscaled, avoiding a division by zero.
  for (const Case& t : {Case{2.0f, 0, {1.5f, -2.0f}, {2.0f, 0.5f, 0.5f, 6.0f}},
                        Case{1.0f, 0, {1.5f, -2.0f}, {1.0f, 0.25f, 0.25f, 3.0f}},
                        Case{2.0f, 3, {9.0f, 9.0f}, {9.0f, 9.0f, 9.0f, 9.0f}},
                        Case{2.0f, 4, {1.5f, -2.0f}, {4.0f, 0.0f, 0.0f, 4.0f}},
                        Case{2.0f, 6, {1.5f, -2.0f}, {9.0f, 9.0f, 9.0f, 9.0f}}}) {
    Buf b(1, 2);
    b.set(6, t.n);
    // The 9s mark prior slots that the step leaves alone, so a kept prior shows as 9.
    for (int e = 10; e < 16; ++e) b.set(e, 9.0f);
    b.step(0, mean, cov, nullptr, 0, t.arg);
    for (int j = 0; j < 2; ++j) expect_bits(b.get(10 + j), bits(t.m[j]), 0u);
    for (int j = 0; j < 4; ++j) expect_bits(b.get(12 + j), bits(t.c[j]), 0u);
  }
}

// Covariances from initial precision factors: U·Uᵀ over all d columns.
TEST(BgmmStep, CovariancesFromInitialFactors) {
  Buf b(1, 2);
  // The initial factors lie behind four blocks of K·d·d = 4 pairs that start at Q.
  const std::int64_t init = b.L.Q + 4 * 4;
  // U is [[2, 1], [0, 3]] by rows, so the first entry is 2² + 1² = 5 and the off-diagonal one is
  // 1·3 = 3.
  const float u[4] = {2.0f, 1.0f, 0.0f, 3.0f}, want[4] = {5.0f, 3.0f, 3.0f, 9.0f};
  for (int e = 0; e < 4; ++e) b.set(init + e, u[e]);
  b.step(4, nullptr, nullptr, nullptr, 0);
  for (int e = 0; e < 4; ++e) expect_bits(b.get(b.L.Q + e), bits(want[e]), 0u);
}

// Initial weights and means are moved word for word, each only when its bit is set.
TEST(BgmmStep, InitialWeightsAndMeans) {
  // Arithmetic could flush the subnormal or change the NaN's payload, so these values show whether
  // the words are copied untouched.
  const float nan = std::bit_cast<float>(0x7fc01234u), sub = std::bit_cast<float>(5u);
  for (std::int64_t arg : {0, 1, 2, 3}) {
    Buf b(2, 1);
    b.v[2 * (b.L.M + 2)] = nan;      // means_init[0]
    b.v[2 * (b.L.M + 3) + 1] = sub;  // means_init[1].lo
    b.v[2 * (b.L.R0 + 22)] = sub;    // weights_init[0]
    b.v[2 * (b.L.R0 + 23)] = 0.25f;  // weights_init[1]
    b.step(5, nullptr, nullptr, nullptr, 0, arg);
    EXPECT_EQ(bits(b.v[2 * b.L.M]), (arg & 2) ? 0x7fc01234u : 0u);
    // This subnormal sits in a lo word, so copying the hi words alone would fail here.
    EXPECT_EQ(bits(b.v[2 * (b.L.M + 1) + 1]), (arg & 2) ? 5u : 0u);
    EXPECT_EQ(bits(b.v[2 * (b.L.R0 + 2)]), (arg & 1) ? 5u : 0u);
    EXPECT_EQ(b.v[2 * (b.L.R0 + 3)], (arg & 1) ? 0.25f : 0.0f);
  }
}

// Weight expectations: nothing in plain mode, a zeroed second part for the Dirichlet form,
// equal parts for a = b under stick-breaking.
TEST(BgmmStep, WeightExpectations) {
  Buf b(2, 1);
  const std::int64_t A = b.L.R0 + 2, B = b.L.R0 + 4, WA = b.L.R0 + 10, WB = b.L.R0 + 12, WN = b.L.R0 + 14;
  b.set(A, 2.5f); b.set(A + 1, 3.0f); b.set(B, 2.5f); b.set(B + 1, 1.0f);
  // The 7s in the second part show that plain mode leaves the slots untouched and that the
  // Dirichlet form really writes its zeros.
  b.set(WB, 7.0f); b.set(WB + 1, 7.0f);
  const std::vector<float> before = b.v;
  b.step(6, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(b.v, before);
  b.step(6, nullptr, nullptr, nullptr, 3);
  expect_bits(b.get(WA), bits(b.get(WB).hi), bits(b.get(WB).lo));
  EXPECT_NEAR(b.val(WA), 0.70315664064524319 - 1.5061176684318005, 1e-10);  // ψ(2.5) − ψ(5)
  // The stick-breaking term is ln Γ(a) + ln Γ(b) − ln Γ(a + b), here with a = b = 2.5.
  EXPECT_NEAR(b.val(WN), std::lgamma(2.5) * 2 - std::lgamma(5.0), 1e-10);
  b.step(6, nullptr, nullptr, nullptr, 2);
  expect_bits(b.get(WB), 0u, 0u);
  expect_bits(b.get(WB + 1), 0u, 0u);
  EXPECT_NEAR(b.val(WN + 1), std::log(2.0), 1e-10);  // ln Γ(3)
}

// Component constants and bound terms for d = 1 against float64 formulas.
TEST(BgmmStep, ComponentConstantsAndBoundTerms) {
  // Exact values of ψ(2), ψ(3) and ψ(4); the further arguments below are reached from ψ(4) by
  // adding 1/x.
  const double psi2 = 0.42278433509846713, psi3 = 0.92278433509846713, psi4 = 1.2561176684318005;
  const double ln2 = std::log(2.0), ln2pi = std::log(2 * M_PI);
  Buf b(2, 1);
  const std::int64_t R0 = b.L.R0, K = 2;
  b.set(b.L.Q + 2 + 0, 0.5f);  // precision_chol of component 0
  b.set(b.L.Q + 2 + 1, 2.0f);  // of component 1
  b.set(R0 + K, 3.0f); b.set(R0 + K + 1, 1.0f);            // weight_conc_a
  b.set(R0 + 2 * K, 5.0f); b.set(R0 + 2 * K + 1, 2.0f);    // weight_conc_b
  b.set(R0 + 3 * K, 2.0f); b.set(R0 + 3 * K + 1, 4.0f);    // mean_precision
  b.set(R0 + 4 * K, 4.0f); b.set(R0 + 4 * K + 1, 6.0f);    // degrees_of_freedom
  const double Lk[2] = {std::log(0.5), std::log(2.0)}, nu[2] = {4, 6}, beta[2] = {2, 4};
  // The degrees of freedom 4 and 6 are halved to 2 and 3, giving ln Γ(2) = 0 and ln Γ(3) = ln 2.
  const double psi_half_nu[2] = {psi2, psi3}, lg_half_nu[2] = {0.0, std::log(2.0)};
  // Plain mode: ln π − ½ ln 2π + L, bound term zero.
  b.step(7, nullptr, nullptr, nullptr, 0);
  // The weight slot holds 3 here, used as it stands: the step takes its logarithm without
  // normalizing.
  EXPECT_NEAR(b.val(R0 + 8 * K), std::log(3.0) - 0.5 * ln2pi + Lk[0], 1e-12);
  expect_bits(b.get(R0 + 9 * K), 0u, 0u);
  // Stick-breaking: the expected log weight of component 1 adds log_weight_b[0].
  b.step(6, nullptr, nullptr, nullptr, 3);
  b.step(7, nullptr, nullptr, nullptr, 3);
  const double a[2] = {3, 1}, bb[2] = {5, 2};
  const double dg8 = psi4 + 1.0 / 4 + 1.0 / 5 + 1.0 / 6 + 1.0 / 7, dg3 = psi3, dg5 = psi4 + 0.25;
  const double dg1 = -0.57721566490153286, dg2 = psi2;
  // Component 1 gets ψ(1) − ψ(3) from its own stick plus ψ(5) − ψ(8) left over by component 0, so
  // this term accumulates along the component order.
  const double w[2] = {psi3 - dg8, (dg1 - dg3) + (dg5 - dg8)};
  const double wln[2] = {std::lgamma(a[0]) + std::lgamma(bb[0]) - std::lgamma(a[0] + bb[0]),
                         std::lgamma(a[1]) + std::lgamma(bb[1]) - std::lgamma(a[1] + bb[1])};
  (void)dg2;
  for (int k = 0; k < 2; ++k) {
    const double c = Lk[k] - 0.5 * ln2pi - 0.5 * std::log(nu[k]) + 0.5 * (ln2 + psi_half_nu[k] - 1.0 / beta[k]) + w[k];
    EXPECT_NEAR(b.val(R0 + 8 * K + k), c, 1e-9) << k;
    // The bound term combines the log normalizer of the precision distribution for d = 1, the
    // weight term and −½ ln β; an error in a single part shows in one of the two components.
    const double t = nu[k] * (Lk[k] - 0.5 * std::log(nu[k])) + nu[k] * 0.5 * ln2 + lg_half_nu[k] + wln[k] -
                     0.5 * std::log(beta[k]);
    EXPECT_NEAR(b.val(R0 + 9 * K + k), t, 1e-9) << k;
  }
}

// Export: the precision factors whole (zeros below the diagonal), the means, the constants.
TEST(BgmmStep, ExportAndCopy) {
  Buf b(1, 2);
  for (int e = 0; e < 4; ++e) b.set(b.L.Q + 4 + e, e == 2 ? 0.0f : 1.0f + e);
  b.set(b.L.M, 0.5f); b.set(b.L.M + 1, -0.5f);
  b.v[2 * (b.L.R0 + 8)] = 1.0f;
  // The constant is 1 + 2^-30, which rounds to 1 in the single exported float.
  b.v[2 * (b.L.R0 + 8) + 1] = 0x1p-30f;
  float means[2], factors[4] = {7, 7, 7, 7}, consts[1];
  b.step(8, means, factors, consts, 0);
  EXPECT_EQ(std::vector<float>(factors, factors + 4), (std::vector<float>{1.0f, 2.0f, 0.0f, 4.0f}));
  EXPECT_EQ(std::vector<float>(means, means + 2), (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(consts[0], 1.0f);
  // A NaN with a payload and a subnormal in lo words check that the copy takes whole bit patterns.
  b.v[5] = std::bit_cast<float>(0x7fc04321u);
  b.v[7] = std::bit_cast<float>(3u);
  std::vector<float> copy(b.v.size(), 1.0f);
  b.step(10, copy.data(), nullptr, nullptr, 0);
  for (std::size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(bits(copy[i]), bits(b.v[i])) << i;
  // Codes outside 0..11 change nothing.
  const std::vector<float> before = b.v;
  // The copy is passed as all three arguments, so an unknown code that fell through to some step
  // would have data to write from.
  for (std::int64_t op : {12, -1, 99}) b.step(op, copy.data(), copy.data(), copy.data(), 7, 1);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(bits(b.v[i]), bits(before[i])) << i;
}

// Lower bound and convergence: the first call only stores; then the FF magnitude of the
// change is compared with the tolerance, hi words first, lo words on a tie.
TEST(BgmmStep, BoundAndConvergence) {
  struct Case { float prev_hi, prev_lo, tol_hi, tol_lo, r_hi, r_lo; bool valid; float want_conv; };
  // Plain mode, n = 1: B = R.
  for (const Case& t : {Case{0.0f, 0.0f, 1e-3f, 0.0f, -5.0f, 0.0f, false, 0.0f},
                        Case{-5.0f, 0.0f, 1e-3f, 0.0f, -5.0f, 0.0f, true, 1.0f},
                        Case{-5.0f, 0.0f, 1e-3f, 0.0f, -4.5f, 0.0f, true, 0.0f},
                        Case{-5.0f, 0.0f, 0.5f, 0.0f, -5.25f, 0.0f, true, 1.0f},
                        Case{-5.0f, 0.0f, 0.5f, 0x1p-30f, -4.5f, 0.0f, true, 1.0f},
                        Case{-5.0f, 0.0f, 0.5f, 0.0f, -4.5f, 0.0f, true, 0.0f},
                        Case{-5.0f, 0.0f, 0.5f, 0x1p-30f, -5.5f, -0x1p-30f, true, 0.0f},
                        Case{-5.0f, 0.0f, 0.5f, 0x1p-29f, -5.5f, -0x1p-30f, true, 1.0f}}) {
    Buf b(1, 1);
    b.set(6, 1.0f);
    // Floats 8 and 9 hold the tolerance, 10 and 11 the previous bound, 14 the convergence flag,
    // and 18 says whether a previous bound exists. A −0 there must count as unset.
    b.v[8] = t.tol_hi; b.v[9] = t.tol_lo;
    b.v[10] = t.prev_hi; b.v[11] = t.prev_lo;
    b.v[18] = t.valid ? 1.0f : -0.0f;
    float fold[2] = {t.r_hi, t.r_lo};
    b.step(9, fold, nullptr, nullptr, 0);
    // The comparison is strict: a change of exactly 0.5 misses a tolerance of 0.5 but passes 0.5 +
    // 2^-30. A change of 0.5 + 2^-30 fails that same tolerance and needs 0.5 + 2^-29.
    EXPECT_EQ(b.v[14], t.want_conv) << t.r_hi << " " << t.tol_lo;
    EXPECT_EQ(b.v[18], 1.0f);
    EXPECT_EQ(b.v[10], t.r_hi);
    EXPECT_EQ(b.v[11], t.r_lo);
  }
  // A set flag stays set; stick-breaking with K = 0 stores −R.
  Buf b(0, 1);
  // The bound moves from 0 to −2, far more than the tolerance, so this step alone would not report
  // convergence; the flag survives from before.
  b.v[14] = 1.0f; b.v[18] = 1.0f; b.v[8] = 1e-3f;
  float fold[2] = {2.0f, 0.0f};
  b.step(9, fold, nullptr, nullptr, 3);
  EXPECT_EQ(b.v[14], 1.0f);
  EXPECT_EQ(b.v[10], -2.0f);
}

// The item loops past their parallel thresholds give the same bits for every worker count.
TEST(BgmmStep, SameBitsForEveryWorkerCount) {
  const std::int64_t K = 128, d = 8;
  const auto run = [&](std::int64_t flags) {
    Buf b(K, d);
    // Fills the ten header pairs and both priors, lo words included, with random values; the count
    // in pair 6 is then set to a plain 5000.
    const std::vector<float> head = test_support::random_values(2 * (10 + d + d * d), 3, 0.5f, 2.0f);
    std::copy(head.begin(), head.end(), b.v.begin());
    b.v[12] = 5000.0f; b.v[13] = 0.0f;
    std::vector<float> counts = test_support::random_values(K, 4, 1.0f, 50.0f);
    std::vector<float> xbar = test_support::random_values(K * d, 5, -3.0f, 3.0f);
    std::vector<float> cov = test_support::random_values(K * d * d, 6, -0.1f, 0.1f);
    // A diagonal of 2 to 4 outweighs seven off-diagonal entries of at most 0.1, which keeps each
    // input covariance well conditioned.
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t j = 0; j < d; ++j) cov[(k * d + j) * d + j] = 2.0f + static_cast<float>(j % 3);
    std::vector<float> means(K * d), factors(K * d * d), consts(K);
    // The order follows the data: counts, covariances, factors, log weights, constants, export.
    // Step 4 comes last because it writes over the covariances that the factors were computed
    // from.
    b.step(1, counts.data(), nullptr, nullptr, flags);
    b.step(2, xbar.data(), cov.data(), nullptr, flags);
    b.step(3, nullptr, nullptr, nullptr, flags);
    b.step(6, nullptr, nullptr, nullptr, flags);
    b.step(7, nullptr, nullptr, nullptr, flags);
    b.step(8, means.data(), factors.data(), consts.data(), flags);
    b.step(4, nullptr, nullptr, nullptr, flags);
    // Appending the exported arrays to the state lets one byte comparison cover both.
    for (const auto* v : {&means, &factors, &consts}) b.v.insert(b.v.end(), v->begin(), v->end());
    return b.v;
  };
  // The default priors get their own run with d = 26, 676 covariance entries, in the full form and
  // then in the diagonal form.
  const auto prior = [] {
    Buf b(1, 26);
    b.set(6, 40.0f);
    const std::vector<float> m = test_support::random_values(26, 7), c = test_support::random_values(26 * 26, 8);
    b.step(0, const_cast<float*>(m.data()), const_cast<float*>(c.data()), nullptr, 0, 0);
    std::vector<float> out = b.v;
    b.step(0, const_cast<float*>(m.data()), const_cast<float*>(c.data()), nullptr, 0, 4);
    out.insert(out.end(), b.v.begin(), b.v.end());
    return out;
  };
  // Covers stick-breaking, Dirichlet and plain modes; the plain words 0, 4, 8 and 12 go through
  // the four covariance types.
  const std::int64_t flag_words[] = {3, 2, 2 + 4, 3 + 8, 2 + 12, 0, 4, 8, 12};
  std::vector<std::vector<float>> first;
  test_support::for_each_worker_count([&](const std::string& w) {
    std::vector<std::vector<float>> got;
    for (std::int64_t f : flag_words) got.push_back(run(f));
    got.push_back(prior());
    // The first worker count supplies the reference that the later ones are compared with.
    if (first.empty()) {
      first = got;
      return;
    }
    for (std::size_t c = 0; c < got.size(); ++c) {
      ASSERT_EQ(got[c].size(), first[c].size());
      // Comparing bytes also catches a changed zero sign and accepts equal NaNs, which a float
      // comparison would not. Case 9 is the prior run.
      EXPECT_EQ(std::memcmp(got[c].data(), first[c].data(), got[c].size() * sizeof(float)), 0) << w << " case " << c;
    }
  });
}

TEST(BgmmEntry, ByCovType) {
  const std::vector<double> m = {1, 2, 3, 4, 5, 6, 7, 8};
  // The diagonal type picks entries 1 and 4 of the first matrix, 5 and 8 of the second; spherical
  // keeps only the first of each, and tied keeps the first matrix whole.
  EXPECT_EQ(entries::_by_cov_type(m, 2, 2, 2), (std::vector<float>{1, 4, 5, 8}));
  EXPECT_EQ(entries::_by_cov_type(m, 2, 2, 3), (std::vector<float>{1, 5}));
  EXPECT_EQ(entries::_by_cov_type(m, 2, 2, 1), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(entries::_by_cov_type(m, 2, 2, 0).size(), 8u);
  // An input shorter than K·d·d is converted whole instead of being indexed past its end.
  EXPECT_EQ(entries::_by_cov_type({1, 2, 3}, 2, 2, 2).size(), 3u);
}

TEST(BgmmOps, MassFoldLevels) {
  float nk[1];
  deruzo::mixture::nk_levels_cell(nullptr, 0, 1, nk, 0);
  // With no rows the result is only the added offset, 0x1.4p-20, so an empty component has a
  // positive mass.
  EXPECT_EQ(bits(nk[0]), 0x35A00000u);
  std::vector<float> r = test_support::random_values(300, 9, 0.0f, 1.0f);
  // Rows are summed in blocks of 256 and the block sums are then added. One running sum over all
  // 300 rows could round differently, so the grouping is part of the result.
  float a = 0, b = 0;
  for (int i = 0; i < 256; ++i) a = deruzo::flush(a + r[i]);
  for (int i = 256; i < 300; ++i) b = deruzo::flush(b + r[i]);
  deruzo::mixture::nk_levels_cell(r.data(), 300, 1, nk, 0);
  EXPECT_EQ(bits(nk[0]), bits(deruzo::flush(deruzo::flush(a + b) + 0x1.4p-20f)));
}

TEST(BgmmOps, GaussQBlockAndRowPaths) {
  host::host_ops::HostOps ops;
  const std::int64_t n = 13, d = 3, K = 2;
  std::vector<float> x = test_support::random_values(n * d, 4, -2.0f, 2.0f);
  for (int j = 0; j < d; ++j) x[(n - 1) * d + j] = x[j];  // row 12 (row path) equals row 0 (block path)
  std::vector<float> p(K * d * d, 0.0f);
  // Component 0 has identity factors and zero means, so its value is just the sum of squares of
  // the row.
  for (int j = 0; j < d; ++j) p[j * d + j] = 1.0f;
  const std::vector<float> u = test_support::random_values(d * d, 5);
  std::copy(u.begin(), u.end(), p.begin() + d * d);
  const std::int64_t xs = ops.put(x), ms = ops.put(std::vector<float>(K * d, 0.0f)), ps = ops.put(p);
  const std::int64_t q = ops.zeros(n * K);
  ops.gauss_q(xs, n, d, ms, ps, K, q);
  const float* qs = ops._fp(q);
  for (std::int64_t i = 0; i < n; ++i) {
    float s = 0.0f;
    // Flushing after the product and again after the addition fixes the rounding; a fused
    // multiply-add would skip one rounding and could change the bits.
    for (int j = 0; j < d; ++j) s = deruzo::flush(s + deruzo::flush(x[i * d + j] * x[i * d + j]));
    EXPECT_EQ(bits(qs[i * K]), bits(s)) << i;
  }
  // Component 1 has a dense factor, so this equality compares the two paths on off-diagonal terms
  // too.
  EXPECT_EQ(bits(qs[12 * K + 1]), bits(qs[1]));
  // Strictly lower entries are never read.
  std::vector<float> p2 = p;
  // This is row 1, column 0 of the second component's factor, an entry below the diagonal.
  p2[d * d + d] = 77.0f;
  const std::int64_t ps2 = ops.put(p2), q2 = ops.zeros(n * K);
  ops.gauss_q(xs, n, d, ms, ps2, K, q2);
  for (std::int64_t i = 0; i < n * K; ++i) EXPECT_EQ(bits(ops._fp(q2)[i]), bits(qs[i]));
}

TEST(BgmmOps, RandRespMatchesTheDrawsDividedByTheirSum) {
  host::host_ops::HostOps ops;
  const std::int64_t n = 5, K = 4;
  const std::uint64_t seed = 1234567;
  const std::int64_t o = ops.zeros(n * K);
  ops.rand_resp(o, n, K, seed);
  for (std::int64_t r = 0; r < n; ++r) {
    double u[4], t = 0;
    for (std::int64_t k = 0; k < K; ++k) {
      // The counter form gives each cell its own draw number, r·K + k + 1, so a value depends on
      // its position and not on the order of evaluation.
      const std::uint64_t z = deruzo::core::splitmix64_mix(seed + deruzo::core::kSplitMix64Gamma * (r * K + k + 1));
      // The top 53 bits scaled by 2^-53 give an exact float64 in [0, 1).
      u[k] = static_cast<double>(z >> 11) * 0x1p-53;
      t += u[k];
    }
    for (std::int64_t k = 0; k < K; ++k) EXPECT_NEAR(ops._fp(o)[r * K + k], u[k] / t, 1e-7 * (u[k] / t) + 1e-12);
  }
  const std::int64_t one = ops.zeros(3);
  // With one component each draw is divided by itself, so the result must be exactly 1.
  ops.rand_resp(one, 3, 1, seed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ops._fp(one)[i], 1.0f);
}

}  // namespace
