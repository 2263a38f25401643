#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "common/flush.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "hierarchy/checks/linkage_oracle.hpp"
#include "hierarchy/host/linkage_host.hpp"
#include "solver/host/cd_gram.hpp"
#include "solver/host/cd_oracle.hpp"
#include "test_support.hpp"

namespace gh = deruzo::gemm::host;
using i64 = std::int64_t;

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

std::vector<float> values(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(g);
  return v;
}

TEST(GemmOracleCell, EqualsTheLeafProductForEveryOpAndLeaf) {
  const i64 m = 3, n = 2;
  for (const i64 k : {0, 1, 5, 129, 300}) {
    const std::vector<float> A = values(static_cast<std::size_t>(m * std::max<i64>(k, 1)), 1);
    const std::vector<float> B = values(static_cast<std::size_t>(n * std::max<i64>(k, 1)), 2);
    for (const i64 op : {0, 1, 2}) {
      for (const i64 leaf : {0, 1, 3, 128, 1000}) {
        const std::vector<float> C = gh::gemm_oracle_at_leaf(A, B, op, m, n, k, leaf);
        for (i64 i = 0; i < m; ++i)
          for (i64 j = 0; j < n; ++j)
            ASSERT_EQ(bits(C[static_cast<std::size_t>(i * n + j)]), bits(gh::gemm_oracle_cell(A, B, op, i, j, m, n, k, leaf)))
                << "k=" << k << " op=" << op << " leaf=" << leaf;
      }
    }
  }
}

TEST(GemmOracleCell, FoldsLeavesAsABalancedTree) {
  // Five one-term leaves: ((p0 + p1) + (p2 + p3)) + p4, which differs from a left-to-right sum.
  const std::vector<float> A = {1e8f, 1.0f, -1e8f, 1.0f, 1.0f};
  const std::vector<float> B = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const float tree = ((1e8f + 1.0f) + (-1e8f + 1.0f)) + 1.0f;
  EXPECT_EQ(bits(gh::gemm_oracle_cell(A, B, 1, 0, 0, 1, 1, 5, 1)), bits(tree));
  const std::vector<float> sub = {1e-40f, 2.0f};
  EXPECT_EQ(bits(gh::gemm_oracle_cell(sub, std::vector<float>{1.0f, 1.0f}, 1, 0, 0, 1, 1, 2, 2)), bits(2.0f));
}

TEST(CdDot, EqualsTheOracleCellWithTheStandardLeaf) {
  for (const i64 k : {1, 7, 128, 129, 1037, 2048, 4100, 140001}) {
    std::vector<float> u = values(static_cast<std::size_t>(k), 3), v = values(static_cast<std::size_t>(k), 4);
    u[0] = 1e30f;  // a large first term makes every order of the sum visible in the bits
    const float want = gh::gemm_oracle_cell(u, v, 1, 0, 0, 1, 1, k, gh::standard_leaf_length(k));
    namespace sh = deruzo::solver::host;
    EXPECT_EQ(bits(sh::cd_dot(sh::cd_leaf_layout(u).data(), sh::cd_leaf_layout(v).data(), k)), bits(want)) << k;
  }
}

// The tiled Gram against one cd_dot per pair. Column counts leave partial tiles at both
// widths and (101) split a group's positions into spans, row counts a partial last leaf (and
// one leaf only, and the long-leaf regime), and
// some columns are scaled so that their products and leaf chains fall below the least
// normal and must be flushed in the chain.
TEST(CdGram, TilesEqualThePairDotBitForBit) {
  namespace sh = deruzo::solver::host;
  struct Case {
    i64 rows, cols;
  };
  const Case cases[] = {{5, 7},     {1037, 1},  {1037, 13},
                        {1037, 101}, {3 * 1024 + 5 * 128 + 77, 26}, {140001, 11}};
  for (const Case& c : cases) {
    const auto k = static_cast<std::size_t>(c.rows);
    std::vector<float> X(k * static_cast<std::size_t>(c.cols));
    for (i64 j = 0; j < c.cols; ++j) {
      std::vector<float> v = values(k, 10 + static_cast<unsigned>(j));
      // 1e-20: every product of two such columns is subnormal; 1.1e-19: products near the
      // least normal, whose running sums cross it.
      const float scale = j % 3 == 1 ? 1e-20f : j % 3 == 2 ? 1.1e-19f : 1.0f;
      for (float& x : v) x *= scale;
      if (j % 3 == 0) v[0] = 1e30f;
      v = sh::cd_leaf_layout(v);
      for (std::size_t i = 0; i < k; ++i) X[static_cast<std::size_t>(j) * k + i] = deruzo::flush(v[i]);
    }
    const auto col = [&](i64 j) { return X.data() + static_cast<std::size_t>(j) * k; };
    std::vector<float> want(static_cast<std::size_t>(c.cols * c.cols));
    for (i64 a = 0; a < c.cols; ++a)
      for (i64 b = 0; b < c.cols; ++b) want[static_cast<std::size_t>(a * c.cols + b)] = sh::cd_dot(col(a), col(b), c.rows);
    // Every product of column 1 with itself is subnormal, so its flushed chains give zero.
    if (c.cols > 1) {
      ASSERT_EQ(bits(want[static_cast<std::size_t>(c.cols + 1)]), 0u);
    }
    test_support::for_each_vector_width([&](const char* form) {
      test_support::for_each_worker_count([&](const std::string& workers) {
        std::vector<float> G(want.size(), -1.0f);
        sh::cd_gram(X.data(), c.rows, c.cols, G.data());
        for (std::size_t i = 0; i < G.size(); ++i)
          ASSERT_EQ(bits(G[i]), bits(want[i])) << c.rows << "x" << c.cols << " cell " << i << " " << form
                                               << " workers " << workers;
      });
    });
  }
}

