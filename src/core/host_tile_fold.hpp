#pragma once
// Fixed-order column reductions of a row-major float32 matrix: rows are cut into tiles
// of 256, each tile's partial is a sequential sum, and the tile partials of a column are
// added by the 128-lane fold. Single-threaded and pure; inputs are never flushed.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::core {

// Sum of values[offset .. offset+count-1]: 128 lanes (lane t takes t, t+128, ...), each
// step flushed, then an unflushed halving tree; the result is flushed. count < 1 gives +0.
float host_tile_fold(std::span<const float> values, std::int64_t offset, std::int64_t count);

// X (n_rows x n_cols) times y (n_rows): value c is sum_r X(r,c)*y[r], each tile partial a
// chain of fused multiply-adds (unflushed), tiles added by host_tile_fold.
// Empty when n_cols < 1. X must hold n_rows*n_cols values, y n_rows (checked).
std::vector<float> host_xty_tiled(std::span<const float> X, std::span<const float> y,
                                  std::int64_t n_rows, std::int64_t n_cols);

// Column sums of X (n_rows x n_cols): per tile of 256 rows a sequential sum from +0 with
// every addition flushed, tiles added by host_tile_fold. Empty when n_cols < 1.
std::vector<float> host_column_sum_tiled(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols);

// Column means of X (n_rows x n_cols): host_column_sum_tiled, then one flushed float32
// division by float32(n_rows). n_rows = 0 gives NaN (0/0). Empty when n_cols < 1.
std::vector<float> host_column_mean_tiled(std::span<const float> X, std::int64_t n_rows,
                                          std::int64_t n_cols);

}  // namespace deruzo::core
