// Tree SHAP values: the 8-lane and 16-lane forms of the per-tree step give the same bits at
// every worker count, on forests whose paths repeat features, meet zero covers and NaN
// inputs, and on row counts that leave partial groups in the last chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "xtrees/shap_host.hpp"

namespace {

using deruzo::xtrees::shap_host::FlatForest;

// Complete trees of the given depth (left child at 2i + 1, right beside it) with split
// features drawn from a few columns, so paths repeat features; covers from background rows,
// with one subtree left without background (zero covers) when `starve` is set.
struct Forest {
  std::vector<std::int32_t> offsets{0}, colid, left;
  std::vector<float> quesval, leaves, ts;
  std::vector<std::int32_t> cover;
  std::int64_t F, T, O, N = 0;

  Forest(std::uint32_t seed, std::int64_t n_trees, std::int64_t depth, std::int64_t features, std::int64_t outputs,
         bool starve, std::int64_t columns = 5)
      : F(features), T(n_trees), O(outputs) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> col(0, static_cast<std::int32_t>(std::min(F, columns)) - 1);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (std::int64_t t = 0; t < T; ++t) {
      const std::int64_t nodes = (std::int64_t{2} << depth) - 1;
      for (std::int64_t i = 0; i < nodes; ++i) {
        const bool leaf = 2 * i + 1 >= nodes;
        colid.push_back(leaf ? 0 : col(rng));
        quesval.push_back(leaf ? 0.0f : gauss(rng) * 0.7f);
        left.push_back(leaf ? -1 : static_cast<std::int32_t>(2 * i + 1));
        for (std::int64_t o = 0; o < O; ++o) leaves.push_back(gauss(rng));
      }
      // A split no background row reaches: its subtree keeps zero covers.
      if (starve) quesval[static_cast<std::size_t>(N + 1)] = -1e30f;
      N += nodes;
      offsets.push_back(static_cast<std::int32_t>(N));
      ts.push_back(1.0f / static_cast<float>(T) + 0.01f * static_cast<float>(t));
    }
    std::vector<float> bg(static_cast<std::size_t>(300 * F));
    for (float& v : bg) v = gauss(rng);
    cover.assign(static_cast<std::size_t>(N), 0);
    std::vector<float> expected(static_cast<std::size_t>(O), 0.0f);
    std::int32_t meta[3] = {0, 0, 0};
    deruzo::xtrees::shap_host::shap_prepare(view(), ts.data(), bg.data(), cover.data(), expected.data(), meta, 300, F, T,
                                            O, N);
  }
  FlatForest view() const { return {offsets.data(), colid.data(), quesval.data(), left.data(), leaves.data()}; }
};

std::vector<float> values(const Forest& f, const std::vector<float>& rows, std::int64_t n_rows, std::int64_t width) {
  std::vector<float> out(static_cast<std::size_t>(n_rows * f.F * f.O), -7.0f);
  deruzo::xtrees::shap_host::tree_shap_values(f.view(), f.ts.data(), f.cover.data(), rows.data(), out.data(), n_rows,
                                              f.F, f.T, f.O, f.N, f.F, width);
  return out;
}

