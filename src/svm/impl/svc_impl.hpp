#pragma once
// Class set of a binary classification fit.
#include <span>
#include <vector>

namespace deruzo::svm::impl {

// The distinct labels, ascending (float64 comparison: -0.0 and +0.0 are one value, kept
// as whichever the sort put first). Labels must be free of NaN (the fit checks first).
std::vector<float> unique_labels_sorted(std::span<const float> labels);

}  // namespace deruzo::svm::impl
