#pragma once
// The prediction state of a spectral clustering fit: what spectral_predict needs to place
// new rows by a Nyström extension of the training embedding.
#include <cstdint>
#include <string>
#include <vector>

namespace deruzo::spectral::impl {

// k = n_components, n = n_train. theta: k operator eigenvalues, largest first; embedding:
// n × k row-major eigenvector entries before the division by degree_sqrt; degree_sqrt: n
// values; centroids: n_clusters × k row-major. Four empty lists when no state was kept.
struct SpectralPredictionState {
  std::vector<float> theta;
  std::vector<float> embedding;
  std::vector<float> degree_sqrt;
  std::vector<float> centroids;
};

// The shortest decimal text that reads back as the same float32 (values in messages).
std::string f32_text(float v);

// Refuses, when any of the four lengths differs from the counts above, with
// "spectral_predict: the prediction data does not match n_train=<n>, n_components=<k>,
// n_clusters=<c>; refused by name". The products are never formed past int64.
void spectral_predict_check_state(const SpectralPredictionState& state, std::int64_t n_train,
                                  std::int64_t n_components, std::int64_t n_clusters);

}  // namespace deruzo::spectral::impl
