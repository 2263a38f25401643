/*
 * Turns binary predictions into labels or probability pairs, and class codes into one-vs-rest
 * targets.
 */
#include "gaussian_process/unnorm.hpp"

#include <string>

#include "common/refusal.hpp"

namespace deruzo::gaussian_process {

void gpc_binary_out(const float* mean, const double* proba, std::int64_t n, std::int64_t kind,
                    std::int64_t* labels, double* pairs) {
  // Refused even when n is 0, before either output is touched.
  if (kind != 1 && kind != 2) throw Refusal("gpc_predict: unknown output kind " + std::to_string(kind));
  const std::int64_t rows = n > 0 ? n : 0;
  if (kind == 1) {
    for (std::int64_t j = 0; j < rows; ++j) labels[j] = mean[j] > 0.0f ? 1 : 0;
    return;
  }
  for (std::int64_t j = 0; j < rows; ++j) {
    const double p = proba[j];
    // Class 0 comes first: p = 0.25 gives (0.75, 0.25).
    pairs[2 * j] = 1.0 - p;
    pairs[2 * j + 1] = p;
  }
}

std::vector<float> gpc_ovr_targets(std::span<const std::int32_t> codes, std::int64_t n, std::int64_t k) {
  // codes must hold at least n entries; n <= 0 gives an empty result.
  std::vector<float> t(static_cast<std::size_t>(n > 0 ? n : 0));
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::int64_t>(codes[i]) == k ? 1.0f : 0.0f;
  return t;
}

}  // namespace deruzo::gaussian_process
