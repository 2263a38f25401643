#pragma once
// The segmented sum of squares of one column of a row-major matrix: the squared norms of
// the columns of V = L^-1 K(X, X*) behind every predictive and latent variance.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::gaussian_process {

// sum over k < rows of v[start + k*stride]^2: eight segments of ceil(rows/8) rows, each a
// flushed fused chain from +0 in row order, folded ((g0+g1)+(g2+g3))+((g4+g5)+(g6+g7)) with
// every operand and sum flushed. The caller guarantees every index read.
float gp_var_seg_sumsq_host(std::span<const float> v, std::int64_t rows, std::int64_t stride, std::int64_t start);

// gp_var_seg_sumsq_host(v, rows, cols, j) for every column j of a rows x cols matrix, computed
// row by row across 8 columns at a time: the same bits per column.
std::vector<float> gp_var_seg_sumsq_cols(std::span<const float> v, std::int64_t rows, std::int64_t cols);

}  // namespace deruzo::gaussian_process
