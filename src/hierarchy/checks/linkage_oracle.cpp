/*
 * Supplies row norms through the core search code and cuts a dendrogram into flat labels. The cut
 * relies on merge r holding positions 2r and 2r + 1 of children: it numbers the clusters just
 * below the last merges, then walks each lower node upward until it meets a label. Malformed input
 * aborts the process.
 */
#include "hierarchy/checks/linkage_oracle.hpp"

#include <algorithm>

#include "core/knn_host_search.hpp"
#include "hierarchy/impl/sparse/op/sort.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::hierarchy::checks {

std::vector<float> host_row_norms_pinned(std::span<const float> x, std::int64_t n_rows, std::int64_t n_cols) {
  return core::host_row_norms(x, n_rows, n_cols);
}

std::vector<std::int32_t> host_extract_flattened_clusters(std::span<const std::int32_t> children,
                                                          std::int64_t n_clusters, std::int64_t n) {
  std::vector<std::int32_t> labels(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0);
  // One cluster needs no tree, so children is not read.
  if (n_clusters <= 1) return labels;
  const std::int64_t E = 2 * (n - 1);
  if (n_clusters > n || children.size() < static_cast<std::size_t>(E))
    DERUZO_ABORT("host_extract_flattened_clusters: n_clusters or children outside the dendrogram");
  std::int64_t top = -1;
  for (std::int64_t t = 0; t < E; ++t) {
    const std::int32_t v = children[static_cast<std::size_t>(t)];
    if (v < 0) DERUZO_ABORT("host_extract_flattened_clusters: negative id in children");
    top = std::max<std::int64_t>(top, v);
  }
  const std::int64_t n_vertices = top + 1;
  std::vector<std::int32_t> levels(static_cast<std::size_t>(n_vertices), 0);
  // Records which merge consumes each node, so the walk below can climb from any id.
  for (std::int64_t t = 0; t < E; ++t) levels[static_cast<std::size_t>(children[static_cast<std::size_t>(t)])] = static_cast<std::int32_t>(t / 2);
  // At least 2n - 1 entries, so the final copy can read every row even when the ids in children
  // are small.
  std::vector<std::int32_t> label(static_cast<std::size_t>(std::max(n_vertices, 2 * n - 1)), -1);
  // With n = 5 and n_clusters = 3, the last two merges hold 4 child ids. One is itself a merge
  // above the cut, id 7, and the other 3 are the clusters.
  const std::int64_t tail = 2 * (n_clusters - 1);
  std::vector<std::uint64_t> keys;
  std::vector<std::int64_t> idx;
  for (std::int64_t t = E - tail; t < E; ++t) {
    // Subtracting from the largest int32 makes an ascending sort deliver the ids in descending
    // order.
    keys.push_back(2147483647u - static_cast<std::uint32_t>(children[static_cast<std::size_t>(t)]));
    idx.push_back(t);
  }
  impl::sparse::op::merge_sort_u64_with_index_host(keys, idx);
  // Sorted descending by id: the last n_clusters of them lie below the cut.
  for (std::int64_t a = 0; a < n_clusters; ++a) {
    const std::uint64_t id = 2147483647u - keys[static_cast<std::size_t>(tail - n_clusters + a)];
    label[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(a);
  }
  const std::int64_t cut_level = n - n_clusters;
  for (std::int64_t t = 0; t < n_vertices && t < E; ++t) {
    std::int64_t level = t / 2;
    // Nodes consumed by later merges lie above the cut or already have a label.
    if (level > cut_level) continue;
    const std::int32_t node = children[static_cast<std::size_t>(t)];
    std::int64_t x = node;
    std::int32_t l = label[static_cast<std::size_t>(x)];
    while (l == -1) {
      // The merge at this level formed node n + level, which is the parent.
      x = n + level;
      if (x >= n_vertices) DERUZO_ABORT("host_extract_flattened_clusters: the walk left the dendrogram");
      level = levels[static_cast<std::size_t>(x)];
      l = label[static_cast<std::size_t>(x)];
    }
    label[static_cast<std::size_t>(node)] = l;
  }
  for (std::int64_t i = 0; i < n; ++i) labels[static_cast<std::size_t>(i)] = label[static_cast<std::size_t>(i)];
  return labels;
}

}  // namespace deruzo::hierarchy::checks
