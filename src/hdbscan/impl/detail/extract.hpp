#pragma once
// Membership probabilities of the labelled points.
#include <cstdint>
#include <span>
#include <vector>

#include "hdbscan/impl/condensed_hierarchy.hpp"

namespace deruzo::hdbscan::impl::detail {

// n_rows probabilities in [0, 1]: how long each labelled point stays in its cluster
// relative to the cluster's largest lambda; noise gets 0. Refuses an edge whose parent is
// not a cluster node of the tree.
std::vector<float> probabilities_from_labels_host(const condensed_hierarchy::CondensedHierarchy& tree,
                                                  std::span<const std::int32_t> labels,
                                                  std::span<const std::int32_t> inverse_label_map,
                                                  std::int64_t n_rows);

// The larger (smaller) of a and b with -0 below +0 and every NaN above +inf; a tie keeps a.
float total_order_max(float a, float b);
float total_order_min(float a, float b);

}  // namespace deruzo::hdbscan::impl::detail
