#pragma once
// CSR offsets over the edges of a condensed tree.
#include <cstdint>
#include <span>
#include <vector>

#include "hdbscan/impl/condensed_hierarchy.hpp"

namespace deruzo::hdbscan::impl::detail {

// n + 1 running counts of the rows (0, c0, c0 + c1, ..., total); refuses a row outside [0, n).
std::vector<std::int32_t> sorted_rows_to_indptr(std::span<const std::int32_t> rows, std::int64_t n);
// Offsets by parent of the tree's edges (parents sorted by the packed (parent, child) key),
// n_clusters + 1 entries; parent values index the clusters directly.
std::vector<std::int32_t> select_parent_csr(const condensed_hierarchy::CondensedHierarchy& tree);

}  // namespace deruzo::hdbscan::impl::detail
