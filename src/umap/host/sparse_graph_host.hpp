#pragma once
// The fuzzy simplicial graph from k-NN lists, the graph operations other stages use (a new
// CSR on an old graph, the reset of local connectivity) and the CSR validation.
#include <cstdint>
#include <span>
#include <vector>

#include "umap/sparse_graph_cells.hpp"

namespace deruzo::umap::host {

// knn_indices (uint32) and knn_distances (float32): n × k, row-major, slot 0 of row i being
// i, then neighbours by non-decreasing distance. Refuses (deruzo::Refusal), in order:
// "invalid UMAP k-NN graph shape", "UMAP k-NN arrays do not match their shape", "UMAP set
// operation mix ratio must be finite", "... must be in [0, 1]", then per row "UMAP expects
// self in k-NN slot zero" and "UMAP k-NN distances must be finite and sorted", "UMAP sigma
// search did not bracket its target", "UMAP k-NN index is invalid or repeats self". The
// sigma search and the per-row memberships run over worker ranges; the bits do not depend
// on the worker count.
SparseFuzzySimplicialGraph sparse_fuzzy_simplicial_graph(std::span<const std::uint32_t> knn_indices,
                                                         std::span<const float> knn_distances, std::int64_t n_samples,
                                                         std::int64_t n_neighbors, float set_op_mix_ratio,
                                                         float local_connectivity);

// The graph with its symmetrised CSR replaced by the three lists; nothing is checked.
SparseFuzzySimplicialGraph _host_with_csr(const SparseFuzzySimplicialGraph& graph, std::vector<std::int64_t> offsets,
                                          std::vector<std::uint32_t> columns, std::vector<float> weights);

// Each row scaled by its largest weight, then united with its transpose (p + q - p·q),
// zero results dropped. Never refuses.
SparseFuzzySimplicialGraph host_reset_local_connectivity(const SparseFuzzySimplicialGraph& graph);

// Checks the symmetrised CSR and returns its largest weight (0 when all are 0). Refuses
// with the first of "UMAP sparse graph shape mismatch", "... terminal offset mismatch",
// "... offset out of range", "... needs unique sorted nonself columns", "... weight is
// invalid" (non-finite or negative; -0 passes).
float host_validate_sparse_weights(const SparseFuzzySimplicialGraph& graph);

}  // namespace deruzo::umap::host
