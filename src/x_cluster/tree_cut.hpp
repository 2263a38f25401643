#pragma once
// Entry 11: the agglomerative merge tree and its cut into flat clusters.
#include <cstdint>
#include <vector>

#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/out.hpp"

namespace deruzo::x_cluster::tree_cut {

// Moves heap[pos] toward the root of the binary min-heap while it is below its parent
// (start <= pos < heap size).
void _sift_down(std::vector<std::int64_t>& heap, std::int64_t start, std::int64_t pos);

// Entry 11: ints = [n, d, linkage, metric, edge_count, n_merges(, edge_format, n_clusters,
// use_threshold)], floats = [p(, distance_threshold)]; x, y as agglo_tree reads them.
// Without a cut (n_clusters absent or negative): [distances], [children], [n_components].
// With one: [distances], [children, labels], [n_components, clusters]; n_clusters 0 gives
// one cluster per root, a positive count (or, with use_threshold, 1 + the merges at or
// above the threshold) cuts the tree from its last merge down. Refuses what agglo_tree
// refuses, more clusters than samples, a cut of a tree without merges and a cut that
// reaches a leaf.
out::ClusterOut agglo_entry(host::host_ops::HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                            const std::vector<std::int64_t>& ints, const std::vector<double>& floats);

}  // namespace deruzo::x_cluster::tree_cut
