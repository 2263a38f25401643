// The clustering units behind the graph-style entries: the affinity noise, the Jacobi SVD,
// the scaled comparison of the ξ method and the slot operations that only these entries use.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "checks/numerics.hpp"
#include "core/splitmix64.hpp"
#include "test_support.hpp"
#include "x_cluster/affinity.hpp"
#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/meanshift.hpp"
#include "x_cluster/optics.hpp"
#include "x_cluster/embedding_labels.hpp"

using deruzo::x_cluster::host::host_ops::HostOps;
using test_support::bits;
using test_support::fl;
using test_support::refusal_of;

namespace {

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// The octant cosine written out step by step, scaled by r.
float spelled_cos(float theta, float r) {
  std::int64_t j = static_cast<std::int64_t>(std::floor(std::fabs(theta) * from_bits(0x3FA2F983u)));
  if (j & 1) ++j;
  const float y = static_cast<float>(j);
  std::int64_t o = j % 8;
  float sign = 1.0f;
  if (o >= 4) {
    sign = -1.0f;
    o -= 4;
  }
  if (o >= 2) sign = -sign;
  float t = std::fabs(theta);
  t = std::fma(y, -0.78515625f, t);
  t = std::fma(y, from_bits(0xB97DA000u), t);
  t = std::fma(y, from_bits(0xB3222169u), t);
  const float z = t * t;
  float p;
  if (o == 1 || o == 2) {
    p = std::fma(std::fma(std::fma(from_bits(0xB94CA1F9u), z, from_bits(0x3C08839Eu)), z, from_bits(0xBE2AAAA3u)),
                 t * z, t);
  } else {
    p = std::fma(std::fma(std::fma(from_bits(0x37CCF5CEu), z, from_bits(0xBAB6061Au)), z, from_bits(0x3D2AAAA5u)),
                 z * z, std::fma(z, -0.5f, 1.0f));
  }
  return r * (sign * p);
}

}  // namespace

TEST(XClusterAffinity, NoiseIsTheSpelledOutBoxMuller) {
  for (int i = 0; i < 200000; ++i) {
    const float theta = static_cast<float>(i) * (6.2831853f / 200000.0f);
    const float r = 0.25f + static_cast<float>(i % 97) * 0.05f;
    ASSERT_EQ(bits(deruzo::checks::numerics::_cephes_sincosf_core(theta, r, true)), bits(spelled_cos(theta, r)))
        << theta;
  }
  const std::uint64_t g = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull}) {
    double sum = 0, sq = 0;
    for (std::uint64_t k = 0; k < 20000; ++k) {
      const std::uint64_t v1 = deruzo::core::splitmix64_mix(seed + g * (2 * k + 1)) >> 11;
      const std::uint64_t v2 = deruzo::core::splitmix64_mix(seed + g * (2 * k + 2)) >> 11;
      float u1 = std::fma(-static_cast<float>(v1), 0x1p-53f, 1.0f);
      if (u1 <= 0.0f) u1 = 0x1p-126f;
      const float r = deruzo::checks::numerics::portable_sqrtf(
          fl(deruzo::checks::numerics::portable_logf(u1) * -2.0f));
      const float want = spelled_cos((static_cast<float>(v2) * 0x1p-53f) * from_bits(0x40C90FDBu), r);
      const float got = deruzo::x_cluster::affinity::ap_noise(seed, k);
      ASSERT_EQ(bits(got), bits(want)) << seed << " " << k;
      sum += got;
      sq += static_cast<double>(got) * got;
    }
    EXPECT_NEAR(sum / 20000, 0.0, 0.03);  // a standard normal draw
    EXPECT_NEAR(sq / 20000, 1.0, 0.05);
  }
}

