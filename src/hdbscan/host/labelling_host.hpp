#pragma once
// Labelling of the points from the selected clusters of a condensed tree.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "hdbscan/impl/condensed_hierarchy.hpp"

namespace deruzo::hdbscan::host {

// Union-find over condensed-tree node ids: entry 2k the parent of k, 2k + 1 its rank.
struct TreeUnionFind {
  std::int64_t size = 0;
  std::vector<std::int32_t> data;
};

TreeUnionFind make_tree_union_find(std::int64_t size);
// Root of x, compressing the walked path onto it.
std::int64_t find(TreeUnionFind& uf, std::int64_t x);

// Cluster index (node id - n_leaves) of each point's nearest selected ancestor, or -1 for
// noise; root points count only under the single-cluster rule. node_flags: 1 at
// n_leaves + c for each selected cluster c. Refuses a root point that is the child of no
// edge while the single-cluster rule holds.
std::vector<std::int32_t> do_labelling_on_host(const impl::condensed_hierarchy::CondensedHierarchy& tree,
                                               std::span<const std::int32_t> node_flags, std::int64_t n_rows,
                                               bool allow_single_cluster, float cluster_selection_epsilon);

}  // namespace deruzo::hdbscan::host