// Chains that land exactly on the least normal, just under it, and on the midpoint that
// rounds up to it; chains whose last value is subnormal, in a whole group and among the
// leaves past the groups; and columns whose every product rounds to a signed zero. The
// tiles skip the flushes only where no chain value is subnormal, so every cell must equal
// the flushed pair dot, whichever pieces run unflushed.
TEST(CdGram, LeastNormalLedgesEqualThePairDot) {
  namespace sh = deruzo::solver::host;
  const float h = 0x1p-63f;
  struct Term {
    i64 pair, leaf, pos;
    float u, v;
  };
  // Columns 0 and 1. Leaf 0: 2^-125 - 2^-126 ends on 2^-126. Leaf 1: 2^-125 - (2^-126 + 2^-149)
  // is the largest subnormal, then + 2^-126 tells a kept subnormal from a flushed one. Leaf 2:
  // 2^-126 - 2^-150 rounds to 2^-126. Leaf 8 and the last but one end on the largest
  // subnormal at their last position (negative places count from the end). Columns 2 and 3:
  // the last leaf ends on it, which with a single leaf is the cell itself.
  const float ulp = 1.0f + 0x1p-23f;
  const Term terms[] = {{0, 0, 0, 2.0f * h, h},   {0, 0, 1, h, -h},
                        {0, 1, 0, 2.0f * h, h},   {0, 1, 1, h * ulp, -h},    {0, 1, 2, h, h},
                        {0, 2, 3, h, h},          {0, 2, 4, 0x1p-75f, -0x1p-75f},
                        {0, 8, -2, 2.0f * h, h},  {0, 8, -1, h * ulp, -h},
                        {0, -2, -2, 2.0f * h, h}, {0, -2, -1, h * ulp, -h},
                        {2, -1, -2, 2.0f * h, h}, {2, -1, -1, h * ulp, -h}};
  // Rows that fill no group (a single leaf, then eight) with enough columns for the padded
  // group, then rows with groups and leaves past them.
  const std::pair<i64, i64> shapes[] = {{128, 256}, {1000, 92}, {1037, 9}, {3 * 1024 + 5 * 128 + 77, 9}, {140001, 9}};
  for (const auto& [rows, cols] : shapes) {
    const auto k = static_cast<std::size_t>(rows);
    const i64 L = gh::standard_leaf_length(rows), nl = gh::leaf_count(rows, L);
    std::vector<std::vector<float>> natural(static_cast<std::size_t>(cols), std::vector<float>(k, 0.0f));
    for (const Term& t : terms) {
      const i64 leaf = t.leaf < 0 ? nl + t.leaf : t.leaf;
      const i64 at = leaf * L + (t.pos < 0 ? L + t.pos : t.pos);
      if (leaf < 0 || leaf >= nl || at >= rows) continue;
      natural[static_cast<std::size_t>(t.pair)][static_cast<std::size_t>(at)] = t.u;
      natural[static_cast<std::size_t>(t.pair + 1)][static_cast<std::size_t>(at)] = t.v;
    }
    for (i64 j = 4; j < cols; ++j) {
      std::vector<float>& v = natural[static_cast<std::size_t>(j)];
      v = values(k, 40 + static_cast<unsigned>(j));
      // 1e-30: every product rounds to a zero of its sign, with no subnormal on the way.
      if (j % 2 == 0)
        for (float& x : v) x *= 1e-30f;
    }
    std::vector<float> X(k * static_cast<std::size_t>(cols));
    for (i64 j = 0; j < cols; ++j) {
      const std::vector<float> v = sh::cd_leaf_layout(natural[static_cast<std::size_t>(j)]);
      std::copy(v.begin(), v.end(), X.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(j) * k));
    }
    const auto col = [&](i64 j) { return X.data() + static_cast<std::size_t>(j) * k; };
    std::vector<float> want(static_cast<std::size_t>(cols * cols));
    for (i64 a = 0; a < cols; ++a)
      for (i64 b = 0; b < cols; ++b) want[static_cast<std::size_t>(a * cols + b)] = sh::cd_dot(col(a), col(b), rows);
    // The ledge cell: 2^-126 from leaf 0, 2^-126 from leaf 1 (its subnormal flushed), 2^-126
    // from leaf 2, zero from the leaves ending subnormal.
    if (nl > 1) {
      ASSERT_EQ(want[1], 0x1p-126f * 3.0f) << rows;
    }
    ASSERT_EQ(bits(want[2 * cols + 3]), 0u) << rows;
    test_support::for_each_vector_width([&](const char* form) {
      test_support::for_each_worker_count([&](const std::string& workers) {
        std::vector<float> G(want.size(), -1.0f);
        sh::cd_gram(X.data(), rows, cols, G.data());
        for (std::size_t i = 0; i < G.size(); ++i)
          ASSERT_EQ(bits(G[i]), bits(want[i])) << rows << " cell " << i << " " << form << " workers " << workers;
      });
    });
  }
}

