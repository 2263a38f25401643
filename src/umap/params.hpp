#pragma once
// The parameter record every UMAP call carries and its validation.
#include <cstdint>

namespace deruzo::umap {

// Six int64 fields, then nine float32 fields; a and b both 0 ask for the fitted curve.
struct UMAPParams {
  std::int64_t n_neighbors = 15;
  std::int64_t n_components = 2;
  std::int64_t n_epochs = 0;
  std::int64_t seed = 0;
  std::int64_t negative_sample_rate = 5;
  std::int64_t metric = -1;
  float local_connectivity = 1.0f;
  float set_op_mix_ratio = 1.0f;
  float min_dist = 0.1f;
  float spread = 1.0f;
  float learning_rate = 1.0f;
  float repulsion_strength = 1.0f;
  float minkowski_p = 2.0f;
  float a = 0.0f;
  float b = 0.0f;

  // Refuses (deruzo::Refusal) with the first broken rule, tested in this order: samples,
  // neighbours, components, local_connectivity, mix ratio, min_dist/spread, learning rate,
  // repulsion, negative samples, epochs, metric, Minkowski p, a/b pairing. Finiteness is
  // decided on the bits; -0 passes the non-negative rules. Pure.
  void validate(std::int64_t n_samples) const;
};

// The metric codes the k-NN search computes for UMAP (-1: Euclidean).
bool umap_metric_admitted(std::int64_t metric);

}  // namespace deruzo::umap
