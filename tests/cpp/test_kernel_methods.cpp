#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "core/isa.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "kernel_methods/host/km_host_oracle.hpp"
#include "kernel_methods/host/km_lanes.hpp"
#include "test_support.hpp"

namespace {

namespace km = deruzo::kernel_methods::host;
using test_support::bits;
using test_support::fl;

using test_support::for_each_vector_width;

// The random-feature rule of one element, written out: the projection (one fused chain
// over d for d <= 64, else the oracle's leaves and tree), then v = flush(P + offset) and
// NaN or flush(scale * cos|v|) by the scalar cosine.
float feature_rule(float p, float offset, float scale) {
  const float v = fl(fl(p) + fl(offset));
  if (!std::isfinite(v)) return std::bit_cast<float>(0x7FC00000u);
  return fl(deruzo::checks::numerics::_cephes_sincosf_core(std::fabs(v), scale, true));
}

std::vector<float> transform_rule(const std::vector<float>& W, const std::vector<float>& off, std::int64_t d,
                                  std::int64_t q, float scale, const std::vector<float>& x, std::int64_t m) {
  std::vector<float> P;
  if (d > 64) {
    P = deruzo::gemm::host::gemm_oracle_at_leaf(x, W, 0, m, q, d, deruzo::gemm::host::standard_leaf_length(d));
  } else {
    P.assign(static_cast<std::size_t>(m * q), 0.0f);
    for (std::int64_t r = 0; r < m; ++r)
      for (std::int64_t j = 0; j < q; ++j) {
        float acc = 0.0f;
        for (std::int64_t k = 0; k < d; ++k) acc = fl(std::fma(fl(x[r * d + k]), fl(W[k * q + j]), acc));
        P[r * q + j] = acc;
      }
  }
  for (std::int64_t t = 0; t < m * q; ++t) P[t] = feature_rule(P[t], off[t % q], scale);
  return P;
}

std::string refusal_of(void (*f)()) {
  try {
    f();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "accepted";
}

TEST(KernelMethods, NamesAndChecks) {
  EXPECT_EQ(km::kmh_kernel_name(9), "unknown");
  EXPECT_EQ(km::kmh_kernel_name(-1), "unknown");
  EXPECT_EQ(km::kmh_kernel_name(8), "additive_chi2");
  EXPECT_EQ(refusal_of([] {
              const std::vector<float> x{1.0f, std::numeric_limits<float>::infinity(), 2.0f, std::nanf("")};
              km::kmh_validate_matrix(x, 2, 2, "L");
            }),
            "L: infinity at flat index 1; refused by name (DEVIATION 1686)");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_matrix(std::vector<float>(5), 2, 2, "L"); }),
            "L holds 5 floats, 2 x 2 needs 4");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_kernel(1, -1, 1.0, 0.0, "kernel matrix"); }),
            "kernel matrix: polynomial degree must be between 0 and 32");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_kernel(2, 0, 1.0, std::nan(""), "kernel matrix"); }),
            "kernel matrix: coef0 is NaN");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_kernel(6, 0, 0.0, 0.0, "k"); }), "accepted");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_kernel(7, 0, -1.0, 0.0, "k"); }),
            "k: the chi2 kernel needs a POSITIVE gamma; got a value that is not greater than zero");
}

TEST(KernelMethods, EdgeValues) {
  const std::vector<float> zeros(3, 0.0f), ones{1.0f, 2.0f, 3.0f};
  // chi2 skips the positions where x + y = 0: two zero rows give 1 and -0
  EXPECT_EQ(km::kmh_kernel_matrix(7, 0, 1.0, 0.0, zeros, zeros, 1, 1, 3)[0], 1.0f);
  EXPECT_EQ(bits(km::kmh_kernel_matrix(8, 0, 0.0, 0.0, zeros, zeros, 1, 1, 3)[0]), bits(-0.0f));
  // a positive gamma that rounds to zero in float32 acts as zero
  EXPECT_EQ(km::kmh_kernel_matrix(2, 0, 1e-47, 0.0, ones, zeros, 1, 1, 3)[0], 1.0f);
  // polynomial of degree 0 is 1 everywhere
  EXPECT_EQ(km::kmh_kernel_matrix(1, 0, 1.0, 0.0, ones, ones, 1, 1, 3)[0], 1.0f);
  // a zero row under the cosine kernel gives a zero entry, not NaN
  EXPECT_EQ(km::kmh_kernel_matrix(6, 0, 0.0, 0.0, zeros, ones, 1, 1, 3)[0], 0.0f);
}

