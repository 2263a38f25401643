#pragma once
// The HDBSCAN fit on float32 rows and its stages: core distances, the mutual-reachability
// spanning tree (dense Boruvka or sparse Prim), the dendrogram, the condensed tree,
// stabilities and selection, labelling. Every stage checks its inputs first and throws
// deruzo::Refusal with the exact message; results do not depend on the worker count.
#include <cstdint>
#include <span>
#include <vector>

#include "hdbscan/impl/condensed_hierarchy.hpp"

namespace deruzo::hdbscan::host {

using impl::condensed_hierarchy::CondensedHierarchy;

// Unsigned weight key: order-preserving image of a float32 (-0 below +0), any NaN 0xFFFFFFFE.
std::uint32_t weight_key_unsigned(float w);
// Signed weight key of the Boruvka triples: the unsigned key with the top bit flipped.
std::int32_t weight_key_signed(float w);

// The spanning tree of m vertices: m - 1 edges and the Boruvka round count.
struct SpanningTree {
  std::vector<std::int32_t> src, dst;
  std::vector<float> weights;
  std::int64_t rounds = 0;
};

// Single-linkage dendrogram: merge g joins children[2g], children[2g+1] at deltas[g] and
// holds sizes[g] points; it creates node m + g.
struct Dendrogram {
  std::vector<std::int32_t> children;
  std::vector<float> deltas;
  std::vector<std::int32_t> sizes;
};

// Core distance of each row (n x d, row-major): its k-th smallest Euclidean distance to
// any row, itself included. Refuses non-finite results.
std::vector<float> hdbh_core_distances(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t k);
// The n x n mutual-reachability matrix (diagonal 3.4028235e38); refuses NaN, then
// infinite cells. Rows run in parallel ranges; every cell has one fixed chain.
std::vector<float> hdbh_mutual_reachability(std::span<const float> x, std::int64_t n, std::int64_t d,
                                            std::span<const float> core, float alpha);
// Minimum spanning tree of the matrix by Boruvka rounds, edges in the order found.
SpanningTree hdbh_boruvka(std::span<const float> mr, std::int64_t m);
// The Boruvka tree in edge order (weight key, lo, hi), src < dst; vertex ids below 2^16.
SpanningTree hdbh_sort_tree(SpanningTree tree);
// The same sorted tree by Prim's method, weights computed per step (no matrix); refuses
// a non-finite weight.
SpanningTree hdbh_sparse_prim(std::span<const float> x, std::int64_t m, std::int64_t d, std::span<const float> core,
                              float alpha);
Dendrogram hdbh_dendrogram(std::span<const std::int32_t> src, std::span<const std::int32_t> dst,
                           std::span<const float> weights, std::int64_t n_edges);
CondensedHierarchy hdbh_condense(std::span<const std::int32_t> children, std::span<const float> deltas,
                                 std::span<const std::int32_t> sizes, std::int64_t min_cluster_size,
                                 std::int64_t n_rows);
std::vector<float> hdbh_stabilities(const CondensedHierarchy& tree);
// Selection flags per cluster (EOM 0 or LEAF 1, the size cap, the single-cluster rule and
// the epsilon merge).
std::vector<std::int32_t> hdbh_select(const CondensedHierarchy& tree, std::span<const float> stabilities,
                                      std::int64_t method, bool allow_single_cluster, std::int64_t max_cluster_size,
                                      float cluster_selection_epsilon);

struct FitResult {
  std::vector<std::int32_t> labels;  // compact labels, -1 noise
  std::vector<float> core;
  std::int64_t n_selected = 0;
  std::int64_t noise = 0;
  std::int64_t rounds = 0;
  std::int64_t n_clusters = 0;
  CondensedHierarchy tree;
  std::vector<std::int32_t> inverse_label_map;
};

// The whole fit; graph 0 automatic (dense up to 46340 rows), 1 dense, 2 sparse. The nine
// parameter checks come before any work.
FitResult hdbh_fit(std::span<const float> x, std::int64_t n_rows, std::int64_t n_cols, std::int64_t min_samples,
                   std::int64_t min_cluster_size, std::int64_t max_cluster_size, float alpha,
                   bool allow_single_cluster, std::int64_t cluster_selection_method,
                   float cluster_selection_epsilon, std::int64_t metric, std::int64_t graph);

}  // namespace deruzo::hdbscan::host
