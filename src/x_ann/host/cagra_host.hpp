#pragma once
// Exact k-NN rows of a matrix, the CAGRA fixed-degree graph pruned from them, and the
// seeded best-first walk that searches such a graph. Distances are squared Euclidean,
// accumulated over ascending features with a fused multiply-add and subnormals flushed, so
// every result is independent of the worker count. Matrices are row-major.
#include <cstdint>
#include <vector>

namespace deruzo::x_ann::host {

// For each of the n rows of x (n × d) its k nearest other rows by (squared distance, index)
// under IEEE comparisons (a NaN distance never enters a full list nor passes an entry):
// out_dist / out_idx, n × k. Caller's contract: n >= 2, d >= 1, 1 <= k <= n - 1.
void knn_rows_host(const float* x, std::int64_t n, std::int64_t d, std::int64_t k, float* out_dist,
                   std::int32_t* out_idx);

// The rank-based pruning: per row, graph_degree neighbours of its k-NN list `knn` (n × k)
// by ascending two-hop detour count, ties by closeness. Refuses "CAGRA: the k-NN graph has
// too few distinct neighbors for graph_degree" when a row runs out of candidates.
std::vector<std::int32_t> cagra_prune(std::int64_t n, std::int64_t k, const std::vector<std::int32_t>& knn,
                                      std::int64_t graph_degree);

// Keeps the first floor(graph_degree / 2) entries of each pruned row and fills the rest with
// the rows pointing to it (first recorded first), then the remaining pruned entries.
std::vector<std::int32_t> cagra_reverse_merge(std::int64_t n, std::int64_t graph_degree,
                                              const std::vector<std::int32_t>& out);

// The graph (n × graph_degree) of x (n × d): k-NN rows with k = intermediate_graph_degree,
// the pruning, the reverse merge. Caller's contract: d >= 1 and 1 <= graph_degree <=
// intermediate_graph_degree <= n - 1. Refuses as cagra_prune.
std::vector<std::int32_t> cagra_build_host(const float* x, std::int64_t n, std::int64_t d,
                                           std::int64_t intermediate_graph_degree, std::int64_t graph_degree);

// True when each of the `entries` values at graph is a row of [0, n), 1 <= n <= 2^31 - 1.
// Reads only; the parts run on the workers.
bool cagra_graph_in_range(const std::int32_t* graph, std::int64_t entries, std::int64_t n);

// For each of the m queries (m × d) the k best rows reached by the walk over `graph`
// (n × graph_degree, every entry in [0, n), checked by the caller) from n_seeds seeds (evenly
// spaced rows when rs is 0, else SplitMix64 draws of rs): out_dist / out_idx (m × k), an
// unreached slot (0.0, -1). Caller's contract: m, k, search_width, max_iterations >= 1,
// itopk_size >= k, 1 <= n_seeds <= n. plain: the step-by-step form, for a call whose
// buffers share memory: one walk at a time, the queries in index order, every distance
// flushed as it goes (same bits when the buffers lie apart).
void cagra_search_host(const float* x, std::int64_t n, std::int64_t d, const std::int32_t* graph,
                       std::int64_t graph_degree, const float* queries, std::int64_t m, std::int64_t k,
                       std::int64_t itopk_size, std::int64_t search_width, std::int64_t max_iterations,
                       std::int64_t n_seeds, float* out_dist, std::int32_t* out_idx, std::uint64_t rs,
                       bool plain = false);

}  // namespace deruzo::x_ann::host
