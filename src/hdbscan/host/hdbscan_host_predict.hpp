#pragma once
// HDBSCAN prediction from a fitted model held in caller arrays: approximate labels and
// probabilities of new points, and soft-clustering membership vectors of new points and of
// training rows. float32 in a fixed order with explicit flushing; results do not depend
// on the worker count. Every refusal (deruzo::Refusal) comes before any result exists.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hdbscan/impl/prediction_data.hpp"

namespace deruzo::hdbscan::host {

using impl::prediction_data::PredictionData;

struct ApproximatePrediction {
  std::vector<std::int32_t> labels;   // nq, in [0, n_selected) or -1
  std::vector<float> probabilities;   // nq
  std::vector<std::int32_t> nearest;  // nq training rows, -1 when no neighbour qualified
  std::vector<float> lambdas;         // nq prediction lambdas
};

// Refuses the first NaN or infinity of points (nq x d, row-major) by row and column.
void refuse_nonfinite_queries(std::span<const float> points, std::int64_t nq, std::int64_t d);

// X: m x d training rows; core_dists, labels: m; lambdas: n_edges; deaths: n_clusters;
// selected_clusters: n_selected; index_into_children: n_edges + 1; points: nq x d.
// Refuses nq < 1, non-finite queries, min_samples < 2, (min_samples - 1)·2 > m, then data
// the pass would read out of range: a label outside [-1, n_selected), a selected node
// outside the condensed clusters, an edge index outside the edges for a selected node
// above the root. A query with no qualifying neighbour gets label -1 and probability 0.
ApproximatePrediction hdbh_approximate_predict(std::span<const float> X, std::int64_t m, std::int64_t d,
                                               std::span<const float> core_dists, std::span<const std::int32_t> labels,
                                               std::span<const float> lambdas, std::int64_t n_leaves,
                                               std::span<const float> deaths,
                                               std::span<const std::int32_t> selected_clusters,
                                               std::span<const std::int32_t> index_into_children,
                                               std::span<const float> points, std::int64_t nq,
                                               std::int64_t min_samples);

// Rescales values[offset .. offset + n) so that they sum to 1 (a zero sum leaves them).
void hdbh_soft_normalize(std::span<float> values, std::int64_t offset, std::int64_t n);

// The prediction data rebuilt from the caller's five arrays (n_selected and n_exemplars
// are the lengths of selected_clusters and exemplars).
PredictionData _hdbh_soft_pd(std::int64_t n_leaves, std::int64_t n_edges, std::int64_t n_clusters,
                             std::span<const float> deaths, std::span<const std::int32_t> selected_clusters,
                             std::span<const std::int32_t> index_into_children,
                             std::span<const std::int32_t> exemplars,
                             std::span<const std::int32_t> exemplar_label_offsets);

// The soft pass over n_points rows (n_points x n_selected result). mode 0: new points, placed
// at nearest[r] with prediction lambda plam[r] (a point with nearest -1 gets a zero row);
// mode 1: training rows row0 + r. Preconditions: refuse_soft_clustering_inputs passed.
// Points run on the parallel-for; each writes only its own row.
std::vector<float> hdbh_soft_pass(int mode, std::span<const float> points, std::int64_t n_points, std::int64_t d,
                                  std::span<const float> X, std::span<const std::int32_t> parents,
                                  std::span<const float> lambdas, const PredictionData& pd,
                                  std::span<const std::int32_t> nearest, std::span<const float> plam,
                                  std::int64_t row0);

// Membership vectors of nq new points (nq x n_selected).
std::vector<float> hdbh_membership_vector(std::span<const float> X, std::int64_t m, std::int64_t d,
                                          std::span<const float> core_dists, std::span<const std::int32_t> labels,
                                          std::span<const std::int32_t> parents, std::span<const float> lambdas,
                                          std::int64_t n_edges, std::int64_t n_clusters, std::span<const float> deaths,
                                          std::span<const std::int32_t> selected_clusters,
                                          std::span<const std::int32_t> index_into_children,
                                          std::span<const std::int32_t> exemplars,
                                          std::span<const std::int32_t> exemplar_label_offsets,
                                          std::span<const float> points, std::int64_t nq, std::int64_t min_samples);

// Membership vectors of training rows row0 .. row0 + count - 1 (count x n_selected).
std::vector<float> hdbh_all_points_membership_vectors(
    std::span<const float> X, std::int64_t m, std::int64_t d, std::span<const std::int32_t> parents,
    std::span<const float> lambdas, std::int64_t n_edges, std::int64_t n_clusters, std::span<const float> deaths,
    std::span<const std::int32_t> selected_clusters, std::span<const std::int32_t> index_into_children,
    std::span<const std::int32_t> exemplars, std::span<const std::int32_t> exemplar_label_offsets, std::int64_t row0,
    std::int64_t count);

}  // namespace deruzo::hdbscan::host
