#pragma once
// The compressed row layout of quantised features: 1-bit fields for fewer than 2 folds,
// 4-bit fields for 2 to 15, 8-bit fields for 16 or more, packed from the most significant
// bits, each width in words of its own.
#include <cstdint>
#include <vector>

#include "gbdt/gpu_data/gpu_structures.hpp"

namespace deruzo::gbdt::gpu_data {

struct CompressedIndexLayout {
  std::vector<CFeature> features;            // one per input feature, in input order
  std::vector<std::int64_t> storage_classes;  // 0: < 2 folds, 1: 2 to 15, 2: 16 or more
  std::int64_t words_per_row = 0;
  std::int64_t total_folds = 0;
};

// folds: one count per feature; one_hot: empty (no feature is one-hot) or one per feature.
// Refuses "feature <g> has a negative fold count" (the first such g), then "one_hot flags
// must be empty or one per feature: got <n> for <m>".
CompressedIndexLayout build_layout(const std::vector<std::int64_t>& folds, const std::vector<bool>& one_hot);

}  // namespace deruzo::gbdt::gpu_data
