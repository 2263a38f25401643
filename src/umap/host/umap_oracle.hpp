#pragma once
// The UMAP pipeline: the fuzzy graph of a data set, the spectral start, the fit driver and
// the transform driver. Every stage refuses with deruzo::Refusal before it writes anything
// the caller sees; the results do not depend on the worker count.
#include <cstdint>
#include <span>
#include <vector>

#include "umap/params.hpp"
#include "umap/sparse_graph_cells.hpp"

namespace deruzo::umap::host {

// points: n_samples × n_features float32. Validates the record, refuses "UMAP input does not
// match its declared shape" and "UMAP input coordinates must be finite", runs the k-NN
// search (its refusals unchanged), puts each point in slot 0 of its own row (dropping the
// farthest neighbour when the search did not return it; "duplicate self index in UMAP
// neighbors" when it appears twice) and builds the graph.
SparseFuzzySimplicialGraph host_umap_fuzzy_graph(std::span<const float> points, std::int64_t n_samples,
                                                 std::int64_t n_features, const UMAPParams& params);

// The spectral embedding of the graph's positive edges (n_components + 1 vectors, first
// dropped, normalised, tol 1e-5) after the sign and scale pass: n × n_components. Refuses
// the graph validation's messages, "UMAP spectral graph has no edges", "... supports 1 to 32
// output dimensions", "... has too few samples", the embedding's own refusals, "UMAP
// spectral solver returned the wrong shape" and the post pass's messages.
std::vector<float> host_umap_spectral_initialize(SparseFuzzySimplicialGraph graph, std::int64_t n_components,
                                                 std::uint64_t seed);

// The whole fit: n_samples × n_components float32. An empty `initial` asks for the spectral
// start; `target` is read only when target_kind is not 0.
std::vector<float> host_umap_fit_transform(std::span<const float> points, std::int64_t n_samples,
                                           std::int64_t n_features, const UMAPParams& params,
                                           std::span<const float> initial, std::span<const float> target,
                                           std::int64_t target_kind, std::int64_t target_dim,
                                           std::int64_t target_n_neighbors, float target_weight);

// New points placed against a fitted embedding: n_query × n_components float32.
std::vector<float> host_umap_transform(std::span<const float> X_train, std::span<const float> E_train,
                                       std::span<const float> X_query, std::int64_t n_train, std::int64_t n_query,
                                       std::int64_t d, const UMAPParams& params);

}  // namespace deruzo::umap::host
