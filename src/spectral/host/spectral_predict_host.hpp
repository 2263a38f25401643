#pragma once
// Out-of-sample spectral clustering: new rows placed into a fitted model by a Nyström
// extension of the training embedding, then assigned to the nearest k-means centroid.
#include <cstdint>
#include <span>
#include <vector>

#include "spectral/impl/spectral_predict_common.hpp"

namespace deruzo::spectral::host {

using impl::SpectralPredictionState;

// Fixed-width slots of query rows: s columns (int32) and weights per row, row-major.
struct SpectralSlots {
  std::int64_t s = 0;
  std::vector<std::int32_t> cols;
  std::vector<float> weights;
};

// The slots of n_rows query rows from their k neighbour indices (n_rows × k, row-major):
// each row's indices in ascending order, each with weight 0.5 (the query's half of the
// symmetrised connectivity, since no training row has the query among its neighbours).
SpectralSlots spectral_slots_from_knn(std::span<const std::uint32_t> indices, std::int64_t n_rows, std::int64_t k);

// Slot columns are int32 node ids: refuses n_train past 2^31 - 1 with "spectral_predict:
// n_train=<n> is past the int32 range of node ids; refused by name".
void host_refuse_n_train_past_int32(std::int64_t n_train);

struct SpectralPrediction {
  std::vector<std::int32_t> labels;  // n_query
  std::vector<float> embedding;      // n_query × n_components, row-major
};

// X: n_query rows of n_features values (affinity 0, nearest_neighbors) or of n_train
// affinities to the training rows (affinity 1, precomputed); train: n_train × n_features,
// read only for affinity 0. Refuses, in order: affinity not 0 or 1, n_train < 2, n_train
// past the int32 column ids, n_query < 1, n_components outside [1, n_train), n_clusters
// outside [1, n_train], for affinity 0 n_features < 1 and n_neighbors outside [1, n_train],
// a state that does not match the counts, an eigenvalue 1 + theta_j below 0.001 in
// magnitude (or NaN), a list shorter than its shape, and for affinity 1 the first
// non-finite or negative non-zero affinity. Every check precedes the computation. Rows are
// extended in parallel; the bits do not depend on the worker count.
SpectralPrediction host_spectral_predict(std::span<const float> X, std::span<const float> train,
                                         std::int64_t n_train, std::int64_t n_query, std::int64_t n_features,
                                         std::int64_t n_components, std::int64_t n_clusters,
                                         std::int64_t n_neighbors, std::int64_t affinity,
                                         const SpectralPredictionState& state);

}  // namespace deruzo::spectral::host
