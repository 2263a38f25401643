#pragma once
// A categorical or metric target folded into the fuzzy graph of a supervised fit.
#include <cstdint>
#include <span>

#include "umap/sparse_graph_cells.hpp"

namespace deruzo::umap::host {

// target_kind 1: one float32 label per point (-1 unknown); edges between equal labels kept,
// unknown ends damped by e^-1, different labels by exp(-2.5 / (1 - target_weight)) (dropped
// at target_weight >= 1). Any other kind: target_dim values per point; the fuzzy graph of the
// target (target_n_neighbors, Euclidean) is intersected with the data graph by the mix
// exponent of target_weight. Both end with the reset of local connectivity. Refuses "UMAP
// supervised target length differs from n_samples", "UMAP supervised target graph size
// differs", and the target graph's own messages. The inputs are not changed.
SparseFuzzySimplicialGraph host_supervise_graph(const SparseFuzzySimplicialGraph& graph, std::span<const float> target,
                                                std::int64_t n_samples, std::int64_t target_kind,
                                                std::int64_t target_dim, std::int64_t target_n_neighbors,
                                                float target_weight, std::uint64_t seed);

}  // namespace deruzo::umap::host
