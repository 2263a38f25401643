#pragma once
// Kernel density scoring: the log of the weighted kernel density of the training rows at
// every query row, for six kernels and six distance codes, in fixed float32 orders (4-query
// x 8-row tiles over packed training blocks, then a log-sum-exp), so the result is the same
// bits for any task count.
#include <cstdint>
#include <span>

namespace deruzo::kde::host {

// train: n_train x d, query: n_query x d (row-major, read in place; already checked);
// sample_weight: n_train values when has_weights. Writes out[0 .. n_query-1]. The queries
// are split over min(max(n_tasks, 1), n_query) tasks. p is the Minkowski power. Refuses a
// kernel code >= 6 ("Unsupported kernel.") before any task runs.
void oracle_score_samples_into(const float* train, const float* query, std::span<const float> sample_weight,
                               bool has_weights, std::int64_t n_train, std::int64_t n_query, std::int64_t d,
                               float bandwidth, std::int64_t kernel, std::int64_t metric, float* out,
                               std::int64_t n_tasks, float p);

}  // namespace deruzo::kde::host
