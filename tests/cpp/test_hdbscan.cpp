/*
 * Checks the host HDBSCAN steps on inputs small enough to trace by hand, then as whole fits. Edges
 * of a spanning tree are sorted with a fixed tie order, merged into a dendrogram, condensed by
 * minimum cluster size, scored by stability, and turned into selected clusters and point labels.
 * The four-point example runs through several of these steps, each taking the previous result.
 * Dense Boruvka and sparse Prim are held to the same sorted tree, and complete fits must not
 * change with the arm or the worker count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/refusal.hpp"
#include "hdbscan/checks/mutual_reachability_dense.hpp"
#include "hdbscan/host/hdbscan_host_oracle.hpp"
#include "hdbscan/host/labelling_host.hpp"
#include "hdbscan/impl/detail/extract.hpp"
#include "hdbscan/impl/detail/utils.hpp"
#include "hierarchy/impl/sparse/op/sort.hpp"
#include "test_support.hpp"

namespace hh = deruzo::hdbscan::host;
namespace hd = deruzo::hdbscan::impl::detail;
using deruzo::hierarchy::impl::sparse::op::merge_sort_u64_with_index_host;

namespace {

// Returns the refusal text, or an empty string when the call is accepted. Other exception types
// pass through and fail the test.
std::string refusal_of(auto&& fn) {
  try {
    fn();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}

hh::CondensedHierarchy four_point_tree() {
  const std::vector<std::int32_t> children{0, 1, 2, 3, 4, 5}, sizes{2, 2, 4};
  const std::vector<float> deltas{0.1f, 0.2f, 5.0f};
  return hh::hdbh_condense(children, deltas, sizes, 2, 4);
}

}  // namespace

TEST(HdbscanSort, StableMergeSort) {
  std::vector<std::uint64_t> keys{5, 3, 5, 1};
  // The index list is one longer than the keys; the trailing 99 must stay untouched. The two keys
  // of 5 keep their input order, 0 before 2.
  std::vector<std::int64_t> idx{0, 1, 2, 3, 99};
  merge_sort_u64_with_index_host(keys, idx);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 3, 5, 5}));
  EXPECT_EQ(idx, (std::vector<std::int64_t>{3, 1, 0, 2, 99}));
  std::vector<std::uint64_t> one{7};
  std::vector<std::int64_t> one_idx{4};
  merge_sort_u64_with_index_host(one, one_idx);
  EXPECT_EQ(one_idx[0], 4);
}

TEST(HdbscanSort, TreeSortTiesAndOrientation) {
  hh::SpanningTree t;
  t.src = {2, 9, 7};
  t.dst = {7, 1, 2};
  t.weights = {1.0f, 1.0f, 0.5f};
  // Each edge is turned so the smaller endpoint is the source, and equal weights are then ordered
  // by endpoint. So (9, 1) becomes (1, 9) and moves ahead of (2, 7), although it came later in the
  // input.
  const hh::SpanningTree s = hh::hdbh_sort_tree(t);
  EXPECT_EQ(s.src, (std::vector<std::int32_t>{2, 1, 2}));
  EXPECT_EQ(s.dst, (std::vector<std::int32_t>{7, 9, 7}));
}

TEST(HdbscanDendrogram, ThreePoints) {
  const std::vector<std::int32_t> src{0, 1}, dst{1, 2};
  const std::vector<float> w{0.5f, 0.7f};
  // The first merge creates node 3, the first id after the three points. The second edge names
  // point 1, which by then belongs to node 3, so its children are 3 and 2.
  const hh::Dendrogram d = hh::hdbh_dendrogram(src, dst, w, 2);
  EXPECT_EQ(d.children, (std::vector<std::int32_t>{0, 1, 3, 2}));
  EXPECT_EQ(d.deltas, w);
  EXPECT_EQ(d.sizes, (std::vector<std::int32_t>{2, 3}));
  EXPECT_TRUE(hh::hdbh_dendrogram({}, {}, {}, 0).children.empty());
}

TEST(HdbscanCondense, FourPointExample) {
  const hh::CondensedHierarchy t = four_point_tree();
  EXPECT_EQ(t.n_clusters, 3);
  EXPECT_EQ(t.n_edges, 6);
  // Condensed clusters are renumbered from the root down, starting at the point count: the root is
  // 4, and its children are 5 and 6. In the dendrogram the root was node 6.
  EXPECT_EQ(t.parents, (std::vector<std::int32_t>{4, 4, 5, 5, 6, 6}));
  EXPECT_EQ(t.children, (std::vector<std::int32_t>{5, 6, 0, 1, 2, 3}));
  EXPECT_EQ(t.sizes, (std::vector<std::int32_t>{2, 2, 1, 1, 1, 1}));
  // Lambda is the reciprocal of the merge distance, so the split at 5.0 becomes 0.2 and closer
  // pairs get larger values.
  const float l02 = 1.0f / 5.0f;
  EXPECT_EQ(t.lambdas, (std::vector<float>{l02, l02, 1.0f / 0.1f, 1.0f / 0.1f, 1.0f / 0.2f, 1.0f / 0.2f}));
  // Row 1 has no entries, so its start and end are both 2. Row id 3 is out of range for three rows
  // and is refused.
  EXPECT_EQ(hd::sorted_rows_to_indptr(std::vector<std::int32_t>{0, 0, 2}, 3), (std::vector<std::int32_t>{0, 2, 2, 3}));
  EXPECT_NE(refusal_of([] { hd::sorted_rows_to_indptr(std::vector<std::int32_t>{3}, 3); }), "");
}

TEST(HdbscanSelect, FourPointSelectionAndLabels) {
  const hh::CondensedHierarchy t = four_point_tree();
  const std::vector<float> st = hh::hdbh_stabilities(t);
  // Stability sums size times (lambda at departure minus lambda at birth). The root gives 4 * 0.2
  // = 0.8, the first pair 2 * (10 - 0.2) = 19.6, and the second 2 * (5 - 0.2) = 9.6. The children
  // together outweigh the root, so they are selected.
  EXPECT_EQ(st, (std::vector<float>{0.8f, 19.6f, 9.6f}));
  for (bool single : {false, true})
    for (std::int64_t method : {0, 1}) {
      const auto flags = hh::hdbh_select(t, st, method, single, 4, 0.0f);
      EXPECT_EQ(flags, (std::vector<std::int32_t>{0, 1, 1}));
      // Selection flags cover clusters only, whereas labelling takes flags for points too, so four
      // zeros go in front. The resulting labels are cluster ids less 4.
      const std::vector<std::int32_t> node_flags{0, 0, 0, 0, 0, 1, 1};
      EXPECT_EQ(hh::do_labelling_on_host(t, node_flags, 4, single, 0.0f), (std::vector<std::int32_t>{1, 1, 2, 2}));
    }
  // An epsilon of 6 exceeds the split distance of 5, so the two clusters are merged back into the
  // root, which allowing a single cluster makes selectable.
  const auto root = hh::hdbh_select(t, st, 0, true, 4, 6.0f);
  EXPECT_EQ(root, (std::vector<std::int32_t>{1, 0, 0}));
  const std::vector<std::int32_t> root_flags{0, 0, 0, 0, 1, 0, 0};
  const auto labels = hh::do_labelling_on_host(t, root_flags, 4, true, 6.0f);
  EXPECT_EQ(labels, (std::vector<std::int32_t>{0, 0, 0, 0}));
  const std::vector<std::int32_t> inv{0};
  EXPECT_EQ(hd::probabilities_from_labels_host(t, labels, inv, 4), (std::vector<float>{1, 1, 1, 1}));
  EXPECT_EQ(refusal_of([&] { hh::hdbh_select(t, st, 2, false, 4, 0.0f); }),
            "hdbscan.select_clusters: cluster_selection_method=2 refused by name; their enum has exactly two values, "
            "EOM=0 and LEAF=1 (hdbscan.hpp:126)");
}

TEST(HdbscanChecks, NonFiniteRefusal) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> v{1.0f, nan, inf};
  const std::string msg = refusal_of([&] { deruzo::hdbscan::checks::refuse_nonfinite_host(v, "place", "things"); });
  // Only the start of the message is compared. The count covers NaN and infinity together, while
  // the index is that of the first one found.
  EXPECT_EQ(msg.rfind("place: 2 of 3 things are NaN or infinite, first at index 1; refused by name (DEVIATION 1607", 0), 0u);
  EXPECT_EQ(refusal_of([] { deruzo::hdbscan::checks::refuse_nonfinite_host({}, "p", "w"); }), "");
}

namespace {

void expect_same_tree(const std::vector<float>& x, std::int64_t m, std::int64_t d, float alpha) {
  // The neighbour count is capped at m because the smallest caller has just two points.
  const std::vector<float> core = hh::hdbh_core_distances(x, m, d, std::min<std::int64_t>(3, m));
  const hh::SpanningTree dense =
      hh::hdbh_sort_tree(hh::hdbh_boruvka(hh::hdbh_mutual_reachability(x, m, d, core, alpha), m));
  // The Prim result is compared as returned, without a sort, so it must already be in the dense
  // arm's order and orientation. Its round count must match Boruvka's as well.
  const hh::SpanningTree sparse = hh::hdbh_sparse_prim(x, m, d, core, alpha);
  EXPECT_EQ(dense.src, sparse.src);
  EXPECT_EQ(dense.dst, sparse.dst);
  EXPECT_EQ(dense.weights, sparse.weights);
  EXPECT_EQ(dense.rounds, sparse.rounds);
}

}  // namespace

TEST(HdbscanTrees, BoruvkaAndPrimAgree) {
  // The sizes run from the smallest tree with an edge to 2500, which exceeds one 2048-vertex
  // chunk.
  for (std::int64_t m : {2, 3, 17, 300, 2500}) {
    const std::int64_t d = 3;
    expect_same_tree(test_support::random_values(m * d, static_cast<std::uint32_t>(m)), m, d, 1.0f);
  }
  // Integer grid points: many equal weights.
  std::vector<float> grid;
  // The two remainders repeat after 35 rows, so the grid holds duplicate points as well as tied
  // distances.
  for (int i = 0; i < 200; ++i) grid.insert(grid.end(), {static_cast<float>(i % 7), static_cast<float>(i % 5)});
  expect_same_tree(grid, 200, 2, 1.5f);
  // All-zero rows: the star (0, j) in order, two rounds.
  const std::vector<float> zeros(50 * 4, 0.0f);
  const std::vector<float> core = hh::hdbh_core_distances(zeros, 50, 4, 3);
  const hh::SpanningTree star = hh::hdbh_sparse_prim(zeros, 50, 4, core, 1.0f);
  for (std::int32_t j = 1; j < 50; ++j) {
    EXPECT_EQ(star.src[j - 1], 0);
    EXPECT_EQ(star.dst[j - 1], j);
  }
  // The count is 2 although one sweep can join the whole star; a lone vertex likewise reports 1
  // with no edges.
  EXPECT_EQ(star.rounds, 2);
  expect_same_tree(zeros, 50, 4, 1.0f);
}

TEST(HdbscanTrees, SingleVertex) {
  const hh::SpanningTree b = hh::hdbh_boruvka(std::vector<float>{0.0f}, 1);
  EXPECT_TRUE(b.src.empty());
  EXPECT_EQ(b.rounds, 1);
  const hh::SpanningTree p = hh::hdbh_sparse_prim(std::vector<float>{1.0f}, 1, 1, std::vector<float>{0.0f}, 1.0f);
  EXPECT_TRUE(p.src.empty());
  EXPECT_EQ(p.rounds, 1);
}

TEST(HdbscanFit, DenseAndSparseArmsGiveTheSameFit) {
  const std::int64_t m = 600, d = 4;
  auto x = test_support::random_values(m * d, 11);
  // Shifting the first feature by 0, 4 or 8 forms three groups of 200 rows, the source of the
  // three expected clusters.
  for (std::int64_t i = 0; i < m; ++i) x[i * d] += static_cast<float>(i % 3) * 4.0f;
  const hh::FitResult a = hh::hdbh_fit(x, m, d, 5, 20, 0, 1.0f, false, 0, 0.0f, 1, 1);
  // Only the last argument differs from the fit above; it selects the arm.
  const hh::FitResult b = hh::hdbh_fit(x, m, d, 5, 20, 0, 1.0f, false, 0, 0.0f, 1, 2);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.rounds, b.rounds);
  EXPECT_EQ(a.tree.parents, b.tree.parents);
  EXPECT_EQ(a.tree.children, b.tree.children);
  EXPECT_EQ(a.tree.lambdas, b.tree.lambdas);
  EXPECT_EQ(a.n_selected, 3);
}

TEST(HdbscanFit, SparseArmSameBitsForEveryWorkerCount) {
  // 5000 x 4 rows: three 2048-vertex chunks, so the Prim steps run as parallel tasks.
  const std::int64_t m = 5000, d = 4;
  auto x = test_support::random_values(m * d, 5);
  for (std::int64_t i = 0; i < m; ++i) x[i * d + 1] += static_cast<float>(i % 4) * 3.0f;
  const char* old = std::getenv("DERUZO_CPU_THREADS");
  // The value is copied because setenv may invalidate the pointer returned by getenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  std::vector<hh::FitResult> fits;
  // The empty string stands for an unset variable, so the default worker count is tried too.
  for (const char* threads : {"1", "3", ""}) {
    if (*threads) setenv("DERUZO_CPU_THREADS", threads, 1);
    else unsetenv("DERUZO_CPU_THREADS");
    fits.push_back(hh::hdbh_fit(x, m, d, 4, 50, 0, 1.0f, false, 0, 0.0f, 1, 2));
  }
  // The environment is restored before the comparisons, so a mismatch cannot leave a changed
  // worker count behind.
  if (saved) setenv("DERUZO_CPU_THREADS", saved->c_str(), 1);
  else unsetenv("DERUZO_CPU_THREADS");
  for (std::size_t i = 1; i < fits.size(); ++i) {
    EXPECT_EQ(fits[i].labels, fits[0].labels);
    EXPECT_EQ(fits[i].core, fits[0].core);
    EXPECT_EQ(fits[i].rounds, fits[0].rounds);
    EXPECT_EQ(fits[i].tree.lambdas, fits[0].tree.lambdas);
    EXPECT_EQ(fits[i].tree.children, fits[0].tree.children);
  }
}
