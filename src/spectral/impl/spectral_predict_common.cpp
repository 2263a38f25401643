/*
 * Supports prediction with a length check of the fitted state and a float formatter for messages.
 * The check compares the four lists with the counts given by the caller and throws on a mismatch;
 * it does not look at the values.
 */
#include "spectral/impl/spectral_predict_common.hpp"

#include <charconv>
#include <string>

#include "common/refusal.hpp"

namespace deruzo::spectral::impl {

namespace {

// Demands an exact length, and an overflowing product counts as a mismatch.
bool holds(const std::vector<float>& v, std::int64_t a, std::int64_t b) {
  std::int64_t want = 0;
  return !__builtin_mul_overflow(a, b, &want) && static_cast<std::int64_t>(v.size()) == want;
}

}  // namespace

std::string f32_text(float v) {
  char buf[32];
  // The shortest form of a float32 fits easily in 32 characters. to_chars writes no terminating
  // zero, so the string is built up to r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void spectral_predict_check_state(const SpectralPredictionState& state, std::int64_t n_train,
                                  std::int64_t n_components, std::int64_t n_clusters) {
  if (!holds(state.theta, n_components, 1) || !holds(state.embedding, n_components, n_train) ||
      !holds(state.degree_sqrt, n_train, 1) || !holds(state.centroids, n_clusters, n_components))
    throw Refusal("spectral_predict: the prediction data does not match n_train=" + std::to_string(n_train) +
                  ", n_components=" + std::to_string(n_components) + ", n_clusters=" + std::to_string(n_clusters) +
                  "; refused by name");
}

}  // namespace deruzo::spectral::impl
