// The extra-trees level grower and the forest walk against their plain forms: whole trees
// (every node field, the leaf values and the final row order) from the grower equal the
// plain builder's, over data with ties, signed zeros, NaN, constant and duplicate columns,
// every criterion, both growth orders, block-edge shapes, both kernel forms and several task
// counts; the walk equals a plain per-row walk; the helpers equal their plain rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/fmix32.hpp"
#include "core/fnv1a.hpp"
#include "core/forest_host_predict.hpp"
#include "ensemble/forest_walk.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/checks/fixed_point.hpp"
#include "extratrees/grower/node_passes.hpp"
#include "extratrees/grower/node_queue.hpp"
#include "extratrees/grower/split_rules.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/builder.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels.hpp"
#include "test_support.hpp"

namespace {

namespace dt = deruzo::extratrees::impl::decisiontree;
namespace bl = dt::batched_levelalgo;
namespace bk = bl::kernels::builder_kernels;
namespace np = deruzo::extratrees::grower::node_passes;
namespace sr = deruzo::extratrees::grower::split_rules;
namespace lg = deruzo::extratrees::grower::level_grower;
namespace nq = deruzo::extratrees::grower::node_queue;
using test_support::bits;
using test_support::same;

// --- whole trees -------------------------------------------------------------------------------

enum class Data { Normal, Ints, Zeros, NanConst, Duplicates, Specials };

// One run of the parameterised test below. Fields from max_depth on have defaults, so a row of the
// table may stop after max_features; the values are positional, so a new field belongs at the end.
struct Case {
  const char* name;
  std::int32_t n, cols, classes;  // classes 0: regression
  std::int32_t criterion;
  Data data;
  float max_features;
  std::int32_t max_depth = 60, min_samples_leaf = 1, min_samples_split = 2, max_leaves = -1, max_leaf_nodes = -1,
               max_batch_size = 16384;
  float min_impurity_decrease = 0.0f;
  std::int32_t sampled = 0;   // rows drawn with repeats; 0: every row once, in order
  bool stray_labels = false;  // some class ids outside [0, classes)
};

// Criterion numbers 0 and 1 are the classifier's, 2 is squared error and 4 to 6 are the losses
// that get positive targets in make_fit. 65 columns is the first count that lg::takes_columns
// refuses, and 16 and 17 rows or columns sit on both sides of 16. A min_impurity_decrease of -1e30
// lets splits with negative gains through.
const Case kCases[] = {
    {"gini-32-columns", 3000, 32, 2, 0, Data::Normal, 5.0f / 32},
    {"entropy-3-classes-ints", 2000, 7, 3, 1, Data::Ints, 0.5f},
    {"gini-signed-zeros", 1500, 16, 2, 0, Data::Zeros, 0.25f},
    {"gini-nan-and-constant", 1200, 17, 4, 0, Data::NanConst, 3.0f / 17},
    {"gini-duplicate-columns", 800, 12, 2, 0, Data::Duplicates, 1.0f},
    {"gini-32-classes-specials", 2500, 33, 32, 0, Data::Specials, 0.2f},
    {"entropy-stray-labels", 900, 5, 3, 1, Data::Ints, 0.6f, 60, 1, 2, -1, -1, 16384, 0.0f, 0, true},
    {"mse-64-columns", 3000, 64, 0, 2, Data::Normal, 1.0f},
    {"mse-ints-repeated-rows", 1000, 5, 0, 2, Data::Ints, 1.0f, 60, 1, 2, -1, -1, 16384, 0.0f, 2000},
    {"mse-duplicate-columns", 700, 9, 0, 2, Data::Duplicates, 1.0f},
    {"poisson", 1500, 9, 0, 4, Data::Normal, 0.5f},
    {"gamma", 1500, 9, 0, 5, Data::Ints, 1.0f},
    {"inverse-gaussian-negative-gains", 1500, 9, 0, 6, Data::Normal, 0.7f, 60, 1, 2, -1, -1, 16384, -1e30f},
    {"mse-65-columns-plain-builder", 500, 65, 0, 2, Data::Normal, 0.3f},
    {"best-first-gini", 2000, 10, 3, 0, Data::Normal, 0.4f, 60, 3, 2, -1, 40},
    {"best-first-mse", 2000, 10, 0, 2, Data::Ints, 1.0f, 60, 1, 2, -1, 60, 5},
    {"level-leaf-budget-small-batches", 1500, 6, 2, 0, Data::Normal, 0.5f, 60, 1, 2, 25, -1, 3},
    {"depth-leaf-split-gain-limits", 2000, 8, 2, 0, Data::Ints, 1.0f, 4, 5, 11, -1, -1, 16384, 0.002f},
    {"large-nodes-classifier", 40000, 20, 2, 0, Data::Normal, 0.25f},
    {"large-nodes-regressor", 40000, 8, 0, 2, Data::Ints, 1.0f},
    {"one-row", 1, 1, 2, 0, Data::Normal, 1.0f},
    {"two-rows", 2, 1, 2, 0, Data::Normal, 1.0f},
    {"three-rows", 3, 3, 0, 2, Data::Normal, 1.0f},
    {"sixteen-rows", 16, 16, 2, 0, Data::Ints, 0.5f},
    {"seventeen-rows", 17, 48, 0, 2, Data::Zeros, 1.0f},
};

// Every random value comes from the shared generator, but some branches draw nothing and others
// draw more than once, so changing one branch shifts all later values of that data set.
float value_of(Data kind, std::mt19937& g, std::int32_t col) {
  switch (kind) {
    case Data::Ints:
      return static_cast<float>(static_cast<int>(g() % 7)) - 3.0f;
    case Data::Zeros: {
      const float v[4] = {0.0f, -0.0f, 1.0f, -1.0f};
      return v[g() % 4];
    }
    case Data::NanConst:
      // Constant columns, one all-NaN column and two with a few NaN among numbers.
      if (col % 3 == 1) return 1.5f;
      // The test above has already taken columns 1, 4, 7 and so on, so the NaN columns can only be
      // 2, 3 and 9. About one value in 200 of columns 3 and 9 is NaN.
      if (col == 2) return NAN;
      if ((col == 3 || col == 9) && g() % 200 == 0) return NAN;
      return std::uniform_real_distribution<float>(-2.0f, 2.0f)(g);
    case Data::Specials: {
      // Signed zeros, subnormals, repeats; NaN in one column only, so the others can split.
      const float v = test_support::special_value(g);
      return std::isnan(v) && col != 1 ? 0.25f : v;
    }
    default:
      return std::uniform_real_distribution<float>(-2.0f, 2.0f)(g);
  }
}

// Owns the arrays a Dataset points into, so it has to outlive every tree grown from it. rows is
// the starting order and is copied for each growth.
struct Fit {
  std::vector<float> x;  // column-major
  std::vector<std::int32_t> labels, rows;
  std::vector<float> raw;
};

Fit make_fit(const Case& c, std::uint32_t seed) {
  std::mt19937 g(seed);
  Fit f;
  f.x.resize(static_cast<std::size_t>(c.n) * c.cols);
  for (std::int32_t r = 0; r < c.n; ++r) {
    // Drawn for each row even when it is not used, which is part of the generator's sequence. For
    // duplicate columns this one value fills the row, so every column offers the same split and
    // ties are exact.
    const float first = value_of(c.data, g, 0);
    for (std::int32_t col = 0; col < c.cols; ++col)
      f.x[static_cast<std::size_t>(col) * c.n + r] = c.data == Data::Duplicates ? first : value_of(c.data, g, col);
  }
  for (std::int32_t r = 0; r < c.n; ++r) {
    // Targets lean on column 0, so that trees find real splits instead of pure noise; a NaN there
    // counts as 0.
    const float v = f.x[r];
    const float s = std::isnan(v) ? 0.0f : v;
    if (c.classes > 0) {
      // Three rows in four take a class from where s lies: above 0.3 gives 2, above -0.5 gives 1,
      // otherwise 0, wrapped by the class count, so with two classes 2 becomes 0 again. The others
      // draw a class at random.
      std::int32_t y = static_cast<std::int32_t>(g() % 4 == 0 ? g() % c.classes : (s > 0.3f) + (s > -0.5f)) % c.classes;
      // About one row in nine gets -1 or classes, the nearest ids on either side of the valid
      // range.
      if (c.stray_labels && g() % 9 == 0) y = g() % 2 ? -1 : c.classes;
      f.labels.push_back(y);
    } else {
      // Targets are integers, already on a quantised scale. base runs from 0 to 4999; criteria 4
      // to 6 take 1 to 5000, strictly positive, and squared error takes -1500 to 3499, with both
      // signs.
      const std::int32_t base = static_cast<std::int32_t>(g() % 2000) + (s > 0.0f ? 3000 : 0);
      f.labels.push_back(c.criterion >= 4 ? base + 1 : base - 1500);
    }
  }
  if (c.sampled > 0) {
    for (std::int32_t i = 0; i < c.sampled; ++i) f.rows.push_back(static_cast<std::int32_t>(g() % c.n));
  } else {
    f.rows.resize(static_cast<std::size_t>(c.n));
    std::iota(f.rows.begin(), f.rows.end(), 0);
  }
  f.raw.assign(static_cast<std::size_t>(c.n), 0.0f);
  return f;
}

dt::DecisionTreeParams params_of(const Case& c) {
  dt::DecisionTreeParams p;
  p.max_depth = c.max_depth;
  p.max_leaves = c.max_leaves;
  p.max_features = c.max_features;
  p.min_samples_leaf = c.min_samples_leaf;
  p.min_samples_split = c.min_samples_split;
  p.split_criterion = c.criterion;
  p.min_impurity_decrease = c.min_impurity_decrease;
  p.max_batch_size = c.max_batch_size;
  p.max_leaf_nodes = c.max_leaf_nodes;
  return p;
}

void expect_same_tree(const dt::TreeMetaDataNode& want, const dt::TreeMetaDataNode& got, const std::string& where) {
  EXPECT_EQ(got.tree_id, want.tree_id) << where;
  EXPECT_EQ(got.depth, want.depth) << where;
  EXPECT_EQ(got.leaf_count, want.leaf_count) << where;
  EXPECT_EQ(got.num_outputs, want.num_outputs) << where;
  // Sizes are asserted before the loops index both trees. An ASSERT in this helper leaves only the
  // helper, so the caller goes on with its next task count.
  ASSERT_EQ(got.nodes.size(), want.nodes.size()) << where;
  for (std::size_t i = 0; i < want.nodes.size(); ++i) {
    const auto &a = want.nodes[i], &b = got.nodes[i];
    // Threshold and gain are compared as bits, so a different sign of zero or a last-place
    // rounding difference counts as a failure.
    ASSERT_TRUE(a.column == b.column && bits(a.threshold) == bits(b.threshold) && bits(a.gain) == bits(b.gain) &&
                a.left_child == b.left_child && a.row_count == b.row_count)
        << where << " node " << i;
  }
  ASSERT_EQ(got.leaf_values.size(), want.leaf_values.size()) << where;
  for (std::size_t i = 0; i < want.leaf_values.size(); ++i)
    ASSERT_TRUE(same(got.leaf_values[i], want.leaf_values[i])) << where << " leaf value " << i;
}

class EtGrower : public ::testing::TestWithParam<Case> {};

TEST_P(EtGrower, SameTreeAndRowOrderAsThePlainBuilder) {
  // The reference builder runs once per tree id, and its tree and final row order are then the
  // yardstick for every kernel form and task count of the host grower.
  const Case& c = GetParam();
  const Fit f = make_fit(c, 1234u + static_cast<std::uint32_t>(c.n));
  const std::int32_t m = static_cast<std::int32_t>(f.rows.size());
  const std::int32_t n_acc = c.classes > 0 ? c.classes : 1;
  const dt::DecisionTreeParams p = params_of(c);
  // Undoes a label scale of 2^7: an integer target of 640 stands for 5.0.
  const float inv_scale = c.classes > 0 ? 1.0f : 0x1p-7f;
  // The tree id enters the random keys, so the same data gives a second, different set of draws.
  for (const std::int32_t tree_id : {0, 9}) {
    std::vector<std::int32_t> ref_rows = f.rows;
    const bl::Dataset ref_ds{f.x.data(), f.raw.data(), c.n, c.cols, m, c.cols, ref_rows.data(), n_acc};
    const auto want = bl::builder::train_tree_exact_reference(ref_ds, f.labels.data(), p, tree_id, 77, c.classes > 0,
                                                              n_acc, inv_scale);
    test_support::for_each_vector_width([&](const char* form) {
      for (const std::int64_t tasks : {1, 3, 8}) {
        // Growth permutes the row list in place, so every run starts from a fresh copy; reusing
        // one would start from the order the last run left.
        std::vector<std::int32_t> rows = f.rows;
        const bl::Dataset ds{f.x.data(), f.raw.data(), c.n, c.cols, m, c.cols, rows.data(), n_acc};
        const auto got = bl::builder::train_tree_exact_host(ds, f.labels.data(), p, tree_id, 77, c.classes > 0, n_acc,
                                                            inv_scale, tasks);
        const std::string where =
            std::string(c.name) + " tree " + std::to_string(tree_id) + " " + form + " tasks " + std::to_string(tasks);
        expect_same_tree(want, got, where);
        // The order inside each leaf must match too, which a comparison of the nodes alone would
        // not show.
        EXPECT_EQ(rows, ref_rows) << where << ": rows in another order";
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EtGrower, ::testing::ValuesIn(kCases), [](const auto& info) {
  // gtest accepts only letters, digits and underscores in parameter names, so the hyphens have to
  // go.
  std::string s = info.param.name;
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
});

// The data set's eight fields in their order, the two carried ones (raw labels, sampled
// column count) in their places although the growth never reads them.
template <class D>
constexpr bool dataset_in_order() {
  // Datasets in the tests are written as positional braces, and several neighbouring fields are
  // integers, so a swap of two fields would still compile with the wrong meaning. Comparing
  // offsets catches it: each field must lie strictly after the one before.
  const std::size_t at[] = {offsetof(D, data),           offsetof(D, labels),         offsetof(D, n_rows),
                            offsetof(D, n_cols),         offsetof(D, n_sampled_rows), offsetof(D, n_sampled_cols),
                            offsetof(D, row_ids),        offsetof(D, num_outputs)};
  for (std::size_t i = 1; i < std::size(at); ++i)
    if (at[i] <= at[i - 1]) return false;
  return true;
}
// Evaluated at compile time, so a reordered struct stops the build and not a test run.
static_assert(dataset_in_order<bl::Dataset>());

struct RootCase {
  const char* name;
  std::int32_t max_depth, min_samples_split, max_leaves, rows;
  bool grows;
};

// The growth state as a tree starts: one root leaf over [first_row, first_row + rows), a work
// item for it only when the root may split, and the frontier's one ordering mode, 0.
TEST(EtNodeQueue, StartsFromTheRootLeaf) {
  const RootCase cases[] = {
      {"may split", 3, 2, -1, 40, true},         {"depth 0", 0, 2, -1, 40, false},
      {"too few rows", 3, 41, -1, 40, false},    {"rows at the split bound", 3, 40, -1, 40, true},
      {"one leaf allowed", 3, 2, 1, 40, false},  {"two leaves allowed", 3, 2, 2, 40, true},
  };
  for (const RootCase& c : cases) {
    dt::DecisionTreeParams p;
    p.max_depth = c.max_depth;
    p.min_samples_split = c.min_samples_split;
    p.max_leaves = c.max_leaves;
    // The root has c.rows rows starting at position 5, in tree 7 with 3 outputs; the odd start
    // shows whether the range begins at first_row instead of 0.
    const nq::NodeQueue q(p, c.rows, 3, 7, 5);
    EXPECT_EQ(q.order_mode, 0) << c.name;
    EXPECT_EQ(q.root_rows, c.rows) << c.name;
    EXPECT_EQ(q.head, 0u) << c.name;
    EXPECT_TRUE(q.frontier.empty()) << c.name;
    const dt::TreeMetaDataNode tree = q.get_tree();
    EXPECT_EQ(tree.tree_id, 7) << c.name;
    EXPECT_EQ(tree.depth, 0) << c.name;
    EXPECT_EQ(tree.leaf_count, 1) << c.name;
    EXPECT_EQ(tree.num_outputs, 3) << c.name;
    EXPECT_TRUE(tree.leaf_values.empty()) << c.name;
    ASSERT_EQ(tree.nodes.size(), 1u) << c.name;
    EXPECT_EQ(tree.nodes[0].left_child, -1) << c.name;
    EXPECT_EQ(tree.nodes[0].row_count, c.rows) << c.name;
    ASSERT_EQ(q.node_ranges.size(), 1u) << c.name;
    EXPECT_EQ(q.node_ranges[0].begin, 5) << c.name;
    EXPECT_EQ(q.node_ranges[0].count, c.rows) << c.name;
    // Any one of three limits keeps the item away: 40 rows against a minimum of 41, depth 0, or a
    // budget of one leaf, since a split needs room for two. At exactly 40 rows, or with two
    // leaves, the root may split.
    ASSERT_EQ(q.work_items.size(), c.grows ? 1u : 0u) << c.name;
    if (c.grows) {
      EXPECT_EQ(q.work_items[0].node_id, 0) << c.name;
      EXPECT_EQ(q.work_items[0].depth, 0) << c.name;
      EXPECT_EQ(q.work_items[0].rows.begin, 5) << c.name;
      EXPECT_EQ(q.work_items[0].rows.count, c.rows) << c.name;
    }
  }
}

TEST(EtGrowerHelpers, SumsFitOnlyBelowTwoToThe31) {
  // once adds up to 2^30 + 2^29 + 7 in magnitude, below 2^31. twice reaches 2^31 after two labels,
  // although its signed total, 2^31 - 2^29, would fit again, so looking at the final total alone
  // would not be enough.
  const std::vector<std::int32_t> labels = {1 << 30, -(1 << 29), 7};
  const std::vector<std::int32_t> once = {0, 1, 2}, twice = {0, 0, 1};
  EXPECT_TRUE(lg::sums_fit(labels.data(), once.data(), 3));
  EXPECT_FALSE(lg::sums_fit(labels.data(), twice.data(), 3));
  // The masks of the count pass hold one bit per column in 64 bits, so 64 columns is the most this
  // path can take.
  EXPECT_TRUE(lg::takes_columns(64));
  EXPECT_FALSE(lg::takes_columns(65));
}

// --- column sampling ---------------------------------------------------------------------------

// The excess sampler over all 128 * S positions, every lane seeded, as first built.
std::vector<std::int32_t> plain_excess(std::uint32_t t, std::uint32_t v, std::uint64_t seed, std::int64_t n,
                                       std::int64_t k) {
  namespace eh = deruzo::ensemble::host;
  // Every run works on all 128 * per_lane positions, 9216 with 72 per lane, and only the first h
  // of them draw; for (1000, 900) h is 2302.
  const std::int64_t h = static_cast<std::int64_t>(bk::expected_draw_count(n, k));
  const int per_lane = h <= 128 ? 1 : 72;
  const int positions = 128 * per_lane;
  std::vector<std::int64_t> values(positions, 0);
  std::vector<std::uint8_t> flags(positions, 0);
  std::vector<eh::HostPcg> gen(128);
  for (int lane = 0; lane < 128; ++lane) {
    std::uint32_t q = deruzo::core::fnv1a32_word(0x811C9DC5u, static_cast<std::uint32_t>(lane));
    q = deruzo::core::fnv1a32_word(deruzo::core::fnv1a32_word(q, t), v);
    gen[lane] = eh::host_pcg_stream(seed, q);
  }
  for (;;) {
    for (int p = 0; p < positions; ++p) {
      // A kept value skips its draw, so the lane's generator does not advance for it; drawing and
      // discarding would shift every later value of that lane.
      if (flags[p]) continue;
      // Positions past h hold n, which is larger than any column, so the sort moves them to the
      // end and the flag test leaves them out of the count.
      values[p] = p < h ? static_cast<std::int64_t>(eh::host_pcg_uniform_u64(gen[p / per_lane], 0, n)) : n;
    }
    std::sort(values.begin(), values.end());
    std::int64_t u = 0;
    for (int p = 0; p < positions; ++p) {
      flags[p] = (p == 0 || values[p] != values[p - 1]) && values[p] < n;
      u += flags[p];
    }
    // Too few distinct values: the flagged ones stay and the rest are drawn again, so u never
    // shrinks from round to round.
    if (u < k) continue;
    std::vector<std::int64_t> distinct;
    for (int p = 0; p < positions; ++p)
      if (flags[p]) distinct.push_back(values[p]);
    std::vector<std::int32_t> out;
    // With no surplus the columns come out ascending; with one, the k smallest hashed keys choose
    // them and also set their order.
    if (u == k) {
      for (auto x : distinct) out.push_back(static_cast<std::int32_t>(x));
      return out;
    }
    std::vector<std::pair<std::uint32_t, std::int64_t>> keyed;
    for (auto x : distinct) {
      std::uint32_t hk = deruzo::core::fnv1a32_word(deruzo::core::fnv1a32_word(0x5DCA4635u, t), v);
      keyed.emplace_back(deruzo::core::fmix32(deruzo::core::fnv1a32_word(hk, static_cast<std::uint32_t>(x))), x);
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::int64_t j = 0; j < k; ++j) out.push_back(static_cast<std::int32_t>(keyed[j].second));
    return out;
  }
}

TEST(EtColumnSampler, EqualsThePlainExcessSampler) {
  // The draw counts fall on both sides of 128: (10, 3) needs 4 and (1000, 100) needs 106, one per
  // lane, while (1000, 900) needs 2302 and takes 72 per lane.
  const std::pair<std::int64_t, std::int64_t> shapes[] = {{10, 3},    {32, 5},     {33, 5},     {5, 4},  {40, 39},
                                                          {200, 150}, {1000, 100}, {1000, 900}, {64, 63}};
  for (auto [n, k] : shapes) {
    // Seeds and trees go past their low bytes, 2^40 + 5 and 2^20, so a key that drops the high
    // part of either would be seen.
    for (std::uint64_t seed : {0ull, 11ull, (1ull << 40) + 5}) {
      for (std::int32_t tree : {0, 3, 1 << 20}) {
        // One sampler serves all the nodes of a tree in turn, so nothing of an earlier node may
        // leak into the next one's draws.
        const bk::ColumnSampler sampler(seed, tree, n, k);
        for (std::int32_t node : {0, 1, 2, 77, 12345}) {
          std::vector<std::int32_t> got(static_cast<std::size_t>(k));
          sampler.sample(node, got.data());
          ASSERT_EQ(got, plain_excess(static_cast<std::uint32_t>(tree), static_cast<std::uint32_t>(node), seed, n, k))
              << "n " << n << " k " << k << " seed " << seed << " tree " << tree << " node " << node;
        }
      }
    }
  }
}

// --- exact comparisons -------------------------------------------------------------------------

TEST(EtSplitRules, BoundedComparisonAgreesWithTheExactOne) {
  std::mt19937_64 g(5);
  // Mixes small values, full-width values of either sign, positive values of widely varying
  // length, values next to the smallest int64 and plain zero, so that sign, overflow and zero
  // cases meet each other.
  auto any = [&] {
    switch (g() % 5) {
      case 0:
        return static_cast<std::int64_t>(g() % 1000) - 500;
      case 1:
        return static_cast<std::int64_t>(g() >> 1) * ((g() & 1) ? 1 : -1);
      case 2:
        return static_cast<std::int64_t>(g() >> (g() % 62 + 1));
      case 3:
        return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(g() % 3);
      default:
        return std::int64_t{0};
    }
  };
  std::int64_t fallbacks = 0;
  for (int i = 0; i < 400000; ++i) {
    std::int64_t nc = any(), nb = any();
    // Denominators run from 1 to 2^50 and are never zero or negative, so cross-multiplying keeps
    // the direction of the comparison.
    std::int64_t dc = static_cast<std::int64_t>(g() % (1ull << (g() % 50 + 1))) + 1;
    std::int64_t db = static_cast<std::int64_t>(g() % (1ull << (g() % 50 + 1))) + 1;
    if (i % 4 == 1) {
      // Equal fractions and neighbours one unit away: where a float bound cannot decide.
      const std::int64_t q = static_cast<std::int64_t>(g() % (1ull << 40)) + 1,
                         s = static_cast<std::int64_t>(g() % 4096) + 1;
      // nc / dc is exactly q, and nb / db is q or 1/s to either side. With q = 10 and s = 3, 40/4
      // meets 29/3, 30/3 or 31/3.
      nb = q * s + static_cast<std::int64_t>(g() % 3) - 1;
      db = s;
      nc = q * (s + 1);
      dc = s + 1;
      if (g() & 1) {
        nc = -nc;
        nb = -nb;
      }
    }
    const int exact = sr::compare_fractions(nc, dc, nb, db);
    ASSERT_EQ(sr::compare_fractions_bounded(nc, dc, nb, db), exact) << nc << "/" << dc << " vs " << nb << "/" << db;
    // The exact answer from 128-bit cross products, written out.
    const __int128 l = static_cast<__int128>(nc) * db, r = static_cast<__int128>(nb) * dc;
    // The result is 1, 0 or -1. The products need up to 63 + 50 bits, so 64-bit arithmetic would
    // overflow where __int128 does not.
    ASSERT_EQ(exact, (l > r) - (l < r));
    fallbacks += std::abs(static_cast<double>(nc) * static_cast<double>(db) -
                          static_cast<double>(nb) * static_cast<double>(dc)) <
                 1e-12 * std::abs(static_cast<double>(nb) * static_cast<double>(dc));
  }
  EXPECT_GT(fallbacks, 1000);  // the exact path was taken often
}

TEST(EtSplitRules, CeilLog2MatchesTheCheckedOne) {
  // Beyond 5000 only the neighbours of powers of two are tried, since the result changes only
  // between 2^e and 2^e + 1: 4096 gives 12 and 4097 gives 13.
  for (std::int64_t n = 1; n < 5000; ++n)
    ASSERT_EQ(sr::ceil_log2_of(n), deruzo::extratrees::checks::fixed_point::ceil_log2(n)) << n;
  for (int e = 12; e < 31; ++e)
    for (std::int64_t d : {-1, 0, 1}) {
      const std::int64_t n = (std::int64_t{1} << e) + d;
      ASSERT_EQ(sr::ceil_log2_of(n), deruzo::extratrees::checks::fixed_point::ceil_log2(n)) << n;
    }
}

// --- node passes -------------------------------------------------------------------------------

TEST(EtNodePasses, RangesAndCountsEqualThePlainScanInEveryPieceSplit) {
  std::mt19937 g(21);
  for (const std::int64_t cols : {3, 16, 17, 40, 64}) {
    // x is row-major here, row r starting at r * width. Columns from cols up to width are padding
    // and stay 0, and they are compared as well, since the passes run over the full width.
    const std::int64_t width = np::padded_width(cols), n = 300;
    std::vector<float> x(static_cast<std::size_t>(n * width), 0.0f);
    for (std::int64_t r = 0; r < n; ++r)
      for (std::int64_t c = 0; c < cols; ++c)
        x[r * width + c] = c % 5 == 4 && r % 7 ? 0.5f : test_support::special_value(g);
    std::vector<std::int32_t> ids(static_cast<std::size_t>(n)), lab(ids.size());
    // Row ids are drawn with repeats and out of order, so the passes have to go through ids rather
    // than read x straight down.
    for (auto& v : ids) v = static_cast<std::int32_t>(g() % n);
    for (auto& v : lab) v = static_cast<std::int32_t>(g() % 5) - 1;  // -1 and 3 are stray for 3 classes
    // Odd columns and the padding keep a NaN threshold, and v <= NaN is false for every v, so no
    // row goes left there.
    std::vector<float> thr(static_cast<std::size_t>(width), NAN);
    for (std::int64_t c = 0; c < cols; c += 2) thr[c] = std::uniform_real_distribution<float>(-2.0f, 2.0f)(g);
    // The plain rules: first number sets both ends, strictly smaller / larger replaces.
    std::vector<float> mn(width), mx(width);
    std::vector<bool> seen(width, false), nan(width, false);
    std::vector<std::int64_t> n_left(width, 0), sum(width, 0), cls(4 * width, 0);
    std::vector<std::uint64_t> mask(ids.size(), 0);
    for (std::int64_t p = 0; p < n; ++p) {
      for (std::int64_t c = 0; c < width; ++c) {
        const float v = x[ids[p] * width + c];
        // Because a zero of the other sign is neither smaller nor larger, the first zero met stays
        // as the end of the range. The result therefore depends on the order of the rows, which
        // the passes must respect down to the sign bit.
        if (std::isnan(v))
          nan[c] = true;
        else if (!seen[c])
          mn[c] = mx[c] = v, seen[c] = true;
        else
          mn[c] = v < mn[c] ? v : mn[c], mx[c] = v > mx[c] ? v : mx[c];
        // Labels go by position p, not by row id, so lab must already be in the order of ids.
        if (v <= thr[c]) {
          ++n_left[c];
          sum[c] += lab[p];
          // Stray labels share the extra last row of counts, so label -1 and label 3 both land in
          // row 3.
          cls[(lab[p] >= 0 && lab[p] < 3 ? lab[p] : 3) * width + c] += 1;
          mask[p] |= std::uint64_t{1} << c;
        }
      }
    }
    test_support::for_each_vector_width([&](const char* form) {
      // Cuts at 0 and n leave one piece empty, so folding in or starting from a freshly reset
      // Ranges must change nothing; 1 and n - 1 leave a piece of a single row.
      for (const std::int64_t cut : {std::int64_t{0}, std::int64_t{1}, std::int64_t{17}, n / 2, n - 1, n}) {
        np::Ranges a, b;
        a.reset();
        b.reset();
        np::range_pass(x.data(), width, ids.data(), 0, cut, n, a);
        np::range_pass(x.data(), width, ids.data(), cut, n, n, b);
        // a holds the earlier rows and has to stay the left side: swapping the two could keep the
        // wrong sign of a zero.
        a.fold(b, width);
        for (std::int64_t c = 0; c < width; ++c) {
          ASSERT_EQ(a.seen(c), seen[c]) << form << " column " << c;
          ASSERT_EQ(a.has_nan(c), nan[c]) << form << " column " << c;
          if (seen[c]) {
            ASSERT_EQ(bits(a.mn[c]), bits(mn[c])) << form << " cut " << cut << " column " << c;
            ASSERT_EQ(bits(a.mx[c]), bits(mx[c])) << form << " cut " << cut << " column " << c;
          }
        }
        for (const std::int64_t classes : {0, 3}) {
          // With classes == 0 acc is one row of label sums, otherwise one row per class and one
          // for strays. Both calls write to the same arrays, so count_pass must add to them and
          // not clear them first.
          std::vector<std::int32_t> nl(width, 0), acc((classes + 1) * width, 0);
          std::vector<std::uint64_t> got_mask(ids.size(), 0);
          np::count_pass(x.data(), width, ids.data(), lab.data(), 0, cut, n, thr.data(), classes, nl.data(), acc.data(),
                         got_mask.data());
          np::count_pass(x.data(), width, ids.data(), lab.data(), cut, n, n, thr.data(), classes, nl.data(), acc.data(),
                         got_mask.data());
          EXPECT_EQ(got_mask, mask) << form;
          for (std::int64_t c = 0; c < width; ++c) {
            ASSERT_EQ(nl[c], n_left[c]) << form << " column " << c;
            if (classes == 0) {
              ASSERT_EQ(acc[c], sum[c]) << form << " column " << c;
            } else {
              for (std::int64_t k = 0; k <= classes; ++k) ASSERT_EQ(acc[k * width + c], cls[k * width + c]);
            }
          }
        }
      }
    });
  }
}

TEST(EtNodePasses, ThresholdDrawsEqualTheScalarDraw) {
  std::mt19937 g(8);
  for (int round = 0; round < 300; ++round) {
    const std::int64_t width = 16 * (1 + round % 4);
    np::Ranges r;
    r.reset();
    std::vector<std::uint32_t> prefix(static_cast<std::size_t>(width));
    for (std::int64_t c = 0; c < width; ++c) {
      // The column part of the key is hashed once; the node is mixed in afterwards, by the scalar
      // draw below and inside draw_thresholds alike.
      prefix[c] = sr::threshold_key_prefix(static_cast<std::int32_t>(c), round);
      float a = test_support::special_value(g), b = g() % 4 == 0 ? a : test_support::special_value(g);
      if (g() % 7 == 0) b = std::nextafter(a, 10.0f);  // ranges one ulp wide: the draw lands on max
      // Both ends are subnormal, so a kernel that flushes subnormals to zero would get a different
      // range. The order around the comma matters: a and b first take the small value, then b
      // alone takes the larger.
      if (g() % 9 == 0) a = b = std::bit_cast<float>(0x00000010u), b = std::bit_cast<float>(0x00400000u);
      if (std::isnan(a) || std::isnan(b)) {
        // A NaN column gets a flag and the ordinary range 0 to 1, so only the flag can keep it
        // from being drawn.
        r.nan |= std::uint64_t{1} << c;
        a = 0.0f, b = 1.0f;
      }
      r.mn[c] = std::min(a, b);
      r.mx[c] = std::max(a, b);
      // An empty range has its min above its max, here +inf and -inf, so there is no interval to
      // draw from.
      if (g() % 11 == 0) r.mn[c] = std::numeric_limits<float>::infinity(), r.mx[c] = -r.mn[c];  // nothing seen
    }
    // Every third round lists all the columns, the others a random half or so; a column left out
    // must come back as NaN.
    const std::uint64_t listed = (static_cast<std::uint64_t>(g()) << 32 | g()) | (round % 3 == 0 ? ~0ull : 0ull);
    const auto node = static_cast<std::uint32_t>(g() % 100000);
    const std::uint64_t seed = round % 2 ? 11 : (1ull << 40) + static_cast<std::uint64_t>(round);
    std::vector<float> want(static_cast<std::size_t>(width));
    for (std::int64_t c = 0; c < width; ++c) {
      // A column gets a draw only when it is listed and its range can be split. NaN for the rest
      // matches the count pass, where a NaN threshold sends no row left.
      const bool use = (listed >> c & 1) && sr::range_splittable(r.has_nan(c), r.mn[c], r.mx[c]);
      want[c] = use ? sr::draw_threshold(seed, deruzo::core::fnv1a32_word(prefix[c], node), r.mn[c], r.mx[c]) : NAN;
    }
    test_support::for_each_vector_width([&](const char* form) {
      std::vector<float> got(static_cast<std::size_t>(width));
      np::draw_thresholds(r, width, prefix.data(), node, seed, listed, got.data());
      for (std::int64_t c = 0; c < width; ++c)
        ASSERT_TRUE(same(got[c], want[c])) << form << " round " << round << " column " << c;
    });
  }
}

// --- forest walk -------------------------------------------------------------------------------

struct Forest {
  // Flat layout of all trees: tree t owns nodes offsets[t] to offsets[t + 1] - 1. left counts from
  // the start of the tree, the right child is left + 1, and -1 marks a leaf. leaves has k_out
  // values for each node, inner ones included.
  std::vector<std::int32_t> offsets{0}, feature, left;
  std::vector<float> threshold, leaves;
};

// Trees grown by splitting random leaves, children appended at the end: valid, and in an
// order that is not breadth-first. A tree of one node is a single leaf. With fifo_splits,
// the first fifo_splits splits of every tree but each third take the oldest open leaf
// instead, so that those trees stand breadth first (all of them, where fifo_splits covers
// every split), or only up to a point.
Forest random_forest(std::int64_t trees, std::int64_t n_cols, std::int64_t k_out, std::int64_t max_inner,
                     std::uint32_t seed, const std::vector<float>& cuts, std::int64_t fifo_splits = 0) {
  std::mt19937 g(seed);
  Forest f;
  for (std::int64_t t = 0; t < trees; ++t) {
    std::vector<std::int32_t> col{0}, left{-1};
    std::vector<float> thr{0.0f};
    std::vector<std::int32_t> open{0};
    // Trees 3, 8 and so on get no split; the others get between half of max_inner and max_inner.
    // Each split adds two nodes, so s splits make 2 * s + 1.
    const std::int64_t inner = t % 5 == 3 ? 0 : max_inner / 2 + static_cast<std::int64_t>(g() % (max_inner / 2 + 1));
    const std::int64_t fifo = t % 3 == 2 ? 0 : fifo_splits;
    for (std::int64_t s = 0; s < inner && !open.empty(); ++s) {
      // open keeps its leaves in the order they were made, because erase closes the gap and
      // children join at the back; index 0 is therefore the oldest, and taking it each time gives
      // breadth-first order.
      const std::size_t pick = s < fifo ? 0 : g() % open.size();
      const std::int32_t v = open[pick];
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
      col[v] = static_cast<std::int32_t>(g() % n_cols);
      thr[v] = cuts[g() % cuts.size()];
      left[v] = static_cast<std::int32_t>(col.size());
      for (int side = 0; side < 2; ++side) {
        open.push_back(static_cast<std::int32_t>(col.size()));
        col.push_back(0);
        left.push_back(-1);
        thr.push_back(0.0f);
      }
    }
    // Inner nodes get zeros as leaf values to keep the k_out stride, and only leaves draw from the
    // generator.
    for (std::size_t i = 0; i < col.size(); ++i) {
      f.feature.push_back(col[i]);
      f.left.push_back(left[i]);
      f.threshold.push_back(thr[i]);
      for (std::int64_t k = 0; k < k_out; ++k)
        f.leaves.push_back(left[i] == -1 ? test_support::special_value(g) : 0.0f);
    }
    f.offsets.push_back(static_cast<std::int32_t>(f.feature.size()));
  }
  return f;
}

std::vector<float> plain_walk(const Forest& f, const std::vector<float>& rows, std::int64_t n_rows, std::int64_t n_cols,
                              std::int64_t k_out, bool flush_input) {
  const std::int64_t trees = static_cast<std::int64_t>(f.offsets.size()) - 1;
  std::vector<float> out(static_cast<std::size_t>(n_rows * k_out));
  for (std::int64_t r = 0; r < n_rows; ++r) {
    std::vector<float> acc(static_cast<std::size_t>(k_out), 0.0f);
    for (std::int64_t t = 0; t < trees; ++t) {
      std::int64_t v = 0;
      const std::int64_t base = f.offsets[t];
      // Indices inside a tree are relative, so base is added on each read; the loop ends at a
      // leaf, also at once when the root is one.
      while (f.left[base + v] != -1) {
        float x = rows[r * n_cols + f.feature[base + v]];
        if (flush_input) x = test_support::fl(x);
        // With threshold >= x a NaN, for which the comparison is false, goes right, and a value
        // equal to the threshold goes left.
        v = f.threshold[base + v] >= x ? f.left[base + v] : f.left[base + v] + 1;
      }
      // Float addition depends on order, so the sums are taken strictly tree by tree, and the
      // division comes once at the end. A walk that groups trees or rows must keep this order to
      // match.
      for (std::int64_t k = 0; k < k_out; ++k) acc[k] = acc[k] + f.leaves[(base + v) * k_out + k];
    }
    for (std::int64_t k = 0; k < k_out; ++k) out[r * k_out + k] = acc[k] / static_cast<float>(trees);
  }
  return out;
}

TEST(EtForestWalk, EqualsThePlainWalkAtBlockEdgesAndTaskCounts) {
  const std::vector<float> cuts = {-1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f};
  struct Shape {
    std::int64_t trees, n_cols, k_out, max_inner;
  };
  for (const Shape s : {Shape{7, 5, 1, 40}, Shape{13, 32, 2, 300}, Shape{3, 1, 5, 20}, Shape{1, 3, 2, 0}}) {
    const Forest f =
        random_forest(s.trees, s.n_cols, s.k_out, s.max_inner, 3u + static_cast<std::uint32_t>(s.n_cols), cuts);
    for (const std::int64_t n_rows : {1, 15, 16, 17, 257, 3001}) {
      std::mt19937 g(static_cast<std::uint32_t>(n_rows));
      std::vector<float> rows(static_cast<std::size_t>(n_rows * s.n_cols));
      // Values on the cuts (ties go left), NaN (goes right), signed zeros and subnormals.
      for (auto& v : rows) v = g() % 3 == 0 ? cuts[g() % cuts.size()] : test_support::special_value(g);
      for (const bool flush_input : {false, true}) {
        const auto want = plain_walk(f, rows, n_rows, s.n_cols, s.k_out, flush_input);
        const auto walk =
            deruzo::ensemble::ForestWalk::from_flat(f.offsets.data(), f.feature.data(), f.threshold.data(), f.left.data(),
                                                f.leaves.data(), s.trees, f.offsets.back(), s.n_cols, s.k_out, 4);
        EXPECT_TRUE(walk.compact());
        test_support::for_each_vector_width([&](const char* form) {
          for (const std::int64_t tasks : {1, 3, 8}) {
            // Filling with -7 makes an output that no task wrote stand out, and each run starts
            // from a new buffer.
            std::vector<float> got(want.size(), -7.0f);
            walk.predict(rows.data(), n_rows, got.data(), tasks, flush_input);
            for (std::size_t i = 0; i < want.size(); ++i)
              ASSERT_TRUE(same(got[i], want[i])) << form << " rows " << n_rows << " tasks " << tasks << " flush "
                                                 << flush_input << " at " << i;
          }
        });
      }
    }
  }
}

TEST(EtForestWalk, TreesStandingBreadthFirstEqualThePlainWalk) {
  // Fitted forests come breadth first, which the layout takes as given; trees that stand so
  // only for their first splits, or not at all, sit beside them in the same forests.
  const std::vector<float> cuts = {-1.0f, -0.0f, 0.0f, 0.5f, 1.0f};
  struct Shape {
    std::int64_t trees, n_cols, k_out, max_inner, fifo_splits;
    bool compact;
  };
  const std::int64_t all = std::int64_t{1} << 40;
  // Only the last shape is wide: 2^20 columns leave 11 bits, 2048 values, for the child index, and
  // 3000 allowed splits give its first tree at least 3001 nodes.
  for (const Shape s : {Shape{8, 5, 2, 300, all, true}, Shape{6, 7, 1, 41, all, true}, Shape{5, 3, 5, 120, all, true},
                        Shape{7, 6, 2, 400, 9, true}, Shape{3, std::int64_t{1} << 20, 2, 3000, all, false}}) {
    Forest f = random_forest(s.trees, std::min<std::int64_t>(s.n_cols, 64), s.k_out, s.max_inner,
                             17u + static_cast<std::uint32_t>(s.trees), cuts, s.fifo_splits);
    // Spreads the 64 drawn columns over the whole width: 63 * 16381 = 1032003 is still below 2^20,
    // so they stay distinct. For 3, 5, 6 and 7 columns 16381 leaves remainder 1, so the columns do
    // not change.
    for (auto& c : f.feature) c = static_cast<std::int32_t>(c * std::int64_t{16381} % s.n_cols);
    const std::int64_t n_rows = s.n_cols > 64 ? 3 : 777;
    std::mt19937 g(static_cast<std::uint32_t>(s.max_inner));
    std::vector<float> rows(static_cast<std::size_t>(n_rows * s.n_cols), 0.25f);
    for (auto& v : rows) v = g() % 3 == 0 ? cuts[g() % cuts.size()] : test_support::special_value(g);
    const auto walk =
        deruzo::ensemble::ForestWalk::from_flat(f.offsets.data(), f.feature.data(), f.threshold.data(), f.left.data(),
                                                f.leaves.data(), s.trees, f.offsets.back(), s.n_cols, s.k_out, 3);
    EXPECT_EQ(walk.compact(), s.compact);
    for (const bool flush_input : {false, true}) {
      const auto want = plain_walk(f, rows, n_rows, s.n_cols, s.k_out, flush_input);
      test_support::for_each_vector_width([&](const char* form) {
        for (const std::int64_t tasks : {1, 3}) {
          std::vector<float> got(want.size(), -7.0f);
          walk.predict(rows.data(), n_rows, got.data(), tasks, flush_input);
          for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_TRUE(same(got[i], want[i])) << form << " inner " << s.max_inner << " tasks " << tasks << " flush "
                                               << flush_input << " at " << i;
        }
      });
    }
  }
}

TEST(EtForestWalk, RowsOfVeryDifferentDepthsKeepTheirTreeOrder) {
  // A chain tree whose rows stop after 1 to 200 steps, by the value of their first column,
  // so that the lanes of every vector reach their leaves far apart (and stand on the tree's
  // first records and past them at once), between two random trees: each row keeps its
  // three leaves in tree order.
  constexpr std::int64_t kDepth = 200, n_cols = 3, k_out = 2;
  const std::vector<float> cuts = {-1.0f, 0.0f, 0.5f};
  Forest f = random_forest(1, n_cols, k_out, 60, 5u, cuts);
  std::mt19937 g(41u);
  // Node 2i splits at i on column 0: rows above go on to node 2i + 2, the others stop at the
  // leaf 2i + 1 (children beside each other, breadth first).
  const std::int64_t base = f.offsets.back();
  // The chain has 401 nodes. A first column of 2.5 passes the cuts 0, 1 and 2, goes left at 3 and
  // ends at leaf 7 after four steps; anything above 199 runs down to leaf 400.
  for (std::int64_t v = 0; v <= 2 * kDepth; ++v) {
    const bool inner = v % 2 == 0 && v < 2 * kDepth;
    f.feature.push_back(0);
    f.left.push_back(inner ? static_cast<std::int32_t>(v + 1) : -1);
    f.threshold.push_back(inner ? static_cast<float>(v / 2) : 0.0f);
    for (std::int64_t k = 0; k < k_out; ++k) f.leaves.push_back(inner ? 0.0f : test_support::special_value(g));
  }
  f.offsets.push_back(static_cast<std::int32_t>(base + 2 * kDepth + 1));
  const Forest tail = random_forest(1, n_cols, k_out, 60, 6u, cuts);
  const std::int64_t tail_base = f.offsets.back();
  // Child indices are relative to their tree, so the records are copied unchanged and only the
  // closing offset moves by tail_base.
  for (std::size_t i = 0; i < tail.feature.size(); ++i) {
    f.feature.push_back(tail.feature[i]);
    f.left.push_back(tail.left[i]);
    f.threshold.push_back(tail.threshold[i]);
  }
  f.leaves.insert(f.leaves.end(), tail.leaves.begin(), tail.leaves.end());
  f.offsets.push_back(static_cast<std::int32_t>(tail_base + static_cast<std::int64_t>(tail.feature.size())));
  const std::int64_t n_rows = 2111;
  std::vector<float> rows(static_cast<std::size_t>(n_rows * n_cols));
  for (std::int64_t r = 0; r < n_rows; ++r) {
    // Mostly short walks, with a deep one now and then (the 61st row reaches the bottom).
    rows[r * n_cols] = r % 61 == 60 ? 1000.0f : static_cast<float>(r % 13 == 0 ? r % kDepth : r % 4) + 0.5f;
    for (std::int64_t c = 1; c < n_cols; ++c) rows[r * n_cols + c] = test_support::special_value(g);
  }
  const auto walk =
      deruzo::ensemble::ForestWalk::from_flat(f.offsets.data(), f.feature.data(), f.threshold.data(), f.left.data(),
                                              f.leaves.data(), 3, f.offsets.back(), n_cols, k_out, 3);
  EXPECT_TRUE(walk.compact());
  const auto want = plain_walk(f, rows, n_rows, n_cols, k_out, false);
  test_support::for_each_vector_width([&](const char* form) {
    for (const std::int64_t tasks : {1, 3, 8}) {
      std::vector<float> got(want.size(), -7.0f);
      walk.predict(rows.data(), n_rows, got.data(), tasks, false);
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(same(got[i], want[i])) << form << " tasks " << tasks << " at " << i;
    }
  });
}

TEST(EtForestWalk, TreesPastTheCacheInSeveralGroupsEqualThePlainWalk) {
  // Trees of about 76k nodes (600 KiB of compact records, 1.2 MiB of wide ones) walk in
  // groups of trees that every block of rows takes in turn: twenty of them make several
  // groups, and rows over several blocks keep the plain walk's sums.
  const std::vector<float> cuts = {-0.5f, 0.0f, 0.5f};
  struct Shape {
    std::int64_t n_cols, n_rows;
    bool compact;
  };
  // 20000 columns take 15 bits and leave 16 for the child index, 65536 values, while each tree has
  // at least 72001 nodes, so that forest is wide; six columns leave ample room.
  for (const Shape s : {Shape{6, 3001, true}, Shape{20000, 300, false}}) {
    std::mt19937 g(static_cast<std::uint32_t>(s.n_cols));
    Forest f;
    for (int t = 0; t < 20; ++t) {
      // Splits of randomly chosen open leaves; children right after their parents' pair.
      const std::int64_t base = f.offsets.back();
      std::vector<std::int32_t> open{0};
      f.feature.push_back(0);
      f.left.push_back(-1);
      f.threshold.push_back(0.0f);
      const std::int64_t inner = 36000 + static_cast<std::int64_t>(g() % 4000);
      for (std::int64_t split = 0; split < inner; ++split) {
        const std::size_t pick = g() % open.size();
        const std::int32_t v = open[pick];
        // Moving the last leaf into the gap keeps each split at constant cost, where an erase from
        // the middle would shift thousands of entries. The order of open is lost, which a random
        // pick does not need.
        std::swap(open[pick], open.back());
        open.pop_back();
        const auto size = static_cast<std::int32_t>(f.feature.size() - static_cast<std::size_t>(base));
        f.feature[base + v] = static_cast<std::int32_t>(g() % s.n_cols);
        f.threshold[base + v] = cuts[g() % cuts.size()];
        f.left[base + v] = size;
        for (int side = 0; side < 2; ++side) {
          open.push_back(size + side);
          f.feature.push_back(0);
          f.left.push_back(-1);
          f.threshold.push_back(0.0f);
        }
      }
      f.offsets.push_back(static_cast<std::int32_t>(f.feature.size()));
    }
    for (std::size_t i = 0; i < f.feature.size(); ++i)
      for (int k = 0; k < 2; ++k) f.leaves.push_back(f.left[i] == -1 ? test_support::special_value(g) : 0.0f);
    std::vector<float> rows(static_cast<std::size_t>(s.n_rows * s.n_cols));
    for (auto& v : rows) v = g() % 3 == 0 ? cuts[g() % cuts.size()] : test_support::special_value(g);
    const auto walk = deruzo::ensemble::ForestWalk::from_flat(f.offsets.data(), f.feature.data(), f.threshold.data(),
                                                              f.left.data(), f.leaves.data(), 20, f.offsets.back(),
                                                              s.n_cols, 2, 3);
    EXPECT_EQ(walk.compact(), s.compact);
    const auto want = plain_walk(f, rows, s.n_rows, s.n_cols, 2, false);
    test_support::for_each_vector_width([&](const char* form) {
      for (const std::int64_t tasks : {1, 3, 8}) {
        std::vector<float> got(want.size(), -7.0f);
        walk.predict(rows.data(), s.n_rows, got.data(), tasks, false);
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_TRUE(same(got[i], want[i])) << form << " cols " << s.n_cols << " tasks " << tasks << " at " << i;
      }
    });
  }
}

TEST(EtForestWalk, KeptLayoutsOfOneThreadStayApart) {
  // A thread keeps its layout's memory from walk to walk: a small forest laid out over a
  // large one's memory, and two walks alive at once (the second then in memory of its own),
  // their predictions taken in turn, each keep the plain walk's sums.
  const std::vector<float> cuts = {-1.0f, 0.0f, 0.5f};
  const Forest large = random_forest(9, 6, 2, 900, 41u, cuts), small = random_forest(4, 6, 2, 30, 42u, cuts);
  const Forest other = random_forest(5, 6, 2, 200, 43u, cuts);
  const std::int64_t n_rows = 777;
  std::mt19937 g(5);
  std::vector<float> rows(static_cast<std::size_t>(n_rows * 6));
  for (auto& v : rows) v = g() % 3 == 0 ? cuts[g() % cuts.size()] : test_support::special_value(g);
  const auto walk_of = [&](const Forest& f, std::int64_t trees) {
    return deruzo::ensemble::ForestWalk::from_flat(f.offsets.data(), f.feature.data(), f.threshold.data(),
                                                   f.left.data(), f.leaves.data(), trees, f.offsets.back(), 6, 2, 3);
  };
  const auto check = [&](const deruzo::ensemble::ForestWalk& walk, const Forest& f, const char* which) {
    const auto want = plain_walk(f, rows, n_rows, 6, 2, false);
    std::vector<float> got(want.size(), -7.0f);
    walk.predict(rows.data(), n_rows, got.data(), 3, false);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << which << " at " << i;
  };
  // The temporary walk dies at the end of this statement, so the memory of the nine large trees is
  // free again when small is laid out next.
  check(walk_of(large, 9), large, "large");
  const auto first = walk_of(small, 4);
  const auto second = walk_of(other, 5);
  // The second round reads both walks again after each has predicted, which would show one layout
  // overwriting the other.
  for (int round = 0; round < 2; ++round) {
    check(first, small, "small, beside another");
    check(second, other, "the other");
  }
}

TEST(EtForestWalk, CompactRecordsWithTheChildIndexAtItsWidest) {
  // 65537 columns take 17 bits, leaving room for children below 2^14: a tree of nearly that
  // many nodes puts child indices and leaf slots in the top bits of the word, and 40 rows
  // walk whole spans of lanes (8-lane and 16-lane forms) and a tail.
  const std::int64_t n_cols = 65537, n_rows = 70;
  const std::vector<float> cuts = {-0.5f, 0.0f, 0.5f};
  // At most 8150 splits give 16301 nodes, just under 2^14 = 16384, so the forest still fits the
  // compact records.
  const Forest f = random_forest(3, n_cols, 2, 8150, 10, cuts);
  std::int32_t largest = 0;
  for (std::size_t t = 0; t + 1 < f.offsets.size(); ++t) largest = std::max(largest, f.offsets[t + 1] - f.offsets[t]);
  // The number of splits is random, so this makes sure that some tree is large enough to reach the
  // top bits; without it the test could pass on small indices.
  ASSERT_GT(largest, 15000);
  std::mt19937 g(5);
  std::vector<float> rows(static_cast<std::size_t>(n_rows * n_cols));
  for (auto& v : rows) v = g() % 3 == 0 ? cuts[g() % cuts.size()] : test_support::special_value(g);
  const auto walk =
      deruzo::ensemble::ForestWalk::from_flat(f.offsets.data(), f.feature.data(), f.threshold.data(), f.left.data(),
                                          f.leaves.data(), 3, f.offsets.back(), n_cols, 2, 3);
  EXPECT_TRUE(walk.compact());
  for (const bool flush_input : {false, true}) {
    const auto want = plain_walk(f, rows, n_rows, n_cols, 2, flush_input);
    test_support::for_each_vector_width([&](const char* form) {
      for (const std::int64_t tasks : {1, 3}) {
        std::vector<float> got(want.size());
        walk.predict(rows.data(), n_rows, got.data(), tasks, flush_input);
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_TRUE(same(got[i], want[i])) << form << " tasks " << tasks << " flush " << flush_input << " at " << i;
      }
    });
  }
}

TEST(EtForestWalk, SharedAndUnreachedNodesWalkAsGiven) {
  // Tree "shared": nodes 1 and 2 share their children 3 and 4 (no breadth-first order, so
  // the forest takes the wide records). Tree "unreached": nodes 3 to 5, inner node 3 among
  // them, are reached from no node (compact records that no walk reads). A deeper random
  // tree follows them.
  const std::vector<float> cuts = {-0.5f, 0.0f, 0.5f};
  const Forest f = random_forest(1, 3, 1, 60, 9, cuts);
  struct Tree {
    std::vector<std::int32_t> feature, left;
    std::vector<float> threshold, leaves;
  };
  const Tree shared{{0, 1, 2, 0, 0}, {1, 3, 3, -1, -1}, {0.0f, -0.5f, 0.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.25f, 2.0f}};
  // The leaves nobody reaches hold 32 and 64, values that would stand out in the sums if a walk
  // strayed into them.
  const Tree unreached{{2, 0, 0, 1, 0, 0}, {1, -1, -1, 4, -1, -1}, {0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                       {0.0f, 8.0f, 16.0f, 0.0f, 32.0f, 64.0f}};
  struct Case {
    std::vector<const Tree*> trees;
    bool compact;
  };
  // One shared tree makes the whole forest wide, the unreached tree and the random one included;
  // without it the same two trees stay compact.
  for (const Case& c : {Case{{&shared, &unreached}, false}, Case{{&unreached}, true}}) {
    Forest shaped;
    for (const Tree* t : c.trees) {
      shaped.feature.insert(shaped.feature.end(), t->feature.begin(), t->feature.end());
      shaped.left.insert(shaped.left.end(), t->left.begin(), t->left.end());
      shaped.threshold.insert(shaped.threshold.end(), t->threshold.begin(), t->threshold.end());
      shaped.leaves.insert(shaped.leaves.end(), t->leaves.begin(), t->leaves.end());
      shaped.offsets.push_back(static_cast<std::int32_t>(shaped.feature.size()));
    }
    for (std::size_t i = 0; i < f.feature.size(); ++i) {
      shaped.feature.push_back(f.feature[i]);
      shaped.left.push_back(f.left[i]);
      shaped.threshold.push_back(f.threshold[i]);
      shaped.leaves.push_back(f.leaves[i]);
    }
    shaped.offsets.push_back(static_cast<std::int32_t>(shaped.feature.size()));
    const std::int64_t n_rows = 300, n_cols = 3, n_trees = static_cast<std::int64_t>(shaped.offsets.size()) - 1;
    std::mt19937 g(12);
    std::vector<float> rows(static_cast<std::size_t>(n_rows * n_cols));
    for (auto& v : rows) v = g() % 3 == 0 ? cuts[g() % cuts.size()] : test_support::special_value(g);
    const auto want = plain_walk(shaped, rows, n_rows, n_cols, 1, false);
    const auto walk = deruzo::ensemble::ForestWalk::from_flat(shaped.offsets.data(), shaped.feature.data(),
                                                              shaped.threshold.data(), shaped.left.data(),
                                                              shaped.leaves.data(), n_trees, shaped.offsets.back(),
                                                              n_cols, 1, 2);
    EXPECT_EQ(walk.compact(), c.compact);
    test_support::for_each_vector_width([&](const char* form) {
      for (const std::int64_t tasks : {1, 3}) {
        std::vector<float> got(want.size());
        walk.predict(rows.data(), n_rows, got.data(), tasks, false);
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_TRUE(same(got[i], want[i])) << form << " trees " << n_trees << " at " << i;
      }
    });
  }
}

TEST(EtForestWalk, WideRecordsWhenTheChildIndexDoesNotFitBesideTheColumn) {
  // 2^20 columns leave 11 bits for a child index; a tree of more than 2048 nodes needs the
  // 16-byte records.
  const std::int64_t n_cols = std::int64_t{1} << 20, n_rows = 3;
  const std::vector<float> cuts = {-0.5f, 0.0f, 0.5f};
  // At least 1500 splits and so 3001 nodes per tree, whatever the generator gives.
  Forest f = random_forest(2, 64, 2, 3000, 8, cuts);
  // Moves the 64 columns out over the wide range, up to 1032003, so that the column numbers really
  // need their 20 bits.
  for (auto& c : f.feature) c = c * 16381 % static_cast<std::int32_t>(n_cols);
  ASSERT_GT(f.offsets[1] - f.offsets[0], 2048);
  std::mt19937 g(4);
  std::vector<float> rows(static_cast<std::size_t>(n_rows * n_cols), 0.25f);
  for (auto& v : rows) v = g() % 4 ? v : test_support::special_value(g);
  const auto walk =
      deruzo::ensemble::ForestWalk::from_flat(f.offsets.data(), f.feature.data(), f.threshold.data(), f.left.data(),
                                          f.leaves.data(), 2, f.offsets.back(), n_cols, 2, 3);
  EXPECT_FALSE(walk.compact());
  const auto want = plain_walk(f, rows, n_rows, n_cols, 2, false);
  std::vector<float> got(want.size());
  walk.predict(rows.data(), n_rows, got.data(), 3, false);
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << i;
}

TEST(EtForestWalk, FlatLayoutRefusesAsTheTreeRecords) {
  const std::vector<float> cuts = {0.0f};
  const Forest good = random_forest(4, 3, 1, 6, 2, cuts);
  auto refusal_pair = [&](const Forest& f, std::int64_t n_cols) {
    const std::int64_t n_trees = static_cast<std::int64_t>(f.offsets.size()) - 1, n_nodes = f.offsets.back();
    const std::string records = test_support::refusal_of([&] {
      deruzo::core::et_host_trees(f.offsets.data(), f.feature.data(), f.threshold.data(), f.left.data(),
                                  f.leaves.data(), n_trees, n_nodes, n_cols, 1);
    });
    const std::string flat = test_support::refusal_of([&] {
      deruzo::ensemble::ForestWalk::from_flat(f.offsets.data(), f.feature.data(), f.threshold.data(), f.left.data(),
                                          f.leaves.data(), n_trees, n_nodes, n_cols, 1, 3);
    });
    return std::make_pair(records, flat);
  };
  // Gives the position in the flat arrays, not inside the tree, or -1 when the tree is a single
  // leaf.
  auto first_inner = [](const Forest& f, std::int64_t t) {
    for (std::int32_t g = f.offsets[t]; g < f.offsets[t + 1]; ++g)
      if (f.left[g] != -1) return g;
    return -1;
  };
  std::vector<Forest> bad;
  Forest f = good;
  f.feature[first_inner(f, 2)] = 3;  // column out of range in tree 2 ...
  f.left[first_inner(f, 1)] = 0;     // ... and a child before its parent in tree 1: tree 1 is met first
  bad.push_back(f);
  f = good;
  // Pulling offsets[3] back hands tree 2's nodes to tree 3, so first_inner(f, 3) finds the first
  // inner one of them and gives it column -1. Tree 2 now stands empty ahead of the tree with the
  // bad column.
  f.offsets[3] = f.offsets[2];  // an empty span in tree 2
  f.feature[first_inner(f, 3) < 0 ? 0 : first_inner(f, 3)] = -1;
  bad.push_back(f);
  f = good;
  // The left child becomes the tree's last node, so it is in range itself, and its sibling at left
  // + 1 falls one past the end.
  f.left[first_inner(f, 0)] = f.offsets[1] - f.offsets[0] - 1;  // right child past the tree
  bad.push_back(f);
  for (const Forest& b : bad) {
    const auto [records, flat] = refusal_pair(b, 3);
    EXPECT_FALSE(records.empty());
    // Equal texts mean that both builders find the same fault first and word it the same way; the
    // check before it rules out two silent acceptances.
    EXPECT_EQ(flat, records);
  }
  EXPECT_EQ(refusal_pair(good, 3).second, "");
}

}  // namespace
