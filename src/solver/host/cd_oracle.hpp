#pragma once
// Elastic-net coordinate descent in cyclic order, float32 throughout. Every reduction is
// the fixed-order cell of gemm::host::gemm_oracle_cell (op 1, standard leaf length), every
// stored intermediate is flushed, so a fit has the same bits on every machine and for
// every worker count.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::solver::host {

struct CdFit {
  std::vector<float> coef;  // n_cols values
  float intercept = 0.0f;
  std::int64_t n_iter = 0;  // sweeps run, the stopping sweep included
};

// X: n_rows x n_cols, column-major (element (i, j) at i + j·n_rows) or with row_major at
// i·n_cols + j, read only while the fit lays it out, before it returns; y: n_rows values.
// Preconditions (checked by the caller): n_rows >= 2, n_cols >= 1, max_iter >= 0, alpha
// finite and >= 0, l1_ratio in [0, 1], tol not NaN. use_gram selects the precomputed-Gram
// path, whose low bits differ from the residual path's. Never refuses; NaN data spread as
// IEEE arithmetic lets them. Column means and norms, Gram cells and correlations may run on
// the parallel-for; the sweeps run on the calling thread.
CdFit cd_oracle_fit(std::span<const float> X, bool row_major, std::vector<float> y, std::int64_t n_rows, std::int64_t n_cols,
                    bool fit_intercept, std::int64_t max_iter, float alpha, float l1_ratio, float tol, bool use_gram);

// The Gram-path gate: n_cols <= 256, n_rows >= 4·n_cols, (n_rows + 128)·n_cols <= 256·n_rows
// and DERUZO_IDENTITY_TRACE unset or empty.
bool cd_use_gram(std::int64_t n_rows, std::int64_t n_cols);

// The leaf layout of a k-vector, in which the fit holds its columns, targets and residual:
// with L = standard_leaf_length(k), the first 8·L·⌊k / (8·L)⌋ values are taken in groups of
// eight leaves and interleaved (position p of leaf 8g + t moves to 8·L·g + 8p + t) so that
// eight leaf chains run side by side from contiguous loads; the other values keep their
// places.
std::vector<float> cd_leaf_layout(std::span<const float> v);

// dot(u, v; k) of two flushed vectors in the leaf layout: bit for bit
// gemm_oracle_cell(u', v', 1, 0, 0, 1, 1, k, standard_leaf_length(k)) of the vectors u', v'
// in their natural order.
float cd_dot(const float* u, const float* v, std::int64_t k);

}  // namespace deruzo::solver::host
