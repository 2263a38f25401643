/*
 * Labels each row of X with the label of its nearest reference row, comparing it against every
 * reference row in turn. Shapes and buffer lengths are checked before any distance is computed.
 * Cosine input is first converted to unit rows and then handled as metric 0. An optional threshold
 * can leave a row without a match.
 */
#include "core/labeled_reference_host_predict.hpp"

#include <cmath>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/cosine_rows.hpp"

namespace deruzo::core {

void labeled_reference_validate(std::int64_t n_ref, std::int64_t n_rows, std::int64_t n_features,
                                std::int64_t metric) {
  if (n_ref < 1)
    throw Refusal(
        "labeled_reference_predict: the fitted model holds no reference rows (a DBSCAN fit with no core sample "
        "predicts every row as noise in Python and never calls this); refused by name");
  if (n_rows < 1) throw Refusal("labeled_reference_predict: X has no rows; refused by name");
  if (n_features < 1) throw Refusal("labeled_reference_predict: X has no features; refused by name");
  // The unsigned cast turns a negative code into a huge value, so one comparison rejects both ends
  // of the range.
  if (static_cast<std::uint64_t>(metric) > 2)
    throw Refusal("labeled_reference_predict: metric must be 0 (L2), 1 (L1) or 2 (cosine), got " +
                  std::to_string(metric));
}

LabeledPrediction host_labeled_reference_predict(std::span<const float> reference, std::int64_t n_ref,
                                                 std::span<const std::int32_t> tie_keys,
                                                 std::span<const std::int32_t> labels, std::span<const float> X,
                                                 std::int64_t n_rows, std::int64_t n_features, std::int64_t metric,
                                                 float threshold, bool use_threshold) {
  labeled_reference_validate(n_ref, n_rows, n_features, metric);
  const std::int64_t F = n_features;
  auto shorter = [](std::size_t size, std::int64_t need) { return static_cast<std::int64_t>(size) < need; };
  if (shorter(X.size(), n_rows * F) || shorter(labels.size(), n_ref) || shorter(tie_keys.size(), n_ref) ||
      shorter(reference.size(), n_ref * F))
    throw Refusal("labeled_reference_predict: a buffer is shorter than its shape; refused by name");
  if (metric == 2) {
    const std::vector<float> ru = cosine_unit_rows(reference, n_ref, F, "labeled_reference_predict");
    const std::vector<float> xu = cosine_unit_rows(X, n_rows, F, "labeled_reference_predict");
    // Passing metric 0 ends the recursion after one level; the threshold goes through unchanged,
    // so for cosine it is compared with the squared L2 distance between unit rows.
    return host_labeled_reference_predict(ru, n_ref, tie_keys, labels, xu, n_rows, F, 0, threshold, use_threshold);
  }
  LabeledPrediction out;
  out.labels.reserve(static_cast<std::size_t>(n_rows));
  out.positions.reserve(static_cast<std::size_t>(n_rows));
  for (std::int64_t i = 0; i < n_rows; ++i) {
    const float* x = X.data() + i * F;
    std::int64_t best = -1;
    float best_d = 0.0f;
    std::int32_t best_key = 0;
    for (std::int64_t r = 0; r < n_ref; ++r) {
      const float* ref = reference.data() + r * F;
      float d = 0.0f;
      if (metric == 1) {
        for (std::int64_t f = 0; f < F; ++f) d = flush(d + std::fabs(flush(x[f] - flush(ref[f]))));
      } else {
        // No square root is taken, so a threshold for this metric is on the squared scale:
        // differences 3 and 4 give 25, not 5.
        for (std::int64_t f = 0; f < F; ++f) {
          const float diff = flush(x[f] - flush(ref[f]));
          d = flush(std::fma(diff, diff, d));
        }
      }
      // Written as a negation so that a NaN distance or a NaN threshold also drops the candidate.
      if (use_threshold && !(threshold >= d)) continue;
      const std::int32_t key = tie_keys[r];
      // Distances are never negative, so with best_d at 0 the first test cannot fire until a
      // candidate is held; the second takes the first non-NaN one. Distances 4, 1, 1 with keys 7,
      // 5, 3 select row 2; if the keys are equal too, the earlier row stays.
      if (d < best_d || (best < 0 && !std::isnan(d)) || (d == best_d && key < best_key)) {
        best = r;
        best_d = d;
        best_key = key;
      }
    }
    // A row with no accepted candidate gets -1 as both label and position.
    out.labels.push_back(best < 0 ? -1 : labels[best]);
    out.positions.push_back(static_cast<std::int32_t>(best));
  }
  return out;
}

}  // namespace deruzo::core
