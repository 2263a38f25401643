/*
 * Turns a condensed tree and its flat labels into prediction data, and checks such data before
 * soft clustering walks it. The builder makes several passes over the edge list: the first
 * range-checks the parents and finds each cluster's death, and the later ones rely on both
 * results. Points that leave a childless cluster exactly at its death become exemplars, which are
 * then sorted and counted into offsets and node ids. The checker changes nothing; it compares list
 * lengths before it reads their contents. Both report bad input by throwing Refusal.
 */
#include "hdbscan/impl/prediction_data.hpp"

#include <cfloat>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "hierarchy/impl/sparse/op/sort.hpp"

namespace deruzo::hdbscan::impl::prediction_data {
namespace {

using std::to_string;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

[[noreturn]] void refuse(const std::string& text) { throw Refusal("hdbscan.generate_prediction_data: " + text); }

[[noreturn]] void refuse_label(std::int64_t label, std::int64_t n_selected) {
  refuse("exemplar label " + to_string(label) + " is outside [0, " + to_string(n_selected) + "]; refused by name");
}

}  // namespace

PredictionData generate_prediction_data_host(std::span<const std::int32_t> parents,
                                             std::span<const std::int32_t> children, std::span<const float> lambdas,
                                             std::span<const std::int32_t> sizes, std::int64_t n_edges,
                                             std::int64_t n_leaves, std::int64_t n_clusters,
                                             std::span<const std::int32_t> labels,
                                             std::span<const std::int32_t> inverse_label_map,
                                             std::int64_t n_selected) {
  // A negative n_edges wraps to a huge value here, but the n_edges < 1 test below comes first and
  // catches it.
  const auto ne = static_cast<std::uint64_t>(n_edges);
  if (n_edges < 1 || parents.size() < ne || children.size() < ne || lambdas.size() < ne || sizes.size() < ne)
    refuse("the condensed tree has " + to_string(n_edges) + " edges but the arrays hold fewer; refused by name");
  if (n_leaves < 0 || n_selected < 0 || n_clusters < 0 || labels.size() < static_cast<std::uint64_t>(n_leaves) ||
      inverse_label_map.size() < static_cast<std::uint64_t>(n_selected))
    refuse("labels or inverse_label_map is shorter than n_leaves / n_selected_clusters; refused by name");

  PredictionData pd;
  pd.n_leaves = n_leaves;
  pd.n_edges = n_edges;
  pd.n_clusters = n_clusters;
  pd.n_selected = n_selected;
  // Any greater lambda replaces the starting value. A NaN lambda compares false and never becomes
  // a death.
  pd.deaths.assign(at(n_clusters), -FLT_MAX);
  for (std::int64_t i = 0; i < n_edges; ++i) {
    // Cluster ids follow the point ids: with n_leaves = 5, parent 7 is cluster 2. The later passes
    // subtract n_leaves without testing again.
    const std::int64_t c = static_cast<std::int64_t>(parents[at(i)]) - n_leaves;
    if (c < 0 || c >= n_clusters)
      refuse("parent " + to_string(parents[at(i)]) + " at edge " + to_string(i) +
             " is outside the condensed cluster ids; refused by name");
    if (lambdas[at(i)] > pd.deaths[at(c)]) pd.deaths[at(c)] = lambdas[at(i)];
  }
  // A cluster stays a leaf unless one of its edges leads to a child of two or more points.
  std::vector<std::uint8_t> leaf(at(n_clusters), 1);
  for (std::int64_t i = 0; i < n_edges; ++i)
    if (sizes[at(i)] >= 2) leaf[at(parents[at(i)] - n_leaves)] = 0;
  std::vector<std::uint8_t> flag(at(n_leaves), 0);
  for (std::int64_t i = 0; i < n_edges; ++i) {
    const std::int64_t v = children[at(i)];
    // Children at or above n_leaves are clusters, which cannot be exemplars.
    if (v < 0 || v >= n_leaves) continue;
    const std::int64_t c = parents[at(i)] - n_leaves;
    // Exact float equality is intended, because the death was copied from one of these same
    // lambdas. Ties all count: lambdas 0.5, 2.0, 2.0 give death 2.0 and two exemplars.
    flag[at(v)] = labels[at(v)] != -1 && leaf[at(c)] && lambdas[at(i)] == pd.deaths[at(c)];
  }
  std::vector<std::int32_t> rows;
  for (std::int64_t p = 0; p < n_leaves; ++p)
    if (flag[at(p)]) rows.push_back(static_cast<std::int32_t>(p));
  pd.n_exemplars = static_cast<std::int64_t>(rows.size());
  pd.exemplar_label_offsets.assign(at(n_selected + 1), 0);
  pd.selected_clusters.assign(at(n_selected), 0);
  // With one edge for each node but the root, node ids run from 0 to n_edges, hence the extra
  // entry. The root is no edge's child and keeps -1.
  pd.index_into_children.assign(ne + 1, -1);
  // Without exemplars the offsets and selected clusters stay zero and no child is indexed;
  // refuse_soft_clustering_inputs does not accept such a result.
  if (rows.empty()) return pd;

  // The label of an exemplar indexes inverse_label_map, so its range is checked here, with
  // the words of the offset count below, before the lookup.
  std::vector<std::uint64_t> keys(rows.size());
  std::vector<std::int64_t> order(rows.size());
  std::vector<std::int32_t> mapped(rows.size());
  for (std::size_t t = 0; t < rows.size(); ++t) {
    const std::int32_t l = labels[at(rows[t])];
    if (l < -1 || l >= n_selected) refuse_label(l, n_selected);
    mapped[t] = l == -1 ? -1 : inverse_label_map[at(l)];
    // The mapped cluster fills the high half and the row the low half, so one integer sort orders
    // by cluster, then row. Cluster 2 with row 5 gives 2 * 2^32 + 5 = 8589934597. Rows are
    // distinct, so no two keys are equal.
    keys[t] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(mapped[t])) << 32 |
              static_cast<std::uint32_t>(rows[t]);
    order[t] = static_cast<std::int64_t>(t);
  }
  hierarchy::impl::sparse::op::merge_sort_u64_with_index_host(keys, order);
  std::vector<std::int32_t> sorted_mapped(rows.size());
  pd.exemplars.resize(rows.size());
  for (std::size_t t = 0; t < rows.size(); ++t) {
    // After the sort, order holds the positions the keys had before it, so rows and mapped are
    // read through it.
    pd.exemplars[t] = rows[at(order[t])];
    sorted_mapped[t] = mapped[at(order[t])];
  }
  // Counting goes by label while the exemplars are sorted by mapped cluster, so the groups are
  // sure to match the offsets only if inverse_label_map increases with the label.
  std::vector<std::int64_t> counts(at(n_selected + 1), 0);
  for (const std::int32_t p : pd.exemplars) {
    const std::int32_t l = labels[at(p)];
    if (l < 0 || l > n_selected) refuse_label(l, n_selected);
    ++counts[at(l)];
  }
  std::int32_t run = 0;
  for (std::int64_t k = 0; k <= n_selected; ++k) {
    // Each offset is written before its own count is added: counts 2, 3, 1 give offsets 0, 2, 5,
    // 6.
    pd.exemplar_label_offsets[at(k)] = run;
    if (k < n_selected) run += static_cast<std::int32_t>(counts[at(k)]);
  }
  for (std::int64_t k = 0; k < n_selected; ++k) {
    const std::int64_t o = pd.exemplar_label_offsets[at(k)];
    if (o >= pd.n_exemplars)
      refuse("selected cluster " + to_string(k) +
             " has no exemplar, and their transform at prediction_data.cu:228-234 would read past exemplar_labels; "
             "refused by name");
    // The first exemplar of the group supplies the cluster number, and adding n_leaves makes it a
    // node id: cluster 3 with 100 leaves is node 103.
    pd.selected_clusters[at(k)] = static_cast<std::int32_t>(sorted_mapped[at(o)] + n_leaves);
  }
  for (std::int64_t i = 0; i < n_edges; ++i) {
    const std::int64_t v = children[at(i)];
    if (v < 0 || v > n_edges)
      refuse("child " + to_string(v) + " is outside [0, n_edges]; refused by name");
    // If a child appears on several edges, the last edge wins.
    pd.index_into_children[at(v)] = static_cast<std::int32_t>(i);
  }
  return pd;
}