TEST(KernelMethods, RandomFeatureCosineLanesKeepTheScalarBits) {
  // One feature per argument: d = 1, x = 1, W the arguments, so v is the argument plus its
  // offset. Every octant over several turns, both sides of octant edges, angles whose
  // octant numbers pass 2^26, the largest finite values, zeros, subnormal arguments and
  // offsets, infinities and NaN; 16- and 8-lane groups and the scalar tail all take some.
  std::vector<float> args, offs;
  const float quarter = 0.78539816f;
  for (int k = -3; k < 70; ++k)
    for (const float e : {-1e-3f, 0.0f, 1e-3f, 0.39f}) args.push_back(k * quarter + e);
  for (const float big : {5.2e7f, 5.3e7f, 6.7e7f, 1e9f, 1.5e12f, 1e20f, 3e38f, -3.4028235e38f})
    args.push_back(big);
  for (const float sp : {0.0f, -0.0f, 1e-39f, -3e-41f, 1e-30f, std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), std::nanf("")})
    args.push_back(sp);
  const std::int64_t q = static_cast<std::int64_t>(args.size());
  for (std::int64_t j = 0; j < q; ++j) offs.push_back(j % 5 == 0 ? 2e-39f : j % 5 == 1 ? 0.5f : 0.0f);
  const std::vector<float> x = {1.0f, -1.0f, 3e-39f};
  for (const float scale : {0.5f, 0.044194173f}) {
    const std::vector<float> want = transform_rule(args, offs, 1, q, scale, x, 3);
    for_each_vector_width([&](const char* width) {
      test_support::for_each_worker_count([&](const std::string& workers) {
        const std::vector<float> got = km::kmh_rbf_sampler_transform(args, offs, 1, q, scale, x, 3);
        for (std::int64_t t = 0; t < 3 * q; ++t)
          ASSERT_EQ(bits(got[t]), bits(want[t])) << width << " workers " << workers << " argument " << args[t % q]
                                                 << " row " << t / q << ": got " << got[t] << " want " << want[t];
      });
    });
  }
}

TEST(KernelMethods, RandomFeatureProjectionIsItsChain) {
  // Narrow projections (one chain over d, d = 64 the last) and wide ones (the oracle's
  // leaves, from d = 65), rows past one task block, columns around the tiles' edges,
  // subnormal inputs and sums.
  std::mt19937 rng(11);
  for (const std::int64_t d : {1, 7, 64, 65, 130}) {
    for (const std::int64_t q : {1, 17, 45}) {
      const std::int64_t m = 131;
      std::vector<float> W = test_support::make_values(static_cast<std::size_t>(d * q), test_support::Flavour::Tiny, rng);
      std::vector<float> x = test_support::make_values(static_cast<std::size_t>(m * d), test_support::Flavour::Plain, rng);
      for (std::size_t t = 0; t < W.size(); ++t) W[t] = t % 3 ? W[t] * 0x1p60f : 3e-39f;
      for (std::size_t t = 0; t < x.size(); t += 11) x[t] = -2e-39f;
      const std::vector<float> off = test_support::random_values(q, 3, 0.0f, 6.2831855f);
      const std::vector<float> want = transform_rule(W, off, d, q, 0.25f, x, m);
      for_each_vector_width([&](const char* width) {
        test_support::for_each_worker_count([&](const std::string& workers) {
          const std::vector<float> got = km::kmh_rbf_sampler_transform(W, off, d, q, 0.25f, x, m);
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t t = 0; t < want.size(); ++t)
            ASSERT_EQ(bits(got[t]), bits(want[t])) << "d " << d << " q " << q << " " << width << " workers " << workers
                                                   << " at " << t;
        });
      });
    }
  }
}

TEST(KernelMethods, RbfKernelLanesKeepTheElementRule) {
  // K = portable_expf(flush(flush(flush(nA_i + nB_j) - flush(2 G_ij)) * -gamma)) with G the
  // oracle's product and the norms' fused chains: rows around the lanes' edges, subnormal
  // inputs, exponents past the underflow bound and into the range where the result is
  // below the smallest normal value, and a gamma that acts as zero.
  std::mt19937 rng(5);
  struct Shape {
    std::int64_t na, nb, d;
  };
  for (const Shape sh : {Shape{9, 53, 3}, Shape{9, 53, 64}, Shape{9, 53, 130}, Shape{130, 2100, 5}}) {
    const std::int64_t d = sh.d;
    for (const double gamma : {0.1, 30.0, 1e-50}) {
      const std::int64_t na = sh.na, nb = sh.nb;
      std::vector<float> A = test_support::make_values(static_cast<std::size_t>(na * d), test_support::Flavour::Plain, rng);
      std::vector<float> B = test_support::make_values(static_cast<std::size_t>(nb * d), test_support::Flavour::Plain, rng);
      for (std::size_t t = 0; t < B.size(); t += 7) B[t] = 4e-39f;
      std::copy_n(A.begin(), d, B.begin());  // a row equal to a row of A
      const std::vector<float> G =
          deruzo::gemm::host::gemm_oracle_at_leaf(A, B, 1, na, nb, d, deruzo::gemm::host::standard_leaf_length(d));
      const std::vector<float> nA = km::kmh_row_norms(A, na, d), nB = km::kmh_row_norms(B, nb, d);
      const float ng = -static_cast<float>(gamma);
      std::vector<float> want(static_cast<std::size_t>(na * nb));
      for (std::int64_t i = 0; i < na; ++i)
        for (std::int64_t j = 0; j < nb; ++j) {
          const float s = fl(fl(nA[i]) + fl(nB[j]));
          const float d2 = fl(s - fl(2.0f * fl(G[i * nb + j])));
          want[i * nb + j] = deruzo::checks::numerics::portable_expf(fl(d2 * ng));
        }
      for_each_vector_width([&](const char* width) {
        test_support::for_each_worker_count([&](const std::string& workers) {
          const std::vector<float> got = km::kmh_kernel_matrix(2, 0, gamma, 0.0, A, B, na, nb, d);
          for (std::size_t t = 0; t < want.size(); ++t)
            ASSERT_EQ(bits(got[t]), bits(want[t])) << "d " << d << " gamma " << gamma << " " << width << " workers "
                                                   << workers << " at " << t;
        });
      });
    }
  }
}

