// t-SNE units that Python cannot reach: the adjacency path of the symmetrisation, the exact
// sum of the projection start, and the two vector forms of the repulsion.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/isa.hpp"
#include "test_support.hpp"
#include "x_ann/host/tsne_host.hpp"
#include "x_ann/tsne_core.hpp"
#include "x_ann/tsne_init.hpp"

namespace xa = deruzo::x_ann;
namespace core = deruzo::core;

TEST(XAnnTsne, SymmetrisationWithRepeatsKeepsTheLastValueOfEachDirection) {
  // Row 0 lists 1 twice (last value 0.3); row 1 lists 0 once; row 2 lists 0 twice and 1.
  const std::vector<std::int32_t> idx = {1, 1, 2, 0, 2, 0, 0, 0, 1};
  const std::vector<float> pc = {0.1f, 0.3f, 0.2f, 0.4f, 0.5f, 0.6f, 0.7f, 0.05f, 0.25f};
  // Per row, n = 3 and k = 3 with a 2 left over: row 1's list is (0, 2, 0), row 2's is (0, 0, 1).
  const xa::JointP p = xa::tsne_symmetrize(3, 3, idx, pc);
  ASSERT_EQ(p.offsets, (std::vector<std::int32_t>{0, 2, 4, 6}));
  ASSERT_EQ(p.cols, (std::vector<std::int32_t>{1, 2, 0, 2, 0, 1}));
  // Raw pair sums: (0,1) 0.3 + 0.6, (0,2) 0.2 + 0.05, (1,2) 0.5 + 0.25.
  const float s01 = 0.3f + 0.6f, s02 = 0.2f + 0.05f, s12 = 0.5f + 0.25f;
  const float total = ((s01 + s02) + (s01 + s12)) + (s02 + s12);
  const std::vector<float> raw = {s01, s02, s01, s12, s02, s12};
  float sum = 0.0f;
  for (const float v : p.vals) sum += v;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(p.vals[i], raw[i] / total, 1e-6f) << i;
  EXPECT_EQ(p.vals[0], p.vals[2]);
  EXPECT_EQ(p.vals[1], p.vals[4]);
}

TEST(XAnnTsne, EntryCountPastInt32IsRefused) {
  EXPECT_EQ(test_support::refusal_of([] { xa::check_joint_entries(std::int64_t{1} << 31); }),
            "TSNE: the joint probabilities would hold 2147483648 entries, past the int32 offsets; lower the "
            "perplexity");
  EXPECT_EQ(test_support::refusal_of([] { xa::check_joint_entries((std::int64_t{1} << 31) - 1); }), "");
}

TEST(XAnnTsne, ExactSumCases) {
  EXPECT_EQ(xa::fsum(std::vector<double>{1e-16, 1.0, 1e16}), 10000000000000002.0);
  EXPECT_EQ(xa::fsum(std::vector<double>(10, 0.1)), 1.0);
  const double empty = xa::fsum(std::vector<double>{});
  EXPECT_EQ(empty, 0.0);
  EXPECT_FALSE(std::signbit(empty));
}

TEST(XAnnTsne, RepulsionGivesTheSameBitsInBothVectorForms) {
  if (!core::wide_kernels_supported()) GTEST_SKIP() << "no AVX-512 on this host: only the AVX2 forms exist";
  for (const std::int64_t n : {2, 17, 200}) {
    std::vector<float> y = test_support::random_values(2 * n, 11, -3.0f, 3.0f);
    y[2] = y[0];  // two rows at the same point
    y[3] = y[1];
    std::vector<float> runs[2][2];
    for (const bool narrow : {true, false}) {
      const test_support::VectorWidth kernel_width(narrow);
      std::vector<float> zrow(static_cast<std::size_t>(n)), rep(static_cast<std::size_t>(2 * n));
      std::vector<float> xs(static_cast<std::size_t>((n + 15) / 16 * 16)), ys(xs.size());
      deruzo::x_ann::host::_repulse_host(y, n, zrow, rep, xs, ys);
      runs[narrow][0] = zrow;
      runs[narrow][1] = rep;
    }
    for (int t = 0; t < 2; ++t) {
      ASSERT_EQ(runs[0][t].size(), runs[1][t].size());
      for (std::size_t i = 0; i < runs[0][t].size(); ++i) {
        ASSERT_EQ(test_support::bits(runs[0][t][i]), test_support::bits(runs[1][t][i])) << n << " " << t << " " << i;
      }
    }
  }
}
