/*
 * Gathers the points under a dendrogram node with a level-by-level walk and attaches them directly
 * to one condensed cluster.
 */
#include "hdbscan/impl/detail/condense.hpp"

#include "runtime/runtime.hpp"

namespace deruzo::hdbscan::impl::detail {

std::vector<std::int32_t> bfs_from_node_host(std::int64_t node, std::int64_t n_leaves,
                                             std::span<const std::int32_t> children) {
  std::vector<std::int32_t> out;
  std::vector<std::int32_t> level{static_cast<std::int32_t>(node)};
  while (!level.empty()) {
    out.insert(out.end(), level.begin(), level.end());
    std::vector<std::int32_t> next;
    for (std::int32_t x : level) {
      if (x < n_leaves) continue;
      // Internal node n_leaves + k keeps its children at 2k and 2k + 1: with 4 leaves, node 5
      // reads entries 2 and 3.
      const std::size_t at = static_cast<std::size_t>(2 * (x - n_leaves));
      if (at + 1 >= children.size()) DERUZO_ABORT("bfs_from_node_host: node outside the dendrogram");
      next.push_back(children[at]);
      next.push_back(children[at + 1]);
    }
    level.swap(next);
  }
  return out;
}

void _add_edge(EdgeLists& edges, std::int32_t parent, std::int32_t child, float lambda, std::int32_t size) {
  edges.parents.push_back(parent);
  edges.children.push_back(child);
  edges.lambdas.push_back(lambda);
  edges.sizes.push_back(size);
}

// Internal nodes of the walk get no edge, but they are flagged along with the points and sub_root
// itself. relabel[node] must hold the condensed id before the call, because every edge added here
// copies it.
void _collapse_host(std::int64_t sub_root, std::int64_t node, std::int64_t n_leaves,
                    std::span<const std::int32_t> children, float lambda, std::span<const std::int64_t> relabel,
                    std::vector<std::uint8_t>& ignore, EdgeLists& edges) {
  const std::vector<std::int32_t> walk = bfs_from_node_host(sub_root, n_leaves, children);
  const auto parent = static_cast<std::int32_t>(relabel[node]);
  for (std::int32_t x : walk)
    if (x < n_leaves) _add_edge(edges, parent, x, lambda, 1);
  for (std::int32_t x : walk) {
    if (x < 0 || static_cast<std::size_t>(x) >= ignore.size()) DERUZO_ABORT("_collapse_host: node outside the dendrogram");
    ignore[x] = 1;
  }
}

}  // namespace deruzo::hdbscan::impl::detail