TEST(KernelMethods, RowFinishLanesAgainstTheScalarFunctions) {
  // The row finishes fed directly: with na = 0, g = 0 and ng = 1 the rbf finish is
  // portable_expf(flush(t)) of t = nb[j]; with offsets 0 the feature finish is the scalar
  // cosine of p[j]. Dense sweeps, the neighbours of the exponential's bounds (its result
  // falls below 2^-126 just above its lower bound), every octant edge, specials.
  std::vector<float> ts;
  for (float t = -95.0f; t < 95.0f; t += 0.3711f) ts.push_back(t);
  for (const float edge : {-87.33655f, -87.336544f, 88.72283f, 0.0f})
    for (float t = edge, k = 0; k < 6; ++k) {
      ts.push_back(t);
      ts.push_back(std::nextafter(edge, edge - 1.0f - k));
      t = std::nextafter(t, 1000.0f);
    }
  for (const float sp : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), std::nanf(""),
                         -0.0f, 1e-39f, -1e-40f})
    ts.push_back(sp);
  std::vector<float> ps;
  for (float p = -30.0f; p < 60.0f; p += 0.0137f) ps.push_back(p);
  for (int k = 0; k < 80; ++k)
    for (const float e : {-2e-6f, 0.0f, 2e-6f}) ps.push_back(k * 0.78539816f + e);
  for (const float sp : {3e38f, 6e7f, std::numeric_limits<float>::infinity(), std::nanf(""), -0.0f, 2e-39f})
    ps.push_back(sp);
  const std::vector<float> zeros(std::max(ts.size(), ps.size()), 0.0f);
  for_each_vector_width([&](const char* width) {
    std::vector<float> g(ts.size(), 0.0f);
    km::lanes::rbf_row(g.data(), ts.data(), 0.0f, 1.0f, static_cast<std::int64_t>(ts.size()));
    for (std::size_t j = 0; j < ts.size(); ++j)
      ASSERT_EQ(bits(g[j]), bits(deruzo::checks::numerics::portable_expf(fl(ts[j])))) << width << " t " << ts[j];
    std::vector<float> p = ps;
    km::lanes::feature_row(p.data(), zeros.data(), 0.75f, static_cast<std::int64_t>(ps.size()));
    for (std::size_t j = 0; j < ps.size(); ++j)
      ASSERT_EQ(bits(p[j]), bits(feature_rule(ps[j], 0.0f, 0.75f))) << width << " p " << ps[j];
  });
}

TEST(KernelMethods, RbfPredictIsTheProductOfItsKernelRows) {
  // Predictions by blocks of rows are the oracle's product of the kernel matrix (its entries
  // as above) with the dual coefficients: several blocks, one and three targets, tiny duals
  // whose products pass through subnormal values.
  std::mt19937 rng(9);
  const std::int64_t n = 3000, d = 6, q = 200;
  const std::vector<float> x = test_support::make_values(static_cast<std::size_t>(n * d), test_support::Flavour::Plain, rng);
  const std::vector<float> xq = test_support::make_values(static_cast<std::size_t>(q * d), test_support::Flavour::Plain, rng);
  for (const std::int64_t t : {1, 3}) {
    std::vector<float> dual = test_support::make_values(static_cast<std::size_t>(n * t), test_support::Flavour::Tiny, rng);
    for (std::size_t i = 0; i < dual.size(); i += 3) dual[i] *= 0x1p60f;
    const std::vector<float> K = km::kmh_kernel_matrix(2, 0, 0.5, 0.0, xq, x, q, n, d);
    const std::vector<float> want =
        deruzo::gemm::host::gemm_oracle_at_leaf(K, dual, 0, q, t, n, deruzo::gemm::host::standard_leaf_length(n));
    for_each_vector_width([&](const char* width) {
      test_support::for_each_worker_count([&](const std::string& workers) {
        const std::vector<float> got = km::kmh_kernel_ridge_predict(x, dual, n, d, t, 2, 0, 0.5, 0.0, xq, q);
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(bits(got[i]), bits(want[i])) << "t " << t << " " << width << " workers " << workers << " at " << i;
      });
    });
  }
}

}  // namespace
