#pragma once
// Per-row and per-item cells of the decomposition layer: distance rows of the non-squared
// metrics, k-smallest selection of a row, the sign of an item's largest-magnitude entry.
#include <cstdint>

namespace deruzo::x_decomp::cells {

// Distance between rows x and y (d features each) for metric 1 (Manhattan), 2 (Chebyshev),
// 3 (Minkowski with exponent p), 4 (cosine, within [0, 2]) or any larger code (the
// Minkowski sum without its root). Inputs and every step flushed; d = 0 gives 0 (cosine 1).
float metric_pair(const float* x, const float* y, std::int64_t d, std::int64_t metric, float p);

// Row `row` of out_d / out_i (rows × k) from row `row` of dist (rows × cols): the k
// smallest values in ascending order (ties in column order), their column numbers as
// float32; free slots +inf and -1. NaN and +inf are never taken; exclude skips column row.
// k >= 1.
void knn_select_row(const float* dist, float* out_d, float* out_i, std::int64_t row, std::int64_t cols,
                    std::int64_t k, bool exclude);

// -1 when the first flushed entry of largest magnitude (NaN never chosen) is negative,
// else +1; `count` entries at x[0], x[stride], ...
float absmax_sign_item(const float* x, std::int64_t count, std::int64_t stride);

}  // namespace deruzo::x_decomp::cells
