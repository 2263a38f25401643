#pragma once
// The whole extra-trees classifier and regressor fits on the host.
#include <cstdint>
#include <span>

#include "extratrees/estimator.hpp"

namespace deruzo::extratrees::host_estimator {

using estimator::ExtraTreesConfig;
using estimator::FitResult;

// x: n_rows x n_features float32, column-major; y: class ids stored as floats, truncated
// toward zero and refused outside [0, n_classes). Refuses a criterion other than GINI or
// ENTROPY before anything else, then as resolve and the forest driver do.
FitResult fit_extra_trees_classifier_host_exact(std::span<const float> x, std::span<const float> y, std::int32_t n_rows,
                                                std::int32_t n_features, std::int32_t n_classes,
                                                const ExtraTreesConfig& config, std::int64_t first_tree_id);

// Targets are scaled by the largest power of two that keeps any sum of scaled targets
// inside an accumulator whose width follows the row count, truncated to integers, and the
// leaves scaled back. Refuses a criterion other than MSE, POISSON, GAMMA or
// INVERSE_GAUSSIAN, then as resolve does, a y shorter than n_rows, a non-finite target,
// and row counts whose accumulator is too narrow (above 2^25 - 2 rows).
FitResult fit_extra_trees_regressor_host_exact(std::span<const float> x, std::span<const float> y, std::int32_t n_rows,
                                               std::int32_t n_features, const ExtraTreesConfig& config,
                                               std::int64_t first_tree_id);

// The power-of-two label scale for a sum of magnitudes S over n_rows rows (S >= 0 or NaN).
double label_scale(double sum_of_magnitudes, std::int32_t n_rows);

}  // namespace deruzo::extratrees::host_estimator
