#pragma once
// Walks of the single-linkage dendrogram used while condensing it.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::hdbscan::impl::detail {

// The four growing edge lists of the condensed tree.
struct EdgeLists {
  std::vector<std::int32_t> parents, children, sizes;
  std::vector<float> lambdas;
};

// `node` and every dendrogram node under it, breadth-first, left child first.
std::vector<std::int32_t> bfs_from_node_host(std::int64_t node, std::int64_t n_leaves,
                                             std::span<const std::int32_t> children);
// Appends (parent, child, lambda, size).
void _add_edge(EdgeLists& edges, std::int32_t parent, std::int32_t child, float lambda, std::int32_t size);
// One edge (relabel[node], point, lambda, 1) per point under sub_root, in walk order;
// flags every node of the walk in `ignore`.
void _collapse_host(std::int64_t sub_root, std::int64_t node, std::int64_t n_leaves,
                    std::span<const std::int32_t> children, float lambda, std::span<const std::int64_t> relabel,
                    std::vector<std::uint8_t>& ignore, EdgeLists& edges);

}  // namespace deruzo::hdbscan::impl::detail
