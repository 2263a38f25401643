/*
 * Labels points by cutting the condensed tree above each flagged node. An edge whose child is
 * unflagged unites child and parent in a union-find, so a point ends up in the set of the nearest
 * flagged node above it, or else in that of the tree root. The id of the set's root then gives the
 * label. Points left with the tree root are noise, unless a single cluster is allowed and exactly
 * one node is flagged; a lambda threshold then decides.
 */
#include "hdbscan/host/labelling_host.hpp"

#include <algorithm>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "hdbscan/impl/detail/extract.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::hdbscan::host {

TreeUnionFind make_tree_union_find(std::int64_t size) {
  TreeUnionFind uf{size, std::vector<std::int32_t>(static_cast<std::size_t>(2 * size), 0)};
  for (std::int64_t k = 0; k < size; ++k) uf.data[2 * k] = static_cast<std::int32_t>(k);
  return uf;
}

std::int64_t find(TreeUnionFind& uf, std::int64_t x) {
  if (x < 0 || x >= uf.size) DERUZO_ABORT("TreeUnionFind: element outside the structure");
  std::int64_t root = x;
  while (uf.data[2 * root] != root) root = uf.data[2 * root];
  while (uf.data[2 * x] != root) {
    const std::int64_t next = uf.data[2 * x];
    uf.data[2 * x] = static_cast<std::int32_t>(root);
    x = next;
  }
  return root;
}

std::vector<std::int32_t> do_labelling_on_host(const impl::condensed_hierarchy::CondensedHierarchy& tree,
                                               std::span<const std::int32_t> node_flags, std::int64_t n_rows,
                                               bool allow_single_cluster, float cluster_selection_epsilon) {
  if (tree.parents.empty()) DERUZO_ABORT("do_labelling_on_host: empty condensed tree");
  const float eps = cluster_selection_epsilon;
  // Sized by the largest parent id, so a point or an unflagged child numbered above it makes find
  // abort.
  const std::int64_t count = *std::max_element(tree.parents.begin(), tree.parents.end()) + 1;
  TreeUnionFind uf = make_tree_union_find(count);
  std::vector<float> lambda_max(static_cast<std::size_t>(count), 0.0f);
  for (std::int64_t e = 0; e < tree.n_edges; ++e) {
    const std::int64_t p = tree.parents[e], x = tree.children[e];
    if (x < 0 || static_cast<std::size_t>(x) >= node_flags.size()) DERUZO_ABORT("do_labelling_on_host: child outside the node flags");
    if (node_flags[x] == 0) {
      const std::int64_t rp = find(uf, p), rx = find(uf, x);
      std::int32_t& rank_p = uf.data[2 * rp + 1];
      const std::int32_t rank_x = uf.data[2 * rx + 1];
      // A tie goes to the parent's side. With edges sorted by parent, a child cluster numbered
      // above its parent still has rank 0 here, so the topmost node stays root of the set, which
      // the label r - n_rows relies on.
      if (rank_p < rank_x) {
        uf.data[2 * rp] = static_cast<std::int32_t>(rx);
      } else {
        uf.data[2 * rx] = static_cast<std::int32_t>(rp);
        if (rank_p == rank_x) ++rank_p;
      }
    }
    lambda_max[p] = impl::detail::total_order_max(lambda_max[p], tree.lambdas[e]);
  }
  const float inv = eps != 0.0f ? flush(1.0f / flush(eps)) : 0.0f;
  const bool single =
      allow_single_cluster && std::count_if(node_flags.begin(), node_flags.end(), [](std::int32_t f) { return f != 0; }) == 1;
  // The first edge (from edge 0) whose child is each point.
  std::vector<std::int64_t> first_edge(static_cast<std::size_t>(n_rows), -1);
  // Runs backwards so that the lowest edge index is written last and stays.
  if (single)
    for (std::int64_t e = tree.n_edges - 1; e >= 0; --e)
      if (tree.children[e] >= 0 && tree.children[e] < n_rows) first_edge[tree.children[e]] = e;
  std::vector<std::int32_t> labels(static_cast<std::size_t>(n_rows), -1);
  for (std::int64_t i = 0; i < n_rows; ++i) {
    const std::int64_t r = find(uf, i);
    if (r < n_rows) continue;
    if (r > n_rows) {
      labels[i] = static_cast<std::int32_t>(r - n_rows);
      continue;
    }
    if (!single) continue;
    const std::int64_t e = first_edge[i];
    if (e < 0)
      throw Refusal("hdbscan.do_labelling_on_host: point " + std::to_string(i) +
                    " does not appear as a child of any condensed edge; their std::find at extract.cuh:144 would "
                    "return end() and the next line dereferences it");
    // With epsilon 0.5 the threshold is 2: a root point with lambda 2.5 gets 0, one with 1.5 gets
    // -1. With epsilon 0 the point must reach the largest lambda among the root's edges.
    const float threshold = eps != 0.0f ? inv : lambda_max[n_rows];
    labels[i] = tree.lambdas[e] >= threshold ? 0 : -1;
  }
  return labels;
}

}  // namespace deruzo::hdbscan::host
