#pragma once
// Each query row gets the label of its nearest labelled reference row, optionally only
// within a distance threshold (DBSCAN prediction: references are the core samples).
// Serial, float32, flushed explicitly.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::core {

// Metric codes of this unit: 0 L2 (squared distance), 1 L1, 2 cosine (L2 of unit rows).
// Refuses (deruzo::Refusal), in this order: n_ref < 1, n_rows < 1, n_features < 1, metric
// outside 0..2.
void labeled_reference_validate(std::int64_t n_ref, std::int64_t n_rows, std::int64_t n_features,
                                std::int64_t metric);

struct LabeledPrediction {
  std::vector<std::int32_t> labels;     // n_rows labels, -1 when no reference qualified
  std::vector<std::int32_t> positions;  // index of the winning reference, or -1
};

// reference: n_ref x F, tie_keys and labels: n_ref each, X: n_rows x F. The threshold is in
// the unit of the accumulated distance and applies when use_threshold (skip unless
// threshold >= d). The nearest reference wins; equal distances go to the smaller tie key,
// then the earlier reference; NaN distances never win. Refuses as validate does, then a
// list shorter than its shape, then (cosine) a row of zero or non-finite length,
// references first.
LabeledPrediction host_labeled_reference_predict(std::span<const float> reference, std::int64_t n_ref,
                                                 std::span<const std::int32_t> tie_keys,
                                                 std::span<const std::int32_t> labels, std::span<const float> X,
                                                 std::int64_t n_rows, std::int64_t n_features, std::int64_t metric,
                                                 float threshold, bool use_threshold);

}  // namespace deruzo::core
