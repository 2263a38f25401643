#pragma once
// The decomposition layer's host executor: its parallel-for and the dense building blocks
// (GEMM, row and column sums). Every result has fixed bits: operands and partial results
// are flushed on the bits, sums run in a fixed order, so neither the worker count nor the
// caller's flush-to-zero setting changes them.
#include <cstdint>
#include <span>

#include "core/parallel.hpp"

namespace deruzo::x_decomp::host {

// Runs body(i) for every i in [0, n): one contiguous chunk per task, the system's worker
// count rule (requested or physical cores, clamped to [1, min(n, 1024)]), every item under
// the caller's floating-point control word. n < 2 runs on the calling thread.
template <class Body>
void xd_parallel(Body&& body, std::int64_t n) {
  core::parallel_ranges(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) body(i);
  });
}

// Runs the items [g*c, min((g+1)*c, n)) of group g of a range of n items in chunks of c.
template <class Body>
void group(std::int64_t g, std::int64_t c, std::int64_t n, Body&& body) {
  const std::int64_t b = g * c < n ? g * c : n;
  const std::int64_t e = b + c < n ? b + c : n;
  for (std::int64_t i = b; i < e; ++i) body(i);
}

struct HostExec {
  // C (m × n) = op(A) · op(B), float32 row-major. op(A) is m × k (A stored k × m when
  // transA), op(B) is k × n (B stored n × k when transB). Each element is a flushed fused
  // multiply-add chain over the inner index in ascending order, in blocks of 4096 whose
  // results are added in block order with flushing; k = 0 gives +0. Sizes non-negative,
  // m·k, k·n, m·n within int64 (the caller checks); spans shorter than the shapes abort.
  // C must not overlap A or B. Never refuses.
  static void gemm(std::span<const float> A, std::span<const float> B, std::span<float> C, std::int64_t m,
                   std::int64_t k, std::int64_t n, bool transA, bool transB);
  // The tiled product behind gemm (every path but matrix-vector), same contract.
  static void _gemm_simd(std::span<const float> A, std::span<const float> B, std::span<float> C, std::int64_t m,
                         std::int64_t k, std::int64_t n, bool transA, bool transB);

  // out[j] (cols values) = the sum of column j of X (rows × cols): flushed sequential
  // additions in ascending row order, in blocks of 4096 rows once rows > 4096 whose sums
  // are then added in block order. rows = 0 gives +0. Never refuses.
  static void colsum(std::span<const float> X, std::span<float> out, std::int64_t rows, std::int64_t cols);
  // out[r] (rows values) = the sum of row r of X, by the same rule along the row.
  static void rowsum(std::span<const float> X, std::span<float> out, std::int64_t rows, std::int64_t cols);

  // out (m × n) = distances between the rows of a (m × d) and b (n × d). Metric 0: squared
  // Euclidean, a flushed fused sum of flushed squared differences in feature order, by
  // tiles of 4 rows; other metrics as cells::metric_pair, one row of a per item.
  static void sqdist(std::span<const float> a, std::span<const float> b, std::span<float> out, std::int64_t m,
                     std::int64_t n, std::int64_t d, std::int64_t metric, float p);
  // Per row of dist (rows × cols): the k smallest values and their columns (cells::knn_select_row)
  // into out_d and out_i (rows × k). k = 0 writes nothing.
  static void knn_select(std::span<const float> dist, std::span<float> out_d, std::span<float> out_i,
                         std::int64_t rows, std::int64_t cols, std::int64_t k, bool exclude);
  // out[i] = the sign of the largest-magnitude entry of row i of x (rows × cols), or of
  // column i when per_column (cells::absmax_sign_item).
  // out[i] = cells::ew_cell(op, a[i], b[by b_mode], c[by c_mode], s) for i in [0, n), in
  // chunks of 32768 cells (host_ew::ew_range). width >= 1.
  static void ew(std::int64_t op, const float* a, const float* b, std::int64_t b_mode, const float* c,
                 std::int64_t c_mode, float* out, std::int64_t n, std::int64_t width, float s);
  // The LDA E-step of every document (host_lda::lda_doc_row_host): gamma and E (docs × K)
  // updated in place, steps[d] = the iterations document d ran. X docs × V, Bt K × V.
  static void lda_rows(const float* X, const float* Bt, float* gamma, float* E, float* steps, std::int64_t docs,
                       std::int64_t K, std::int64_t V, float alpha, std::int64_t max_iter, float tol);
  // LU factor with partial pivoting of the n × n matrix a in place (U on and above the
  // diagonal, unit L's multipliers below): piv (n int32) the row exchanged at each step,
  // info[0] = 0 or 1 + the first step with a zero pivot. NaNs of the factor canonical.
  static void lu(float* a, std::int32_t* piv, float* info, std::int64_t n);
  // Solves a · X = b in place of b (n × nrhs) through the LU factor of a copy of a; info as
  // lu. n <= 0 or nrhs <= 0 does nothing.
  static void lu_gesv(const float* a, float* b, float* info, std::int64_t n, std::int64_t nrhs);
  // From a factor and its pivots (each in [0, n)): perm and iperm (float32), the diagonal,
  // stats (largest |d|, zero count, negative count, swap count); lift moves pivots smaller
  // than 2^-23 · largest |d| to that threshold in the factor.
  static void lu_aux(float* lu, const std::int32_t* piv, float* perm, float* iperm, float* diag, float* stats,
                     std::int64_t n, bool lift);
  // out[0 .. n) = the counter-based draws of (seed, stream) of the kind mode (draws.hpp),
  // in chunks of 32768 draws.
  static void rand(std::span<float> out, std::int64_t n, std::uint32_t seed, std::uint32_t stream, std::int64_t mode);
  // out[0 .. n) = gamma draws of scale 1 and the given shape (draws.hpp).
  static void rand_gamma(std::span<float> out, std::int64_t n, std::uint32_t seed, std::uint32_t stream, float shape);
  static void absmax_sign(std::span<const float> x, std::span<float> out, std::int64_t rows, std::int64_t cols,
                          bool per_column);
};

// Solves with an LU factor and its pivots (each in [0, n)) in place of b (n × nrhs):
// A·X = B, or Aᵀ·X = B when trans. Columns in groups of 16 spread over the workers.
void lu_solve_rl(const float* lu, const std::int32_t* piv, float* b, std::int64_t n, std::int64_t nrhs, bool trans);

// perm[e] = the row of the unpermuted matrix that ends in position e, from the pivots.
void pivots_to_perm(const std::int32_t* piv, std::int64_t n, std::int64_t* perm);

}  // namespace deruzo::x_decomp::host