// The Gram of natural columns, laid out and centred span by span inside the tiles, against
// cd_gram of the same columns laid out and centred first, y the last column. Shapes: rows
// filling no group (the padded group alone), a partial last leaf, spans of a group with a
// partial run of eight, the long-leaf regime; columns with subnormal inputs (flushed
// before the centring), tiny scales whose chains cross the least normal, centred and not.
TEST(CdGram, NaturalColumnsEqualTheLaidOutGram) {
  namespace sh = deruzo::solver::host;
  const std::pair<i64, i64> shapes[] = {{1000, 92}, {1037, 13}, {3 * 1024 + 5 * 128 + 77, 26}, {12547, 101}, {140001, 11}};
  for (const auto& [rows, cols] : shapes) {
    ASSERT_TRUE(sh::cd_gram_tiled(rows, cols)) << rows;
    const auto k = static_cast<std::size_t>(rows);
    const auto nc = static_cast<std::size_t>(cols);
    std::vector<float> X(k * nc), means(nc);
    for (std::size_t j = 0; j < nc; ++j) {
      std::vector<float> v = values(k, 70 + static_cast<unsigned>(j));
      const float scale = j % 4 == 1 ? 1e-20f : j % 4 == 2 ? 1.1e-19f : 1.0f;
      for (std::size_t i = 0; i < k; ++i) X[j * k + i] = v[i] * scale;
      if (j % 4 == 3) X[j * k + 1] = 1e-40f, X[j * k + k - 1] = -1e-41f, X[j * k] = 1e30f;
      means[j] = j % 4 == 0 ? 0.0f : 0.25f * scale * static_cast<float>(j % 3);
    }
    // Column 5 holds only subnormals, at rows where column 0 holds 1e30: unflushed, their
    // products 1e-10 would show in cell (0, 5), which is zero.
    for (std::size_t i = 0; i < k; ++i) X[5 * k + i] = 0.0f;
    for (const std::size_t i : {std::size_t{1}, std::size_t{9}, k - 1}) X[5 * k + i] = 1e-40f, X[i] = 1e30f;
    means[5] = 0.0f;
    std::vector<float> y = sh::cd_leaf_layout(values(k, 7));
    for (float& v : y) v = deruzo::flush(v);
    for (const bool centred : {true, false}) {
      std::vector<float> laid((nc + 1) * k);
      for (std::size_t j = 0; j < nc; ++j) {
        std::vector<float> c(k);
        for (std::size_t i = 0; i < k; ++i) {
          const float x = deruzo::flush(X[j * k + i]);
          c[i] = centred ? deruzo::flush(x - means[j]) : x;
        }
        c = sh::cd_leaf_layout(c);
        std::copy(c.begin(), c.end(), laid.begin() + static_cast<std::ptrdiff_t>(j * k));
      }
      std::copy(y.begin(), y.end(), laid.begin() + static_cast<std::ptrdiff_t>(nc * k));
      std::vector<float> want((nc + 1) * (nc + 1));
      sh::cd_gram(laid.data(), rows, cols + 1, want.data());
      test_support::for_each_vector_width([&](const char* form) {
        test_support::for_each_worker_count([&](const std::string& workers) {
          std::vector<float> G(want.size(), -1.0f);
          sh::cd_gram_natural(X.data(), centred ? means.data() : nullptr, y.data(), rows, cols, G.data());
          for (std::size_t i = 0; i < G.size(); ++i)
            ASSERT_EQ(bits(G[i]), bits(want[i])) << rows << "x" << cols << " cell " << i << " " << form << " workers "
                                                 << workers << " centred " << centred;
        });
      });
    }
  }
}

