#pragma once
// Metric kernels over caller buffers or owned lists: fold-ordered float32 sums, accuracy,
// label counts and contingency tables, the pair-counting and information scores, r2 and
// the silhouette. Each kernel checks its arguments first and throws deruzo::Refusal with
// the exact message before any work; results do not depend on the worker count.
#include <cstdint>
#include <span>
#include <vector>

#include "core/block_fold.hpp"

namespace deruzo::metrics::host {

using core::host_fold_level;
using core::host_fold_partials;
using core::host_fold_partials_serial;
// The first level of a fold-ordered sum: exactly host_fold_level.
inline std::vector<float> _host_first_stage(std::span<const float> values, std::int64_t n) {
  return host_fold_level(values, n);
}
// S(v, n): host_fold_partials over the first level.
using core::host_fold_sum;

// Fraction of equal labels, float32(hits) / float32(n); n < 1 refused. Both buffers hold n
// int32 values. Parallel from 32768 samples, exact 64-bit counts.
float host_accuracy_score_ptr(const std::int32_t* labels_true, const std::int32_t* labels_pred, std::int64_t n);
// Fold-ordered sum of the weights of matching samples over that of all weights (subnormal
// weights count as zero); n < 1 and a total that is not positive are refused. Serial.
float host_weighted_accuracy_ptr(const std::int32_t* labels_true, const std::int32_t* labels_pred,
                                 const float* sample_weight, std::int64_t n);

// Counts of labels[0..n-1] over [lo, lo + k); max(k, 0) bins. Every label must be in range
// (an internal error otherwise).
std::vector<std::int32_t> host_histogram(std::span<const std::int32_t> labels, std::int64_t n, std::int32_t lo,
                                         std::int64_t k);
struct UniqueCount {
  std::int64_t distinct;
  std::int32_t lo;
  std::int32_t hi;
};
// Distinct labels among the first n and their least and greatest (distinct = 0 when the
// span does not fit 32 bits).
UniqueCount host_count_unique(std::span<const std::int32_t> labels, std::int64_t n);
// The 32-bit class count hi - lo + 1 (wrapping), widened.
std::int64_t host_class_count(std::int32_t lo, std::int32_t hi);
// k x k table (row: labels_a, column: labels_b) over the shared range [lo, hi]. Refuses a
// span that does not fit 32 bits and a span above 46340 (the 32-bit flat cell index).
std::vector<std::int32_t> host_contingency(std::span<const std::int32_t> labels_a,
                                           std::span<const std::int32_t> labels_b, std::int64_t n,
                                           std::int32_t lo, std::int32_t hi);
std::vector<std::int64_t> host_row_sums(std::span<const std::int32_t> table, std::int64_t k);
std::vector<std::int64_t> host_col_sums(std::span<const std::int32_t> table, std::int64_t k);

// Refuses the first label (index order; at each index labels_a before labels_b) outside
// [lo, hi]: "<name>: label <v> at index <i> is outside [<lo>, <hi>]; refused by name".
// labels_b may be empty.
void refuse_labels_outside(const char* name, std::span<const std::int32_t> labels_a,
                           std::span<const std::int32_t> labels_b, std::int64_t n, std::int64_t lo,
                           std::int64_t hi);

// Adjusted rand index over the range the labels span; 1.0 for n < 2.
double _host_adjusted_rand_score(std::span<const std::int32_t> labels_true,
                                 std::span<const std::int32_t> labels_pred, std::int64_t n);
// Fowlkes-Mallows index over [lower, upper].
double host_fowlkes_mallows(std::span<const std::int32_t> labels_true, std::span<const std::int32_t> labels_pred,
                            std::int64_t n, std::int32_t lower, std::int32_t upper);
// Entropy in nats of labels[0..n-1] over [lower, upper] in software binary64; 1.0 for n = 0.
double host_entropy_ptr(const std::int32_t* labels, std::int64_t n, std::int32_t lower, std::int32_t upper);
// Mutual information in nats (not clipped at zero); n <= 0 refused.
double host_mutual_info_ptr(const std::int32_t* labels_a, const std::int32_t* labels_b, std::int64_t n,
                            std::int32_t lower, std::int32_t upper);
// MI(a, b) / H(a); 1.0 for n = 0 or H(a) = 0.
double host_homogeneity_score(std::span<const std::int32_t> labels_a, std::span<const std::int32_t> labels_b,
                              std::int64_t n, std::int32_t lower, std::int32_t upper);

// Coefficient of determination of n float32 targets; lists hold >= n values.
float host_r2_score(std::span<const float> y_true, std::span<const float> y_pred, std::int64_t n);
float host_weighted_r2(std::span<const float> y_true, std::span<const float> y_pred, std::span<const float> weights,
                       std::int64_t n);

// Euclidean distance of rows i and j of a row-major matrix with d columns: flushed fma
// chain over the features in order, then the portable square root.
float host_l2sqrt_unexpanded(const float* x, std::int64_t i, std::int64_t j, std::int64_t d);

// Silhouette of n_rows x n_cols rows (row-major) with labels in [0, n_labels): fills
// `scores` with n_rows per-sample values and returns their fold-ordered mean. Refuses the
// label count, n_cols, metric (only 5), chunk, then a label out of range, before any work.
float host_silhouette(std::span<const float> x, std::span<const std::int32_t> labels, std::int64_t n_rows,
                      std::int64_t n_cols, std::int64_t n_labels, std::int64_t chunk, std::int64_t metric,
                      std::vector<float>& scores);

}  // namespace deruzo::metrics::host
