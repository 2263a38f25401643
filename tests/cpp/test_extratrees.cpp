/*
 * Holds the host extra-trees code to exact expected results, from the random draws up to whole
 * fitted forests. Column sampling and bootstrap rows are compared with plain versions written
 * here, so a change in a stream or key shows up as a different column or row. The configuration
 * and scale tests use hand-worked numbers, and refusals are compared by their text through
 * refusal_of. Several growth tests share the small data set built by grid and grown by grow;
 * growing reorders that grid's row ids, so a second tree starts from a fresh grid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/fmix32.hpp"
#include "core/fnv1a.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/checks/fixed_point.hpp"
#include "extratrees/estimator.hpp"
#include "extratrees/host_estimator.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/builder.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels_impl.hpp"
#include "extratrees/impl/randomforest/host_forest.hpp"
#include "test_support.hpp"

namespace {

namespace xt = deruzo::extratrees;
namespace dt = deruzo::extratrees::impl::decisiontree;
namespace bl = deruzo::extratrees::impl::decisiontree::batched_levelalgo;
namespace bk = bl::kernels::builder_kernels;
using test_support::refusal_of;

// --- per-node feature sampling -------------------------------------------------------------

std::vector<std::int32_t> sample(std::uint64_t seed, std::int32_t tree, std::vector<std::int32_t> nodes, std::int64_t n,
                                 std::int64_t k) {
  // Every node becomes one work item of the same tree, with depth 0 and an empty row range. The
  // result is flat, k columns per item, so item i owns [i * k, (i + 1) * k).
  std::vector<bk::NodeWorkItem> items;
  for (auto v : nodes) items.push_back({v, 0, {0, 0}});
  std::vector<std::int32_t> ids(items.size(), tree), cols(items.size() * k, 0);
  bk::sample_features_pertree_host(cols, items, ids, seed, n, k);
  return cols;
}

TEST(EtFeatureSampling, AllColumnsWhenKIsN) {
  const auto cols = sample(3, 1, {0, 5}, 6, 6);
  EXPECT_EQ(cols, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
}

TEST(EtFeatureSampling, ExpectedDrawCountPicksTheSampler) {
  // The counts agree with log(1 - k/n) / log(1 - 1/n) rounded up: for (10, 3) that is 0.357 /
  // 0.105 = 3.39, so 4. The last one is 10522 and not 10536 because 1 - 1e-5 is rounded to single
  // precision first.
  EXPECT_EQ(bk::expected_draw_count(10, 3), 4.0);
  EXPECT_EQ(bk::expected_draw_count(1000, 100), 106.0);
  EXPECT_EQ(bk::expected_draw_count(1000, 900), 2302.0);
  EXPECT_EQ(bk::expected_draw_count(100000, 10000), 10522.0);
}

TEST(EtFeatureSampling, DistinctColumnsOfEveryStrategy) {
  // (n, k): the one-per-lane excess sampler, the 72-per-lane one, and Algorithm L.
  const std::array<std::pair<std::int64_t, std::int64_t>, 5> shapes{
      {{10, 3}, {1000, 100}, {1000, 900}, {100000, 10000}, {40, 39}}};
  for (auto [n, k] : shapes) {
    for (std::int32_t node : {0, 1, 77}) {
      const auto cols = sample(99, 4, {node}, n, k);
      std::set<std::int32_t> seen(cols.begin(), cols.end());
      EXPECT_EQ(static_cast<std::int64_t>(seen.size()), k) << n << " " << k;
      EXPECT_GE(*seen.begin(), 0);
      EXPECT_LT(*seen.rbegin(), n);
    }
  }
}

// The excess sampler written plainly: a stream per lane, every round's draws sorted whole,
// and the k smallest (key, column) pairs of a surplus by a partial sort.
std::vector<std::int32_t> plain_excess(std::uint64_t seed, std::uint32_t tree, std::uint32_t node, std::int64_t n,
                                       std::int64_t k) {
  namespace eh = deruzo::ensemble::host;
  namespace core = deruzo::core;
  // For (1000, 900) h is 2302, past 128, so each lane supplies 72 draws and 2301 / 72 + 1 = 32
  // lanes are seeded. For (1000, 100) h is 106 and each draw has a lane of its own.
  const auto h = static_cast<std::int64_t>(bk::expected_draw_count(n, k));
  const std::int64_t per_lane = h <= 128 ? 1 : 72;
  std::vector<eh::HostPcg> gen;
  for (std::int64_t lane = 0; lane < (h - 1) / per_lane + 1; ++lane) {
    const std::uint32_t key = core::fnv1a32_word(core::fnv1a32_word(0x811C9DC5u, static_cast<std::uint32_t>(lane)), tree);
    gen.push_back(eh::host_pcg_stream(seed, core::fnv1a32_word(key, node)));
  }
  std::vector<std::int64_t> values(static_cast<std::size_t>(h));
  std::vector<std::uint8_t> flags(values.size(), 0);
  for (;;) {
    // Only positions without a flag draw again. After the sort a flag belongs to the sorted
    // position, so a redraw comes from lane p / per_lane of that position and not from the lane
    // that first drew the duplicate.
    for (std::int64_t p = 0; p < h; ++p)
      if (!flags[p]) values[p] = static_cast<std::int64_t>(eh::host_pcg_uniform_u64(gen[p / per_lane], 0, n));
    std::sort(values.begin(), values.end());
    std::vector<std::pair<std::uint32_t, std::int64_t>> keyed;
    const std::uint32_t node_key = core::fnv1a32_word(core::fnv1a32_word(0x5DCA4635u, tree), node);
    for (std::int64_t p = 0; p < h; ++p) {
      // The first of a run of equal values is kept and the others are marked for redrawing: sorted
      // 2, 2, 5 gives flags 1, 0, 1.
      flags[p] = p == 0 || values[p] != values[p - 1];
      if (flags[p])
        keyed.push_back({core::fmix32(core::fnv1a32_word(node_key, static_cast<std::uint32_t>(values[p]))), values[p]});
    }
    const auto u = static_cast<std::int64_t>(keyed.size());
    if (u < k) continue;
    std::vector<std::int32_t> out;
    // An exact hit returns the columns in ascending order, while a surplus returns them in key
    // order, so the order of the output depends on which case was met.
    if (u == k) {
      for (const auto& kv : keyed) out.push_back(static_cast<std::int32_t>(kv.second));
      return out;
    }
    // Pairs compare by key and then by column, so of two columns with equal keys the smaller one
    // comes first.
    std::partial_sort(keyed.begin(), keyed.begin() + k, keyed.end());
    for (std::int64_t j = 0; j < k; ++j) out.push_back(static_cast<std::int32_t>(keyed[j].second));
    return out;
  }
}

TEST(EtFeatureSampling, ExcessSamplerDrawsAsThePlainForm) {
  // Draw counts from 2 to 16 (sorted by a network) and past them, one lane a draw, and 72.
  const std::array<std::pair<std::int64_t, std::int64_t>, 8> shapes{
      {{32, 5}, {10, 3}, {4, 2}, {64, 8}, {100, 10}, {30, 12}, {1000, 100}, {1000, 900}}};
  for (auto [n, k] : shapes) {
    std::vector<std::int32_t> nodes(400);
    std::iota(nodes.begin(), nodes.end(), 0);
    const auto cols = ::sample(5, 3, nodes, n, k);  // qualified: std::sample is found by ADL
    for (std::int32_t v = 0; v < 400; v += v < 300 ? 1 : 37) {
      const auto want = plain_excess(5, 3, static_cast<std::uint32_t>(v), n, k);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), cols.begin() + v * k)) << n << " " << k << " node " << v;
    }
  }
}

TEST(EtFeatureSampling, PureFunctionOfSeedTreeAndNode) {
  for (auto [n, k] : std::array<std::pair<std::int64_t, std::int64_t>, 3>{{{10, 3}, {1000, 900}, {100000, 10000}}}) {
    // Node 9 sits between two copies of node 4: its columns must equal those of a batch holding it
    // alone, and the two copies must agree with each other, so a node's place in the batch has no
    // effect.
    const auto batch = sample(7, 2, {4, 9, 4}, n, k);
    const auto alone = sample(7, 2, {9}, n, k);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), batch.begin() + k));
    EXPECT_TRUE(std::equal(batch.begin(), batch.begin() + k, batch.begin() + 2 * k));
    EXPECT_NE(sample(7, 3, {9}, n, k), alone);
  }
}

TEST(EtFeatureSampling, Refusals) {
  EXPECT_EQ(refusal_of([] { sample(1, 0, {0}, 5, 0); }),
            "feature sampling needs 1 <= k <= n; got k=0 n=5. cuML's max_features clamp makes this unreachable "
            "there, so there is no upstream behaviour to mirror -- DEVIATION 159.");
  EXPECT_EQ(refusal_of([] { sample(1, 0, {0}, 5, 6); }).rfind("feature sampling needs 1 <= k <= n; got k=6 n=5.", 0), 0u);
  std::vector<bk::NodeWorkItem> items(3);
  std::vector<std::int32_t> ids(2), cols(6);
  EXPECT_EQ(refusal_of([&] { bk::sample_features_pertree_host(cols, items, ids, 0, 5, 2); }),
            "sample_features_pertree: 3 work items but 2 tree ids");
}

// --- bootstrap rows --------------------------------------------------------------------------

std::uint32_t fnv(std::uint32_t h, std::uint32_t w) {
  // FNV-1a over one word, lowest byte first: xor a byte in, then multiply by the 32-bit FNV prime,
  // wrapping modulo 2^32.
  for (int b = 0; b < 4; ++b) h = (h ^ ((w >> (8 * b)) & 0xFF)) * 0x01000193u;
  return h;
}

// Plain Philox-4x32-10 on uint32 words, written out from its definition.
std::array<std::uint32_t, 4> philox(std::array<std::uint32_t, 4> c, std::uint32_t k0, std::uint32_t k1) {
  // Each round multiplies words 0 and 2 into 64 bits, crosses the high halves over to the other
  // pair, and then bumps both key words. The right-hand side is built in full before c is
  // assigned, so each entry reads the old words.
  for (int r = 0; r < 10; ++r) {
    const std::uint64_t p0 = std::uint64_t{0xD2511F53u} * c[0], p1 = std::uint64_t{0xCD9E8D57u} * c[2];
    c = {std::uint32_t(p1 >> 32) ^ c[1] ^ k0, std::uint32_t(p1), std::uint32_t(p0 >> 32) ^ c[3] ^ k1,
         std::uint32_t(p0)};
    k0 += 0x9E3779B9u;
    k1 += 0xBB67AE85u;
  }
  return c;
}

TEST(EtBootstrap, LaneZeroOwnsPositionsZeroAnd110592) {
  const std::uint64_t seed = 5;  // below 2^32: only its four low bytes enter the key
  const std::int32_t tree = 3;
  const std::uint32_t n_rows = 1000003;
  const std::uint32_t key = fnv(fnv(0x811C9DC5u, 5u), 3u);
  std::array<std::uint32_t, 4> ctr{0, 0, 0, 0}, block{};
  int used = 4;
  // Hands out the four words of a block in turn. A block is computed from the counter before the
  // counter moves, so the first one uses all zeros; the increment carries into the next word only
  // when a word wraps to 0.
  auto next = [&] {
    if (used == 4) {
      block = philox(ctr, key, 0);
      for (auto& w : ctr)
        if (++w != 0) break;
      used = 0;
    }
    return block[used++];
  };
  // Maps a 32-bit word to [0, n_rows) by taking the high half of a 64-bit product. Products whose
  // low half is below t = 2^32 mod n_rows, here 954414, are drawn again, which removes the bias
  // towards some rows.
  auto draw = [&] {
    std::uint64_t m = std::uint64_t{next()} * n_rows;
    const std::uint32_t t = (0u - n_rows) % n_rows;
    while (std::uint32_t(m) < t) m = std::uint64_t{next()} * n_rows;
    return std::int32_t(m >> 32);
  };
  const std::int32_t first = draw(), second = draw();
  // 200000 rows are sampled so that position 110592 exists; it must hold the second value of the
  // stream whose first value stands at position 0.
  const auto rows = deruzo::ensemble::host::host_sampled_rows(seed, tree, true, n_rows, 200000, {});
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[110592], second);
}

// --- configuration ---------------------------------------------------------------------------

TEST(EtConfig, FeatureCountRules) {
  struct Case {
    std::int64_t rule;
    double fraction;
    std::int64_t n, k;
  };
  // The expected counts read as follows: -1 is the square root rounded down (15 gives 3), -2 the
  // base-2 logarithm rounded down but at least 1 (9 gives 3, 1 gives 1), -3 all columns, 0 the
  // fraction with a floor of 1 (0.05 of 10 gives 1), and a positive rule the count itself.
  for (const Case c : {Case{-1, 0, 15, 3}, Case{-1, 0, 16, 4}, Case{-2, 0, 1, 1}, Case{-2, 0, 8, 3},
                       Case{-2, 0, 9, 3}, Case{0, 0.05, 10, 1}, Case{0, 1.0, 10, 10}, Case{-3, 0, 7, 7},
                       Case{4, 0, 4, 4}}) {
    xt::estimator::ExtraTreesConfig cfg;
    cfg.max_features = c.rule;
    cfg.max_features_fraction = c.fraction;
    const auto plan = xt::estimator::resolve(cfg, 100, c.n);
    EXPECT_EQ(plan.max_features_count, c.k) << c.rule << " " << c.n;
    // The count travels on as a float fraction, and truncating n times that fraction must give k
    // back: a product of 2.9999998 for k = 3 would lose a column.
    EXPECT_EQ(static_cast<std::int64_t>(static_cast<float>(c.n) * plan.params.max_features), c.k);
  }
  xt::estimator::ExtraTreesConfig all;
  all.max_features = 0;
  all.max_features_fraction = 1.0;
  EXPECT_EQ(xt::estimator::resolve(all, 10, 10).params.max_features, 1.0f);
  xt::estimator::ExtraTreesConfig none;
  EXPECT_EQ(refusal_of([&] { xt::estimator::resolve(none, 10, 0); }), "n_features must be >= 1; got 0");
}

TEST(EtConfig, DepthCapAndRowCounts) {
  xt::estimator::ExtraTreesConfig cfg;
  // Without a max_depth the cap depends on the row count, 26 for 1000 rows and 17 for one row. An
  // explicit 0 is a real limit and does not count as a default.
  auto plan = xt::estimator::resolve(cfg, 1000, 4);
  EXPECT_EQ(plan.params.max_depth, 26);
  EXPECT_TRUE(plan.max_depth_defaulted);
  EXPECT_EQ(xt::estimator::resolve(cfg, 1, 4).params.max_depth, 17);
  cfg.max_depth = 0;
  plan = xt::estimator::resolve(cfg, 1000, 4);
  EXPECT_EQ(plan.params.max_depth, 0);
  EXPECT_FALSE(plan.max_depth_defaulted);
  cfg.bootstrap = true;
  EXPECT_EQ(xt::estimator::resolve(cfg, 500, 4).n_sampled_rows, 500);
  cfg.max_samples = 800;
  EXPECT_EQ(xt::estimator::resolve(cfg, 500, 4).n_sampled_rows, 800);
  using dt::TreeMetaDataNode;
  xt::impl::randomforest::Forest f;
  f.trees.push_back(TreeMetaDataNode{0, 25, 1, 1, {}, {}});
  xt::estimator::FitPlan p;
  p.params.max_depth = 26;
  EXPECT_FALSE(xt::estimator::depth_cap_bound(f, p));
  p.params.max_depth = 25;
  EXPECT_TRUE(xt::estimator::depth_cap_bound(f, p));
  EXPECT_FALSE(xt::estimator::depth_cap_bound(xt::impl::randomforest::Forest{}, p));
}

TEST(EtConfig, ExactHelpers) {
  using xt::checks::fixed_point::ceil_log2;
  EXPECT_EQ(ceil_log2(1), 0);
  EXPECT_EQ(ceil_log2(2), 1);
  EXPECT_EQ(ceil_log2(3), 2);
  EXPECT_EQ(ceil_log2(1024), 10);
  EXPECT_EQ(ceil_log2(1025), 11);
  EXPECT_EQ(refusal_of([] { ceil_log2(0); }), "ceil_log2 needs a positive value; got 0");
  EXPECT_EQ(refusal_of([] { ceil_log2(-5); }), "ceil_log2 needs a positive value; got -5");
  using xt::impl::randomforest::resolve_n_sampled_rows;
  EXPECT_EQ(resolve_n_sampled_rows(100, false, 100), 100);
  EXPECT_EQ(resolve_n_sampled_rows(100, false, 0), 100);
  EXPECT_EQ(resolve_n_sampled_rows(100, true, 0), 100);
  EXPECT_EQ(resolve_n_sampled_rows(100, true, 250), 250);
  EXPECT_EQ(refusal_of([] { resolve_n_sampled_rows(100, true, -1); }), "n_sampled_rows must be >= 0; got -1");
  EXPECT_EQ(refusal_of([] { resolve_n_sampled_rows(100, false, 50); }),
            "n_sampled_rows=50 without bootstrap: the identity permutation (randomforest.cuh:69) is n_rows wide. "
            "sklearn refuses max_samples without bootstrap=True for the same reason (_forest.py:411).");
}

TEST(EtConfig, ValidityCheckReportsTheFirstRule) {
  dt::DecisionTreeParams p;
  p.max_depth = -1;
  p.min_samples_leaf = 0;
  EXPECT_EQ(refusal_of([&] { dt::validity_check(p); }), "Invalid max depth -1");
  p = {};
  p.max_leaves = 0;
  EXPECT_EQ(refusal_of([&] { dt::validity_check(p); }), "Invalid max leaves 0");
  p = {};
  p.split_criterion = 3;
  EXPECT_EQ(refusal_of([&] { dt::validity_check(p); }), "MAE not supported.");
  p.split_criterion = 8;
  EXPECT_EQ(refusal_of([&] { dt::validity_check(p); }), "Unknown split criterion 8");
  p = {};
  p.max_features = 1.5f;
  EXPECT_EQ(refusal_of([&] { dt::validity_check(p); }), "max_features value 1.5 outside permitted (0, 1] range");
  p = {};
  p.max_batch_size = 0;
  EXPECT_EQ(refusal_of([&] { dt::validity_check(p); }), "Invalid max_batch_size 0. Should be >= 1.");
}

// --- regression scale ------------------------------------------------------------------------

TEST(EtScale, PowerOfTwoWithinTheAccumulator) {
  using xt::host_estimator::label_scale;
  EXPECT_EQ(label_scale(4.0, 2), 0x1p27);  // labels (1, -3): 4 * 2^27 <= 2^30 - 3 < 4 * 2^28
  EXPECT_EQ(label_scale(0.0, 5), 1.0);
  // 3e9 / 4 is 7.5e8 and fits under 2^30, about 1.07e9, while 3e9 / 2 does not, so large sums
  // scale down.
  EXPECT_EQ(label_scale(3e9, 2), 0x1p-2);
  // 2^23 rows leave 28 bits.
  EXPECT_EQ(label_scale(1.0, 1 << 23), 0x1p27);
  // The numbers fit a bound of 2^25 - (rows + 1), as 2^30 - 3 did for two rows: 2^25 - 2 rows
  // leave exactly 1, enough for scale 1, and one row more leaves 0 and is refused.
  EXPECT_EQ(label_scale(1.0, (1 << 25) - 2), 1.0);
  EXPECT_EQ(refusal_of([] { label_scale(1.0, (1 << 25) - 1); }),
            "row count 33554431 exceeds the accumulator range at 25 bits");
  EXPECT_EQ(refusal_of([] { label_scale(-1.0, 4); }),
            "sum_of_magnitudes is a sum of absolute values and cannot be negative; got -1.0");
}

TEST(EtScale, QuantisedTargetsAndLeaves) {
  const std::vector<float> x = {1.0f, 1.0f};
  const std::vector<float> y = {1.0f, -3.0f};
  xt::estimator::ExtraTreesConfig cfg = xt::estimator::regressor_start();
  cfg.n_estimators = 1;
  const auto r = xt::host_estimator::fit_extra_trees_regressor_host_exact(x, y, 2, 1, cfg, 0);
  ASSERT_EQ(r.forest.trees.size(), 1u);
  // Both rows have the same x, so no split exists and the single leaf holds the mean (1 - 3) / 2 =
  // -1, with no quantisation error left in it.
  EXPECT_EQ(r.forest.trees[0].leaf_values, std::vector<float>{-1.0f});
  const std::vector<float> shorter = {1.0f};
  EXPECT_EQ(refusal_of([&] { xt::host_estimator::fit_extra_trees_regressor_host_exact(x, shorter, 2, 1, cfg, 0); }),
            "quantize_labels_host: y is shorter than n_rows");
  // Too few targets are caught while quantising, too many only later by the forest driver, so the
  // two messages name different functions.
  const std::vector<float> longer = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(refusal_of([&] { xt::host_estimator::fit_extra_trees_regressor_host_exact(x, longer, 2, 1, cfg, 0); }),
            "fit_forest_exact: labels and labels_q must both be n_rows long");
}

TEST(EtEstimators, CriterionIsCheckedBeforeTheConfiguration) {
  const std::vector<float> x(4, 1.0f), y(4, 0.0f);
  auto cfg = xt::estimator::classifier_start();
  cfg.criterion = 2;
  cfg.ccp_alpha = 1.0;  // unimplemented, but the criterion is reported first
  EXPECT_EQ(refusal_of([&] { xt::host_estimator::fit_extra_trees_classifier_host_exact(x, y, 4, 1, 2, cfg, 0); }),
            "the classification criterion must be gini or entropy (DEVIATION 459); the regression criteria are "
            "refused by validity_check");
  for (std::int32_t c : {0, 1, 3, 7}) {
    cfg.criterion = c;
    EXPECT_EQ(refusal_of([&] { xt::host_estimator::fit_extra_trees_regressor_host_exact(x, y, 4, 1, cfg, 0); }),
              "the regression criterion must be squared_error, poisson, gamma or inverse_gaussian; the others are "
              "refused by validity_check");
  }
  cfg = xt::estimator::classifier_start();
  const std::vector<float> short_y(3, 0.0f);
  EXPECT_EQ(refusal_of([&] { xt::host_estimator::fit_extra_trees_classifier_host_exact(x, short_y, 4, 1, 2, cfg, 0); }),
            "labels must be n_rows long; got 3 for n_rows=4");
}

// --- growth ----------------------------------------------------------------------------------

struct Grid {
  // ds holds raw pointers into the vectors beside it. Moving a Grid keeps them valid because a
  // moved vector hands over its buffer; a copied Grid would still point at the original's arrays.
  std::vector<float> x;
  std::vector<std::int32_t> labels;
  std::vector<std::int32_t> rows;
  std::vector<float> raw;
  bl::Dataset ds;
};

Grid grid(std::int32_t n) {
  Grid g;
  // 37 has no factor in common with the sizes used, 64, 200 and 1000, so column 0 holds each of 0
  // to n - 1 once. Labels are 0 for its lower half, so one cut on column 0 separates the classes;
  // column 1 has only seven distinct values.
  for (std::int32_t i = 0; i < n; ++i) g.x.push_back(static_cast<float>((i * 37) % n));
  for (std::int32_t i = 0; i < n; ++i) g.x.push_back(static_cast<float>((i * 11) % 7));
  for (std::int32_t i = 0; i < n; ++i) g.labels.push_back((i * 37 % n) < n / 2 ? 0 : 1);
  g.rows.resize(n);
  std::iota(g.rows.begin(), g.rows.end(), 0);
  g.raw.assign(n, 0.0f);
  g.ds = bl::Dataset{g.x.data(), g.raw.data(), n, 2, n, 2, g.rows.data(), 2};
  return g;
}

dt::TreeMetaDataNode grow(Grid& g, dt::DecisionTreeParams p, std::int64_t n_acc = 2) {
  // Arguments 0 and 17 are the tree id and the seed, true selects classification, and 1.0f is the
  // inverse label scale.
  return bl::builder::train_tree_exact_host(g.ds, g.labels.data(), p, 0, 17, true, n_acc, 1.0f);
}

TEST(EtGrowth, BuilderRefusals) {
  Grid g = grid(64);
  dt::DecisionTreeParams p;
  p.max_depth = 8;
  p.max_leaf_nodes = 4;
  p.max_batch_size = 1;
  EXPECT_EQ(refusal_of([&] { grow(g, p); }),
            "max_leaf_nodes needs max_batch_size >= 2: a best-first cycle searches both children of the node it "
            "expands, and a batch of one cannot hold them (DEVIATION 469). Got max_batch_size 1");
  // max_batch_size is still 1 here, so the mismatch in outputs is reported ahead of the batch
  // size. The function named in the message follows max_leaf_nodes: 4 picks best-first growth, -1
  // level-wise growth.
  EXPECT_EQ(refusal_of([&] { grow(g, p, 3); }), "train_tree_exact_bestfirst: dataset.num_outputs is 2 but n_acc is 3");
  p.max_leaf_nodes = -1;
  EXPECT_EQ(refusal_of([&] { grow(g, p, 3); }), "train_tree_exact: dataset.num_outputs is 2 but n_acc is 3");
  EXPECT_GT(grow(g, p).leaf_count, 1);  // level-wise takes a batch of one
}

TEST(EtGrowth, LeafBudgets) {
  dt::DecisionTreeParams p;
  p.max_depth = 10;
  p.max_leaves = 4;
  Grid g = grid(64);
  auto t = grow(g, p);
  EXPECT_EQ(t.leaf_count, 4);
  EXPECT_EQ(t.nodes.size(), 7u);
  p.max_leaves = -1;
  p.max_leaf_nodes = 2;
  g = grid(64);
  t = grow(g, p);
  EXPECT_EQ(t.leaf_count, 2);
  EXPECT_EQ(t.depth, 1);
  p.max_leaf_nodes = -1;
  p.max_leaves = 1;
  g = grid(64);
  t = grow(g, p);
  EXPECT_EQ(t.leaf_count, 1);
  EXPECT_EQ(t.depth, 0);
  // With one leaf allowed the root stays whole and holds both class shares, 32 of 64 each.
  EXPECT_EQ(t.leaf_values, (std::vector<float>{0.5f, 0.5f}));
}

TEST(EtGrowth, SplitNodesAndLeafCounts) {
  dt::DecisionTreeParams p;
  p.max_depth = 12;
  for (std::int32_t mln : {-1, 9}) {
    p.max_leaf_nodes = mln;
    Grid g = grid(200);
    const auto t = grow(g, p);
    std::int32_t splits = 0;
    for (const auto& nd : t.nodes) {
      if (nd.left_child == -1) continue;
      ++splits;
      // Siblings are stored side by side, the right one at left_child + 1, and together they hold
      // every row of their parent.
      EXPECT_EQ(t.nodes[nd.left_child].row_count + t.nodes[nd.left_child + 1].row_count, nd.row_count);
    }
    EXPECT_EQ(t.leaf_count, splits + 1);
    if (mln > 0) {
      EXPECT_LE(t.leaf_count, mln);
    }
  }
}

TEST(EtGrowth, ColumnTasksFindTheSameSplit) {
  // Twelve columns, several of them copies, so that exact ties fall to the column hash.
  const std::int32_t n = 300, cols = 12;
  std::vector<float> x;
  for (std::int32_t c = 0; c < cols; ++c)
    for (std::int32_t i = 0; i < n; ++i) x.push_back(static_cast<float>(((i * (c % 4 + 3)) % 17) - 8));
  std::vector<std::int32_t> labels, rows(n);
  for (std::int32_t i = 0; i < n; ++i) labels.push_back((i * 7) % 3);
  std::iota(rows.begin(), rows.end(), 0);
  std::vector<float> raw(n, 0.0f);
  const bl::Dataset ds{x.data(), raw.data(), n, cols, n, cols, rows.data(), 3};
  std::vector<std::int32_t> list(cols);
  std::iota(list.begin(), list.end(), 0);
  const bk::NodeWorkItem item{5, 2, {0, n}};
  for (std::int32_t criterion : {0, 1}) {
    for (std::uint64_t seed : {1ull, 2ull, 3ull}) {
      const bl::Split one =
          bl::builder::_exact_node_split(ds, labels.data(), item, list, 3, true, criterion, 1, seed, 4, 1);
      // Tasks split the 12 columns evenly (2, 12) or unevenly (5), and 40 exceeds their number;
      // the winner must not depend on where the pieces are cut.
      for (std::int64_t tasks : {2, 5, 12, 40}) {
        const bl::Split s =
            bl::builder::_exact_node_split(ds, labels.data(), item, list, 3, true, criterion, 1, seed, 4, tasks);
        EXPECT_EQ(s.column, one.column);
        EXPECT_EQ(s.threshold, one.threshold);
        EXPECT_EQ(s.n_left, one.n_left);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(s.gain), std::bit_cast<std::uint32_t>(one.gain));
      }
    }
  }
}

TEST(EtGrowth, PartitionKeepsEachSide) {
  Grid g = grid(1000);
  const bk::NodeWorkItem item{0, 0, {100, 700}};
  bl::Split s{400.0f, 0, 1.0f, 0};
  // The row ids still are 0 to 999 here, so x[i] is the value of row i, and n_left counts the rows
  // of [100, 800) that go left before the partition needs it.
  for (std::int32_t i = 100; i < 800; ++i) s.n_left += g.x[i] <= 400.0f;
  bl::kernels::builder_kernels_impl::partition_samples(g.ds, s, item, 128);
  for (std::int32_t i = 100; i < 800; ++i) EXPECT_EQ(g.x[g.rows[i]] <= 400.0f, i < 100 + s.n_left) << i;
  // Sorting the range back to 100 to 799 proves that no row was lost, repeated or taken from
  // outside the range.
  std::vector<std::int32_t> sorted(g.rows.begin() + 100, g.rows.begin() + 800);
  std::sort(sorted.begin(), sorted.end());
  for (std::int32_t i = 0; i < 700; ++i) EXPECT_EQ(sorted[i], 100 + i);
}

TEST(EtDriver, Refusals) {
  const std::vector<float> x(8, 1.0f), y(4, 0.0f);
  const std::vector<std::int32_t> q(4, 0);
  dt::DecisionTreeParams p;
  using xt::impl::randomforest::host_forest::fit_forest_exact;
  // The first tree id 2147483638 plus 10 trees ends at 2^31, one past the largest 32-bit id.
  EXPECT_EQ(refusal_of([&] { fit_forest_exact(x, y, q, 4, 2, 2, p, 10, 0, true, 1.0f, false, 0, 2147483638); }),
            "invalid global tree range");
  EXPECT_EQ(refusal_of([&] { fit_forest_exact(x, y, q, 0, 2, 2, p, 1, 0, true, 1.0f, false, 0, 0); }),
            "Invalid n_rows 0");
  EXPECT_EQ(refusal_of([&] { fit_forest_exact(x, y, q, 4, 2, 0, p, 1, 0, true, 1.0f, false, 0, 0); }),
            "num_outputs must be >= 1; got 0");
  EXPECT_EQ(refusal_of([&] { fit_forest_exact(x, y, q, 4, 2, 1, p, 1, 0, true, 1.0f, false, 3, 0); }),
            "n_sampled_rows=3 without bootstrap: the identity permutation (randomforest.cuh:69) is n_rows wide. "
            "sklearn refuses max_samples without bootstrap=True for the same reason (_forest.py:411).");
  EXPECT_EQ(fit_forest_exact(x, y, q, 4, 2, 40, p, 2, 0, false, 1.0f, false, 0, 0).trees.size(), 2u);
}

}  // namespace
