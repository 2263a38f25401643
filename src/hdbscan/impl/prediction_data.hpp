#pragma once
// The prediction data of a fitted HDBSCAN model (cluster deaths, exemplars grouped by
// label, the selected clusters' node ids, child -> edge index) and the checks that make a
// caller's copy of it safe to walk.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace deruzo::hdbscan::impl::prediction_data {

struct PredictionData {
  std::int64_t n_leaves = 0;
  std::int64_t n_edges = 0;
  std::int64_t n_clusters = 0;
  std::int64_t n_selected = 0;
  std::int64_t n_exemplars = 0;
  std::vector<float> deaths;                          // n_clusters; -FLT_MAX for a cluster that is no parent
  std::vector<std::int32_t> exemplars;                // n_exemplars rows, by label then row
  std::vector<std::int32_t> exemplar_label_offsets;   // n_selected + 1
  std::vector<std::int32_t> selected_clusters;        // n_selected node ids
  std::vector<std::int32_t> index_into_children;      // n_edges + 1; -1 where no edge has that child
};

// Builds the prediction data from the condensed tree (parents, children, lambdas, sizes:
// n_edges values each), labels (n_leaves, -1 noise) and inverse_label_map (n_selected).
// Refuses (deruzo::Refusal, "hdbscan.generate_prediction_data: ...") short arrays, a parent
// outside the condensed clusters, an exemplar label outside [0, n_selected), a label with
// no exemplar at or past the end, a child outside [0, n_edges]. Pure; serial.
PredictionData generate_prediction_data_host(std::span<const std::int32_t> parents,
                                             std::span<const std::int32_t> children, std::span<const float> lambdas,
                                             std::span<const std::int32_t> sizes, std::int64_t n_edges,
                                             std::int64_t n_leaves, std::int64_t n_clusters,
                                             std::span<const std::int32_t> labels,
                                             std::span<const std::int32_t> inverse_label_map, std::int64_t n_selected);

// Refuses, with `name` leading the message, a tree and prediction data that the soft
// clustering pass cannot walk: wrong shape or counts, offsets that do not span the
// exemplars, a selected cluster without exemplars or outside the condensed clusters, an
// exemplar outside the training rows, a parent outside the clusters, a non-finite lambda or
// death, a child index outside the edges, a cluster whose parent id is not smaller. Once it
// passes, every index the pass computes lies in its list and every upward walk ends.
void refuse_soft_clustering_inputs(std::span<const std::int32_t> parents, std::span<const float> lambdas,
                                   const PredictionData& pd, std::int64_t n_rows, const std::string& name);

}  // namespace deruzo::hdbscan::impl::prediction_data