// count normal values, NaN at first, first + step, ... (none for first < 0).
std::vector<float> gauss_rows(std::uint32_t seed, std::int64_t count, std::int64_t first, std::int64_t step) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> rows(static_cast<std::size_t>(count));
  for (float& v : rows) v = gauss(rng);
  for (std::int64_t i = first; first >= 0 && i < count; i += step) {
    rows[static_cast<std::size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
  }
  return rows;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Case {
  std::uint32_t seed;
  std::int64_t trees, depth, features, outputs, rows, width;
  bool starve, nans;
};

TEST(XtreesShapForms, LaneFormsAndWorkerCountsGiveOneResult) {
  const Case cases[] = {
      {1, 3, 4, 6, 1, 37, 8, false, false},    // partial last group in both forms
      {2, 5, 6, 9, 2, 53, 16, true, false},    // zero covers, two outputs
      {3, 2, 7, 12, 1, 16, 16, true, true},    // NaN inputs go right; exactly one wide group
      {4, 40, 5, 8, 3, 301, 32, false, true},  // many items: several tasks per form
  };
  for (const Case& c : cases) {
    const Forest forest(c.seed, c.trees, c.depth, c.features, c.outputs, c.starve);
    const std::vector<float> rows = gauss_rows(c.seed + 100, c.rows * c.features, c.nans ? 3 : -1, 7);
    std::vector<float> first;
    bool nonzero = false;
    test_support::for_each_vector_width([&](const char* form) {
      test_support::for_each_worker_count([&](const std::string& workers) {
        const std::vector<float> got = values(forest, rows, c.rows, c.width);
        if (first.empty()) {
          first = got;
          for (float v : got) nonzero |= v != 0.0f && v != -7.0f;
        } else {
          EXPECT_TRUE(same_bits(first, got)) << "seed " << c.seed << ", " << form << ", workers " << workers;
        }
      });
    });
    EXPECT_TRUE(nonzero) << "seed " << c.seed << ": the fixture explains nothing";
  }
}

// The tables form (shares per pattern of one fractions) against the per-row form, at every
// vector width and worker count: paths of up to 8 distinct features, repeated features,
// zero covers, NaN inputs, several outputs and partial last groups.
TEST(XtreesShapForms, TablesFormGivesThePerRowBits) {
  namespace sh = deruzo::xtrees::shap_host;
  struct TableCase {
    std::uint32_t seed;
    std::int64_t trees, depth, features, outputs, rows, width, columns;
    bool starve, nans;
  };
  const TableCase cases[] = {
      {5, 6, 5, 6, 1, 300, 8, 5, false, false},
      {6, 9, 7, 12, 2, 517, 16, 12, true, true},
      {7, 4, 8, 10, 1, 3001, 16, 10, false, true},  // 2^8 patterns on some leaves
      {8, 30, 4, 3, 3, 1000, 32, 3, true, false},
  };
  for (const TableCase& c : cases) {
    const Forest forest(c.seed, c.trees, c.depth, c.features, c.outputs, c.starve, c.columns);
    const std::vector<float> rows = gauss_rows(c.seed + 100, c.rows * c.features, c.nans ? 5 : -1, 11);
    const std::size_t n_out = static_cast<std::size_t>(c.rows * c.features * c.outputs);
    sh::_HostForest host(forest.view(), c.features, c.trees, forest.N);
    std::vector<float> want(n_out, -7.0f);
    EXPECT_EQ(sh::_tree_shap_direct(host, forest.view(), forest.ts.data(), forest.cover.data(), rows.data(), want.data(),
                                    c.rows, c.features, c.trees, c.outputs, c.features, c.width),
              0);
    test_support::for_each_vector_width([&](const char* form) {
      test_support::for_each_worker_count([&](const std::string& workers) {
        std::vector<float> got(n_out, -7.0f);
        EXPECT_TRUE(sh::_tree_shap_tables(host, forest.view(), forest.ts.data(), forest.cover.data(), rows.data(),
                                          got.data(), c.rows, c.features, c.trees, c.outputs, c.features, c.width));
        EXPECT_TRUE(same_bits(want, got)) << "seed " << c.seed << ", " << form << ", workers " << workers;
      });
    });
  }
}

// Where the per-row form would end paths with a reason, or rows are too few for the
// patterns, the tables form declines and writes nothing.
TEST(XtreesShapForms, TablesFormDeclinesWithoutWriting) {
  namespace sh = deruzo::xtrees::shap_host;
  const Forest forest(9, 3, 8, 10, 1, false, 10);
  const std::vector<float> rows = gauss_rows(9, 400 * 10, -1, 1);
  sh::_HostForest host(forest.view(), 10, 3, forest.N);
  struct Decline {
    std::int64_t rows, sl, width;
  };
  // Too few rows; paths of 8 features in width 8 (reason 5); a slot count below the
  // tree's (reason 6).
  for (const Decline d : {Decline{255, 10, 16}, Decline{400, 10, 8}, Decline{400, 2, 16}}) {
    std::vector<float> out(static_cast<std::size_t>(d.rows * 10), -7.0f);
    EXPECT_FALSE(sh::_tree_shap_tables(host, forest.view(), forest.ts.data(), forest.cover.data(), rows.data(),
                                       out.data(), d.rows, 10, 3, 1, d.sl, d.width));
    EXPECT_TRUE(same_bits(out, std::vector<float>(out.size(), -7.0f))) << d.rows << " " << d.sl << " " << d.width;
  }
}

}  // namespace
