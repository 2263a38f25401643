#pragma once
// Single entries of the centred Gram matrix (Xc)^T Xc and of the centred cross-product
// (Xc)^T (y - y_mean), Xc = X minus the given column means. Each entry follows the GEMM
// oracle's order over the rows (leaves of the standard leaf length of n_rows, flushed
// fused chains, the balanced tree), so it equals the oracle's product of the explicitly
// centred data; entry (i, j) equals entry (j, i) bit for bit. Pure; callers run many
// entries at once in parallel tasks.
#include <cstdint>

namespace deruzo::core {

// X: n_rows x n_cols row-major (read in place), means: n_cols values. n_rows < 1 gives +0.0.
float centered_gram_v1_cell(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                            std::int64_t i, std::int64_t j);

// Cells (i0 + a, j0 + b) for a < ni, b < nj into out[a * ld + b], each the bits of
// centered_gram_v1_cell; many cells per pass over the rows, on the calling thread.
void centered_gram_v1_block(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                            std::int64_t i0, std::int64_t ni, std::int64_t j0, std::int64_t nj, float* out,
                            std::int64_t ld);

// y: n_rows targets. n_rows < 1 gives +0.0.
float centered_cross_v1_cell(const float* X, const float* means, const float* y, float y_mean,
                             std::int64_t n_rows, std::int64_t n_cols, std::int64_t j);

// The centred Gram cells (i, j), j >= i, into G[i * n_cols + j] (G n_cols × n_cols; cells
// below the diagonal are left as they are) and the centred cross products into c (n_cols),
// each with the bits of centered_gram_v1_cell and centered_cross_v1_cell, in one pass over
// X: the leaves are cut into groups of a power of two (a count fixed by n_rows alone), each
// group a parallel task folding its own subtrees, the group results then folded on the
// calling thread. Needs n_rows >= 1 and n_cols >= 8.
void centered_gram_cross_pass(const float* X, const float* means, const float* y, float y_mean,
                              std::int64_t n_rows, std::int64_t n_cols, float* G, float* c);

// The mean of column `col` of the n x d row-major X: chunks of c rows (n when n <= 128,
// else 128 while that makes at most 1024 chunks, else ceil(n / 1024)); in each chunk,
// L = 256 / max(d, 1) lanes (1 when d > 255) take every L-th row and are added in lane
// order; the chunk sums are merged by a binary counter and folded from the top of its
// stack down; then one division by n. Every operand and result flushed. n <= 0: +0.0.
float bm_column_mean_cell(const float* X, std::int64_t n, std::int64_t d, std::int64_t col);

}  // namespace deruzo::core
