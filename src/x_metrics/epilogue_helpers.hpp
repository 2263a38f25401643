#pragma once
// Host helpers around the metric programs: exact row-sum extremes, row scatter, class sums,
// small-label encoding, first rows per class, one-vs-one pair extraction, the NDCG mean and
// the cluster-score finishes. They run on the calling thread in float64 with exact sums
// (fsum, fsum_strict). Each refuses (deruzo::Refusal) with its exact message; sizes whose
// products cannot be formed in int64 are refused before any read or write.
#include <cstdint>

namespace deruzo::x_metrics::epilogue {

// The size refusals of the row-sum and cluster functions, for callers that check first.
void require_row_sizes(std::int64_t rows, std::int64_t cols);
void require_cluster_sizes(std::int64_t k, std::int64_t d);

// out = [largest, smallest] exact row sum of the rows x cols float32 table; [+0, +0] for
// rows < 1. Refuses cols < 0 or rows·cols beyond int64: "x_metrics row_sum_range: invalid sizes".
void row_sum_range(const float* data, std::int64_t rows, std::int64_t cols, double* out);
// The same bits, by a running sum checked with the two-sum error and fsum where it is not exact.
void row_sum_range_tasks(const float* data, std::int64_t rows, std::int64_t cols, double* out);
// Both store out only after the last row has been summed.
inline constexpr bool row_sum_range_reads_first = true;
inline constexpr bool row_sum_range_tasks_reads_first = true;

// Row i of src (row_bytes bytes) to row index[i] of dst, i in order, after every index is
// checked against [0, m). `shared`: the binding found dst meeting an input; the indices are
// then checked where they lie, copied, and the rows moved whole from the copy's indices.
void scatter_rows(const std::uint8_t* src, std::uint8_t* dst, const std::int64_t* index, std::int64_t n, std::int64_t m,
                  std::int64_t row_bytes, bool shared);

// out[c] = count (weights null) or float64 weight sum of the rows of code c, c in [0, k).
void class_sums(const std::int32_t* codes, const float* weights, std::int64_t n, std::int64_t k, double* out);

// Codes 0.. of the distinct values in increasing order; -3 for a value range it does not
// encode, -1 for more than max_classes distinct values; else the number of distinct values.
// `shared`: the binding found an output meeting the values, which are then read from a copy
// (the call reads all n before it writes).
std::int64_t encode_small_i64(const std::int64_t* values, std::int64_t n, std::int64_t* classes,
                              std::int64_t max_classes, std::int32_t* codes, bool shared);

// out[c] = the first row of code c, or -1; every code is checked against [0, k).
void first_rows_i32(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int64_t* out);

// The rows of code ci or cj: their ci and cj columns of the n x k 32-bit table, bit for bit,
// with the two membership flags; returns the rows written.
std::int64_t ovo_pair(const std::int32_t* codes, const std::uint32_t* data, std::int64_t n, std::int64_t k,
                      std::int64_t ci, std::int64_t cj, std::uint32_t* out_a, std::uint32_t* out_b, std::int32_t* is_i,
                      std::int32_t* is_j, std::int64_t capacity);

// Mean of dcg/idcg (0 where idcg is 0) over n queries of the arena, weighted when weights is
// not null. Refuses n < 0: "x_metrics ndcg_mean: invalid sizes".
double ndcg_mean(const float* arena, std::int64_t off_dcg, std::int64_t off_idcg, std::int64_t n, const float* weights);

// Cluster centroids sums / counts rounded to float32; the Calinski-Harabasz between-cluster
// dispersion; the Davies-Bouldin score. Refuse k·d or k·k beyond int64: "x_metrics
// centroids: invalid sizes"; a count outside [1, 2^53 - 1]: "x_metrics epilogue: a cluster
// count goes the Python way".
void centroids_f32(const float* arena, std::int64_t off_sums, const std::int64_t* counts, std::int64_t k,
                   std::int64_t d, float* out);
// Every sum and count is read into the centroids before the first of them is stored.
inline constexpr bool centroids_f32_reads_first = true;
double ch_extra(const float* arena, std::int64_t off_sums, std::int64_t off_total, const std::int64_t* counts,
                std::int64_t k, std::int64_t d, std::int64_t n_samples);
double db_score(const float* arena, std::int64_t off_sums, const std::int64_t* counts, std::int64_t k, std::int64_t d,
                const double* intra);

}  // namespace deruzo::x_metrics::epilogue
