#pragma once
// The binary target check of Laplace classification (fit and prediction alike).
#include <cstdint>
#include <span>

namespace deruzo::gaussian_process {

// Refuses, in order: a length other than n_train; the first value that is neither 0 nor 1
// (NaN included; -0.0 counts as 0); a target holding one class only.
void gpc_validate_labels(std::span<const float> y, std::int64_t n_train);

}  // namespace deruzo::gaussian_process
