#pragma once
// Classification, ranking-free probability and regression metrics and the neighbourhood
// scores (rand index, trustworthiness). Checks come first and throw deruzo::Refusal with
// the exact message; results do not depend on the worker count.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::metrics::host {

struct ConfusionResult {
  std::vector<std::int64_t> counts;  // code 0
  std::vector<float> values;         // codes 1..3
  std::int64_t count;                // n_classes^2
};
// n_classes x n_classes table of (true, predicted) label pairs, samples with a -1 left
// out; code 0 counts, 1/2/3 divided by row sums, column sums or the counted total.
// Labels must already be checked to lie in [-1, n_classes), n_classes <= 4096.
ConfusionResult host_confusion_matrix_ptr(const std::int32_t* labels_true, const std::int32_t* labels_pred,
                                          std::int64_t n, std::int64_t n_classes, std::int64_t code);
// The table is counted into owned memory: every label is read before the caller stores it.
inline constexpr bool host_confusion_matrix_ptr_reads_first = true;

// Precision, recall and F-score (per class or averaged) followed by the three
// zero-division flags; labels hold >= n values in [0, n_classes).
std::vector<float> host_precision_recall_fscore(std::span<const std::int32_t> labels_true,
                                                std::span<const std::int32_t> labels_pred, std::int64_t n,
                                                std::int64_t n_classes, std::int64_t average,
                                                std::int64_t selected_class, std::int64_t zero_division,
                                                std::int64_t n_labels);

// Mean (normalize 1) or summed (0) logistic loss of n x n_classes probabilities, clipped
// to [2^-23, 1 - 2^-23]; labels and probabilities already checked by the caller.
float host_log_loss(std::span<const std::int32_t> labels, std::span<const float> probabilities, std::int64_t n,
                    std::int64_t n_classes, std::int64_t normalize);
// sum P log(P / Q) over n values, fold-ordered; a NaN sum is 0x7fc00000.
float host_kl_divergence(std::span<const float> p, std::span<const float> q, std::int64_t n);

// Mean absolute (absolute) or squared error, its root with `root`, of n float32 values in
// caller memory; the first fold level runs in parallel from 32768 samples.
float host_regression_error_ptr(const float* y_true, const float* y_pred, std::int64_t n, bool absolute, bool root);

// Rand index by hashed pair counts; 1.0 for n < 2.
double host_rand_score(std::span<const std::int32_t> labels_true, std::span<const std::int32_t> labels_pred,
                       std::int64_t n);

// sum over the K rank counts of max(0, c - k), in 64 bits.
std::int64_t trust_penalty(std::span<const std::int64_t> ranks, std::int64_t k);
// Trustworthiness of an embedding (n x n_components) of X (n x n_features), both
// row-major; refuses batchSize, n_neighbors and K = n_neighbors + 1 > 256 first.
double host_trustworthiness(std::span<const float> x, std::span<const float> x_embedded, std::int64_t n,
                            std::int64_t n_features, std::int64_t n_components, std::int64_t n_neighbors,
                            std::int64_t batch_size);

}  // namespace deruzo::metrics::host