TEST(XClusterSpectral, JacobiSvdOfDiagonalsAndCompletion) {
  namespace sa = deruzo::x_cluster::embedding_labels;
  std::vector<double> u, s, w;
  sa::jacobi_svd({2, 0, 0, 0}, 2, u, s, w);
  EXPECT_EQ(s, (std::vector<double>{2, 0}));
  EXPECT_EQ(u, (std::vector<double>{1, 0, 0, 1}));
  EXPECT_EQ(w, (std::vector<double>{1, 0, 0, 1}));
  sa::jacobi_svd({-3, 0, 0, 2}, 2, u, s, w);
  EXPECT_EQ(s, (std::vector<double>{3, 2}));
  EXPECT_EQ(u, (std::vector<double>{-1, 0, 0, 1}));
  // A general matrix: u · diag(s) · wᵀ gives it back, u and w orthogonal.
  const std::vector<double> a = {4, 1, -2, 0.5, 3, 1, -1, 2, 5};
  sa::jacobi_svd(a, 3, u, s, w);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double back = 0, uu = 0, ww = 0;
      for (int t = 0; t < 3; ++t) {
        back += u[i * 3 + t] * s[t] * w[j * 3 + t];
        uu += u[t * 3 + i] * u[t * 3 + j];
        ww += w[t * 3 + i] * w[t * 3 + j];
      }
      EXPECT_NEAR(back, a[i * 3 + j], 1e-12);
      EXPECT_NEAR(uu, i == j, 1e-12);
      EXPECT_NEAR(ww, i == j, 1e-12);
    }
  }
  // An all-zero matrix completes u from the unit vectors.
  sa::jacobi_svd({0, 0, 0, 0}, 2, u, s, w);
  EXPECT_EQ(u, (std::vector<double>{1, 0, 0, 1}));
  EXPECT_EQ(sa::_dot_cols({1, 2, 3, 4}, 2, 0, 1), 1.0 * 2 + 3.0 * 4);
  EXPECT_EQ(sa::_polar({1, 2, 3, 4}, {5, 6, 7, 8}, 2), (std::vector<double>{17, 23, 39, 53}));
}

TEST(XClusterOptics, ScaledComparisonOnTheExactProduct) {
  namespace op = deruzo::x_cluster::optics;
  const float c = 0.95f;
  // Find y whose product with c rounds up: x equal to the rounded product then fails.
  int found = 0;
  for (int i = 1; i < 1000 && found < 5; ++i) {
    const float y = 1.0f + static_cast<float>(i) * 0.001f;
    const float p = c * y;
    const float res = std::fma(c, y, -p);
    if (res < 0.0f) {
      EXPECT_FALSE(op::le_scaled(p, c, y)) << y;
      EXPECT_TRUE(op::le_scaled(std::nextafter(p, 0.0f), c, y)) << y;
      ++found;
    } else {
      EXPECT_TRUE(op::le_scaled(p, c, y)) << y;
    }
  }
  EXPECT_EQ(found, 5);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(op::le_scaled(inf, c, inf));
  EXPECT_TRUE(op::le_scaled(1e30f, 2.0f, 3e38f));  // the product overflows to +inf
  EXPECT_FALSE(op::le_scaled(inf, c, 5.0f));
  EXPECT_TRUE(op::le_scaled(0.0f, c, 0x1p-140f));  // a subnormal y counts as 0
  EXPECT_FALSE(op::le_scaled(0x1p-140f, c, 0x1p-140f));
}

TEST(XClusterSlots, DiagonalTreeLabelsAndMeanShiftRanks) {
  HostOps ops;
  const auto s = ops.put({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(refusal_of([&] { ops.get_diag(s, 3); }), "x_cluster host: get_diag of 3 from a slot of 8");
  EXPECT_EQ(ops.get_diag(s, 2), (std::vector<float>{1, 4}));
  EXPECT_TRUE(ops.get_diag(s, 0).empty());
  // Leaves 0..3; node 4 = (0, 1) labelled 2, node 5 = (4, 2) a root, leaf 3 a root labelled 1.
  const auto parent = ops.put_i({4, 4, 5, 3, 5, 5});
  const auto label = ops.put_i({0, 0, 0, 1, 2, 0});
  const auto out = ops.zeros_i(4);
  ops.tree_leaf_label(parent, label, 4, out);
  EXPECT_EQ(ops.get_i(out, 4), (std::vector<std::int32_t>{1, 1, -1, 0}));
  // Seeds: equal points merge (the later count wins), a count of 0 is dropped, equal counts
  // rank by the larger first differing coordinate.
  const auto seeds = ops.put({1, 5, 2, 0, 1, 5, 9, 9, 2, 1});
  const auto counts = ops.put_i({3, 4, 7, 0, 4});
  const auto iters = ops.put_i({2, 5, 1, 8, 0});
  const auto merged = ops.zeros(10);
  const auto [c, n_iter] = ops.ms_unique(seeds, counts, iters, 5, 2, merged);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(n_iter, 8);
  EXPECT_EQ(ops.get(merged, 6), (std::vector<float>{1, 5, 2, 1, 2, 0}));
  EXPECT_EQ(deruzo::x_cluster::meanshift::round_half_even(2.5f), 2.0f);
  EXPECT_EQ(deruzo::x_cluster::meanshift::round_half_even(-1.5f), -2.0f);
  EXPECT_EQ(deruzo::x_cluster::meanshift::round_half_even(0.49999997f), 0.0f);
}