// A tiled Gram-path fit of column-major X (no laid-out copy) against the same fit of the
// row-major X, which is laid out first: coefficients, intercept and sweeps bit for bit, in
// both vector widths and at every worker count.
TEST(CdFit, ColumnMajorTiledFitEqualsTheLaidOutOne) {
  namespace sh = deruzo::solver::host;
  const std::pair<i64, i64> shapes[] = {{1000, 92}, {4709, 50}, {12547, 37}};
  for (const auto& [rows, cols] : shapes) {
    const auto k = static_cast<std::size_t>(rows);
    const auto nc = static_cast<std::size_t>(cols);
    std::vector<float> col_major(k * nc), row_major(k * nc);
    for (std::size_t j = 0; j < nc; ++j) {
      const std::vector<float> v = values(k, 90 + static_cast<unsigned>(j));
      for (std::size_t i = 0; i < k; ++i) {
        const float x = j == 1 ? v[i] * 1e-19f : v[i] + (j == 2 ? 3.0f : 0.0f);
        col_major[j * k + i] = row_major[i * nc + j] = x;
      }
    }
    std::vector<float> y = values(k, 5);
    for (std::size_t i = 0; i < k; ++i) y[i] += col_major[i] - 2.0f * col_major[3 * k + i];
    for (const bool intercept : {true, false}) {
      test_support::for_each_vector_width([&](const char* form) {
        test_support::for_each_worker_count([&](const std::string& workers) {
          const sh::CdFit a = sh::cd_oracle_fit(col_major, false, y, rows, cols, intercept, 9, 1e-3f, 0.5f, -1.0f, true);
          const sh::CdFit b = sh::cd_oracle_fit(row_major, true, y, rows, cols, intercept, 9, 1e-3f, 0.5f, -1.0f, true);
          ASSERT_EQ(a.n_iter, b.n_iter);
          ASSERT_EQ(bits(a.intercept), bits(b.intercept)) << rows << " " << form << " workers " << workers;
          for (std::size_t j = 0; j < nc; ++j)
            ASSERT_EQ(bits(a.coef[j]), bits(b.coef[j])) << rows << " coef " << j << " " << form << " workers " << workers;
        });
      });
    }
  }
}

TEST(CdGram, GateFollowsShapeAndTrace) {
  namespace sh = deruzo::solver::host;
  unsetenv("DERUZO_IDENTITY_TRACE");
  struct Case {
    i64 rows, cols;
    bool gram;
  } cases[] = {{200, 20, true}, {79, 20, false}, {80, 20, true}, {896, 224, true}, {1919, 240, false},
               {1920, 240, true}, {100000, 255, true}, {100000, 256, false}, {200, 300, false}};
  for (const Case& c : cases) EXPECT_EQ(sh::cd_use_gram(c.rows, c.cols), c.gram) << c.rows << "x" << c.cols;
  setenv("DERUZO_IDENTITY_TRACE", "", 1);
  EXPECT_TRUE(sh::cd_use_gram(200, 20));
  setenv("DERUZO_IDENTITY_TRACE", "/dev/null", 1);
  EXPECT_FALSE(sh::cd_use_gram(200, 20));
  unsetenv("DERUZO_IDENTITY_TRACE");
}

TEST(Linkage, DendrogramAndCutOfGivenEdgeOrders) {
  namespace hh = deruzo::hierarchy::host;
  namespace hc = deruzo::hierarchy::checks;
  const std::vector<std::int32_t> ch = hh::host_dendrogram_fast(std::vector<std::int32_t>{0, 2, 0},
                                                                std::vector<std::int32_t>{1, 3, 2}, 4);
  EXPECT_EQ(ch, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(hc::host_extract_flattened_clusters(ch, 2, 4), (std::vector<std::int32_t>{1, 1, 0, 0}));
  EXPECT_EQ(hc::host_extract_flattened_clusters(ch, 4, 4), (std::vector<std::int32_t>{3, 2, 1, 0}));
  EXPECT_EQ(hc::host_extract_flattened_clusters(ch, 1, 4), (std::vector<std::int32_t>{0, 0, 0, 0}));
}

TEST(Linkage, PrimTiesFollowTheKeyOrder) {
  const std::vector<float> same_rows = {1.0f, 1.0f, 1.0f};
  const deruzo::hierarchy::host::PrimTree t = deruzo::hierarchy::host::host_prim_mst(same_rows, 3, 1, false);
  EXPECT_EQ(t.src, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(t.dst, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(bits(t.weight[0]), 0u);
  EXPECT_EQ(bits(t.weight[1]), 0u);
}

}  // namespace
