#pragma once
// Row norms of the linkage paths and the flat cut of a single-linkage dendrogram.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::hierarchy::checks {

// Squared row norms: 128 lanes of flushed fused multiply-adds (lane l takes columns l,
// l + 128, ...), a plain halving fold, then flushed. The brute-force search's norms.
std::vector<float> host_row_norms_pinned(std::span<const float> x, std::int64_t n_rows, std::int64_t n_cols);

// Flat labels (n values in [0, n_clusters)) of the dendrogram `children` (2·(n − 1) ids, merge
// r forming cluster n + r) cut into n_clusters clusters: the clusters below the last
// n_clusters − 1 merges are labelled in descending id order (label 0 to the largest id),
// and every row takes the label of its nearest labelled ancestor. Precondition (checked by
// the caller): 1 <= n_clusters <= n; a children list that is not a single-tree dendrogram
// ends the process when the upward walk leaves it.
std::vector<std::int32_t> host_extract_flattened_clusters(std::span<const std::int32_t> children,
                                                          std::int64_t n_clusters, std::int64_t n);

}  // namespace deruzo::hierarchy::checks
