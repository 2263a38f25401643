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
         bool starve)
      : F(features), T(n_trees), O(outputs) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> col(0, static_cast<std::int32_t>(std::min<std::int64_t>(F, 5)) - 1);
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
    std::mt19937 rng(c.seed + 100);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> rows(static_cast<std::size_t>(c.rows * c.features));
    for (float& v : rows) v = gauss(rng);
    if (c.nans) {
      for (std::size_t i = 3; i < rows.size(); i += 7) rows[i] = std::numeric_limits<float>::quiet_NaN();
    }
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

}  // namespace