void refuse_soft_clustering_inputs(std::span<const std::int32_t> parents, std::span<const float> lambdas,
                                   const PredictionData& pd, std::int64_t n_rows, const std::string& name) {
  auto refuse_as = [&](const std::string& text) { throw Refusal(name + text); };
  const std::int64_t L = pd.n_leaves, E = pd.n_edges, C = pd.n_clusters, S = pd.n_selected, X = pd.n_exemplars;
  // A negative count is reported as too short before the cast could wrap it.
  auto shorter = [](const auto& list, std::int64_t count) {
    return count < 0 || list.size() < static_cast<std::uint64_t>(count);
  };
  // Five rows and three clusters need 5 + 3 - 1 = 7 edges. E < 0 is tested by itself because E =
  // -1 would ask for a list of length 0, which any list satisfies.
  if (shorter(pd.deaths, C) || E < 0 || shorter(pd.index_into_children, E + 1) || shorter(lambdas, E) ||
      shorter(parents, E) || C < 1 || L != n_rows || E != n_rows + C - 1)
    refuse_as(": the condensed tree does not have one edge per point and per non-root cluster (n_leaves=" +
              to_string(L) + ", n_edges=" + to_string(E) + ", n_clusters=" + to_string(C) +
              ", n_rows=" + to_string(n_rows) + "); refused by name");
  if (shorter(pd.exemplars, X) || X < S || S < 1 || shorter(pd.selected_clusters, S) ||
      shorter(pd.exemplar_label_offsets, S + 1))
    refuse_as(": the prediction data has " + to_string(S) + " selected clusters and " + to_string(X) +
              " exemplars; refused by name");
  const auto& off = pd.exemplar_label_offsets;
  // These two end values, with the strict rise checked in the loop below, place every group inside
  // the exemplars and leave none empty.
  if (off[0] != 0 || off[at(S)] != X) refuse_as(": exemplar_label_offsets does not span the exemplars; refused by name");
  for (std::int64_t c = 0; c < S; ++c) {
    if (off[at(c + 1)] <= off[at(c)])
      refuse_as(": selected cluster " + to_string(c) + " has no exemplar; refused by name");
    const std::int64_t v = pd.selected_clusters[at(c)];
    if (v < L || v >= L + C)
      refuse_as(": selected cluster " + to_string(c) + " is node " + to_string(v) +
                ", outside the condensed clusters; refused by name");
  }
  for (std::int64_t k = 0; k < X; ++k) {
    const std::int64_t v = pd.exemplars[at(k)];
    if (v < 0 || v >= n_rows)
      refuse_as(": exemplar " + to_string(k) + " is row " + to_string(v) + ", outside the training rows; refused by name");
  }
  for (std::int64_t i = 0; i < E; ++i) {
    const std::int64_t p = parents[at(i)];
    if (p < L || p >= L + C)
      refuse_as(": parent " + to_string(p) + " at edge " + to_string(i) +
                " is outside the condensed clusters; refused by name");
    if (nonfinite(lambdas[at(i)]))
      refuse_as(": condensed lambda " + to_string(i) + " is not finite; refused by name (DEVIATION 1607)");
  }
  for (std::int64_t c = 0; c < C; ++c)
    if (nonfinite(pd.deaths[at(c)]))
      refuse_as(": death " + to_string(c) + " is not finite; refused by name (DEVIATION 1607)");
  for (std::int64_t v = 0; v <= E; ++v) {
    // Node L is the root, which has no incoming edge and so no valid index.
    if (v == L) continue;
    const std::int64_t w = pd.index_into_children[at(v)];
    if (w < 0 || w >= E)
      refuse_as(": index_into_children[" + to_string(v) + "] = " + to_string(w) + " is outside the edges; refused by name");
    // Parents were shown above to be at least L, so an id that falls at each step must end at L.
    // Points are exempt, since any parent id is already larger than theirs.
    if (v > L && parents[at(w)] >= v)
      refuse_as(": cluster " + to_string(v) + " has parent " + to_string(parents[at(w)]) +
                ", not a smaller id, so the merge height walk would not reach the root; refused by name");
  }
}

}  // namespace deruzo::hdbscan::impl::prediction_data
