#pragma once
// k-nearest-neighbour classification and regression from neighbour lists: plain sequential
// kernels on the calling thread, float32 results defined to the bit (fixed-order sums,
// subnormals flushed on the bits). Neighbour, distance and weight lists are n_queries x k,
// row-major, nearest first. A list index outside its array is an internal error (abort),
// never a refusal; callers meet the preconditions stated per kernel.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::core {

// Distinct labels of labels[0, n) in ascending signed order (n < 0 acts as 0).
std::vector<std::int32_t> host_unique_labels(std::span<const std::int32_t> labels, std::int64_t n);

// Class index (position in `classes`) of every label; linear scan up to 16 classes, binary
// search beyond. Precondition: every label occurs in `classes`.
std::vector<std::int32_t> host_monotonic(std::span<const std::int32_t> labels, std::int64_t n,
                                         std::span<const std::int32_t> classes);

// n_queries x n_classes probability table with uniform weights: flush(1/k) added once per
// neighbour of a class. Preconditions: neighbours index class_idx; class indices < n_classes.
std::vector<float> host_class_probs(std::span<const std::uint32_t> neighbours, std::span<const std::int32_t> class_idx,
                                    std::int64_t n_classes, std::int64_t n_queries, std::int64_t k);

// The same with the given weights: per class the flushed sum of its neighbours' weights,
// then every cell divided by the flushed sum of the query's cells.
std::vector<float> host_weighted_class_probs(std::span<const std::uint32_t> neighbours,
                                             std::span<const std::int32_t> class_idx,
                                             std::span<const float> weights, std::int64_t n_classes,
                                             std::int64_t n_queries, std::int64_t k);

// out[col + stride*q] = classes[c] for the class index c of query q's largest probability
// (strictly larger wins, so ties go to the smallest label; NaN never wins). A query without
// a winning class (every probability NaN: a NaN distance, or weights whose class sums
// overflow) is refused by name, naming the query row and column, before any cell is written.
void host_class_vote(std::span<const float> probs, std::span<const std::int32_t> classes, std::int64_t n_classes,
                     std::int64_t n_queries, std::span<std::int32_t> out, std::int64_t stride, std::int64_t col);

// Unnormalised inverse-distance weights: flush(1/flush(d)); a row with a zero distance keeps
// 1.0 for its zero distances and +0 elsewhere. Refuses non-positive sizes, a list of the
// wrong length, a negative zero distance in such a row, and a row whose weights sum to
// <= 0 (1/d underflows); the first failing row decides.
std::vector<float> host_distance_weights(std::span<const float> dist, std::int64_t n_queries, std::int64_t k);

// out[col + stride*q] = flush(flushed sum of the neighbours' targets / k).
void host_regress_avg(std::span<const std::uint32_t> neighbours, std::span<const float> targets,
                      std::int64_t n_queries, std::int64_t k, std::span<float> out, std::int64_t stride,
                      std::int64_t col);

// out[col + stride*q] = flush(sum of flush(w*y) / sum of w), both flushed sums in neighbour order.
void host_weighted_regress_avg(std::span<const std::uint32_t> neighbours, std::span<const float> targets,
                               std::span<const float> weights, std::int64_t n_queries, std::int64_t k,
                               std::span<float> out, std::int64_t stride, std::int64_t col);

}  // namespace deruzo::core
