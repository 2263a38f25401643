#pragma once
#include <cstdint>

namespace deruzo::core::dense_coo_host {

// Symmetric k-NN affinity of n points: every row marks the columns of its k smallest
// candidate distances (itself included when among them); A = (M + Mᵀ)/2 is written as
// n × n float32 (1.0, 0.5 or +0.0), row-major, and status (int32 ×3) = (0, 0, 0).
// Candidates: dense mode, row i of `dense` (n × n float32); COO mode (`coo_input`), the
// entries (entry_rows[e], entry_cols[e], entry_dists[e]) of row i in input order.
// A row with a negative or NaN distance (code 1) or fewer than k candidates (code 2) leaves
// the affinity untouched and writes (code, lowest such row, its candidate count) to status.
// Refuses "knn_affinity_f32: a COO entry lies outside the square graph" before writing anything.
// Preconditions: n ≥ 1, k ≥ 0, nnz ≥ 0; pointers valid for their mode.
void knn_affinity_f32(const float* dense, const std::int32_t* entry_rows, const std::int32_t* entry_cols,
                      const float* entry_dists, std::int64_t nnz, bool coo_input, std::int64_t n, std::int64_t k,
                      float* affinity, std::int32_t* status);

}  // namespace deruzo::core::dense_coo_host
