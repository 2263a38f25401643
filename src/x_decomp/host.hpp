#pragma once
// The decomposition layer's host executor: its parallel-for and the dense building blocks
// (GEMM, row and column sums). Every result has fixed bits: operands and partial results
// are flushed on the bits, sums run in a fixed order, so neither the worker count nor the
// caller's flush-to-zero setting changes them.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/footprint.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "gemm/host/gemm_engine.hpp"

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
  // Never refuses. Every shape but matrix-vector runs the GEMM engine, which reads A and B
  // in full before its first store to C (gemm/host/gemm_engine.hpp): there C may overlap
  // either, with the bits of the call with C apart at every worker count. Matrix-vector
  // (n = 1, with m = 1 or A not transposed) stores C task by task (256 rows each) while
  // other tasks still read A and all of B: C over either has the bits of the tasks run in
  // order on one worker only, under the one-worker scope (core/placement.hpp).
  static void gemm(std::span<const float> A, std::span<const float> B, std::span<float> C, std::int64_t m,
                   std::int64_t k, std::int64_t n, bool transA, bool transB);
  // True when gemm takes the GEMM engine for the shape, reading A and B whole before its
  // first store to C (every shape but matrix-vector).
  static bool gemm_reads_first(std::int64_t m, std::int64_t n, bool transA) {
    return !(n == 1 && (m == 1 || !transA));
  }
  // The tiled product behind gemm (every path but matrix-vector), same contract: C may
  // overlap A or B at every worker count.
  static void _gemm_simd(std::span<const float> A, std::span<const float> B, std::span<float> C, std::int64_t m,
                         std::int64_t k, std::int64_t n, bool transA, bool transB);

  // op(X) (m × k, X stored k × m when transX) packed once for many gemm products with it,
  // each with the bits of the gemm call it stands for; X stays unchanged while the pack
  // lives (a shape that gemm takes off the engine reads X again). Sizes as gemm's.
  class GemmPack {
   public:
    GemmPack(std::span<const float> X, std::int64_t m, std::int64_t k, bool transX);
    // C (m × n) = op(X)·op(B): gemm(X, B, C, m, k, n, transX, transB).
    void left(std::span<const float> B, std::span<float> C, std::int64_t n, bool transB) const;
    // C (n × m) = op(A)·op(X)ᵀ: gemm(A, X, C, n, k, m, transA, !transX).
    void right(std::span<const float> A, std::span<float> C, std::int64_t n, bool transA) const;
    std::int64_t rows() const { return m_; }
    std::int64_t depth() const { return k_; }

   private:
    std::span<const float> x_;
    std::int64_t m_, k_;
    bool t_;
    gemm::host::PackedLeft packed_;
  };

  // out[j] (cols values) = the sum of column j of X (rows × cols): flushed sequential
  // additions in ascending row order, in blocks of 4096 rows once rows > 4096 whose sums
  // are then added in block order. rows = 0 gives +0. Never refuses.
  static void colsum(std::span<const float> X, std::span<float> out, std::int64_t rows, std::int64_t cols);
  // Its footprint: X read whole, out (cols values) written; a sum reads every row of X.
  struct ColsumFootprint {
    core::ReadExtent X;
    core::WriteExtent out;
  };
  static ColsumFootprint colsum_footprint(std::int64_t rows, std::int64_t cols) {
    return {.X = core::reads(core::host_sat_mul(rows, cols)), .out = core::writes(cols)};
  }
  // out[r] (rows values) = the sum of row r of X, by the same rule along the row. plain:
  // each row summed and stored before the next is read (the order for an out that meets X);
  // the same bits as the eight-row lanes when they lie apart.
  static void rowsum(std::span<const float> X, std::span<float> out, std::int64_t rows, std::int64_t cols,
                     bool plain = false);
  // Its footprint: out[r] from row r of X alone, so out exactly over X (one column) is apart.
  struct RowsumFootprint {
    core::ReadExtent X;
    core::WriteExtent out;
  };
  static RowsumFootprint rowsum_footprint(std::int64_t rows, std::int64_t cols) {
    return {.X = core::row_reads(rows, cols), .out = core::row_writes(rows, 1)};
  }

  // out (m × n) = distances between the rows of a (m × d) and b (n × d). Metric 0: squared
  // Euclidean, a flushed fused sum of flushed squared differences in feature order, by
  // tiles of 4 rows; other metrics as cells::metric_pair, one row of a per item.
  static void sqdist(std::span<const float> a, std::span<const float> b, std::span<float> out, std::int64_t m,
                     std::int64_t n, std::int64_t d, std::int64_t metric, float p);
  // Per row of dist (rows × cols): the k smallest values and their columns (cells::knn_select_row)
  // into out_d and out_i (rows × k). k = 0 writes nothing.
  static void knn_select(std::span<const float> dist, std::span<float> out_d, std::span<float> out_i,
                         std::int64_t rows, std::int64_t cols, std::int64_t k, bool exclude);
  // out[i] = cells::ew_cell(op, a[i], b[by b_mode], c[by c_mode], s) for i in [0, n), in
  // chunks of 32768 cells (host_ew::ew_range). width >= 1.
  static void ew(std::int64_t op, const float* a, const float* b, std::int64_t b_mode, const float* c,
                 std::int64_t c_mode, float* out, std::int64_t n, std::int64_t width, float s);
  // Its footprint: out[i] from a[i] and, in mode 0, b[i] and c[i] (lanes of n); mode 1 reads
  // a row of width cells, mode 2 a column of one cell per row, any other mode one cell, each
  // shared by many cells of out.
  struct EwFootprint {
    core::ReadExtent a, b, c;
    core::WriteExtent out;
  };
  static EwFootprint ew_footprint(std::int64_t n, std::int64_t width, std::int64_t b_mode, std::int64_t c_mode) {
    const auto operand = [&](std::int64_t mode) {
      if (n < 1) return core::reads(0);
      if (mode == 0) return core::lane_reads(n);
      return core::reads(mode == 1 ? std::min(n, width) : mode == 2 ? (n - 1) / width + 1 : std::int64_t{1});
    };
    return {.a = core::lane_reads(n), .b = operand(b_mode), .c = operand(c_mode), .out = core::lane_writes(n)};
  }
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
  // out[i] = the sign of the largest-magnitude entry of row i of x (rows × cols), or of
  // column i when per_column (cells::absmax_sign_item).
  static void absmax_sign(std::span<const float> x, std::span<float> out, std::int64_t rows, std::int64_t cols,
                          bool per_column);
  // Its footprint: by rows, out[i] from row i of x alone (out exactly over x, one column, is
  // apart); by columns, x read whole and cols signs written.
  struct AbsmaxSignFootprint {
    core::ReadExtent x;
    core::WriteExtent out;
  };
  static AbsmaxSignFootprint absmax_sign_footprint(std::int64_t rows, std::int64_t cols, bool per_column) {
    if (per_column) return {.x = core::reads(core::host_sat_mul(rows, cols)), .out = core::writes(cols)};
    return {.x = core::row_reads(rows, cols), .out = core::row_writes(rows, 1)};
  }

  // Symmetric eigen-decomposition of the n × n matrix a (read; uplo 1 takes the lower
  // triangle, 2 the upper, anything else the matrix as given): w (n) ascending, v (n × n)
  // the unit eigenvectors in its columns, each column's largest entry non-negative.
  // Refuses n outside [1, 46340] and non-convergence; writes w and v only on success.
  static void eigh(const float* a, float* w, float* v, std::int64_t n, std::int64_t uplo);
  // count consecutive n × n matrices at a, each as eigh with the matrix as given, into
  // w + k·n and v + k·n·n. The first matrix that does not converge is refused; those
  // before it keep their results, it and those after it leave their slices untouched.
  static void eigh_batch(const float* a, float* w, float* v, std::int64_t count, std::int64_t n);
  // Thin SVD of the m × n matrix a (read, m >= n >= 1): sv (n) the singular values in
  // the column order of the iteration (unsorted), v (n × n) the right singular vectors in
  // its columns. Refuses what _qr_r refuses and non-convergence; writes only on success.
  static void svd(const float* a, std::int64_t m, std::int64_t n, float* sv, float* v);
  // The n × n upper-triangular R of the m × n matrix a (read): Householder QR of up to 64
  // row slices in parallel, then of their stacked factors. Refuses n outside [1, 46340],
  // m < 1 and m < n, before any work.
  static std::vector<float> _qr_r(const float* a, std::int64_t m, std::int64_t n);
  // The same R of the m × n matrix held in A (m·n floats), factored in place: A is left
  // holding the factorization. Refuses as _qr_r, before any work. `stacked_alone`: the QR of
  // the stacked factors (or of the one slice) runs as with one worker.
  static std::vector<float> _qr_r_over(std::vector<float>& A, std::int64_t m, std::int64_t n,
                                       bool stacked_alone = false);
  // _qr_r_over of the m × n matrix fill() returns. Which of two NaN operands an instruction
  // passes on follows the kernels' operand order, which the routes the worker count picks
  // for the stacked factors do not share: an R with a NaN on its diagonal (where every NaN
  // that arithmetic carried into R shows) is formed again from a fresh fill(), the stacked
  // factors as with one worker, so every worker count gives the one-worker bits (the row
  // slices take one route at every count).
  template <class Fill>
  static std::vector<float> _qr_r_filled(std::int64_t m, std::int64_t n, Fill&& fill) {
    std::vector<float> A = fill();
    std::vector<float> R = _qr_r_over(A, m, n);
    if (!_qr_r_again(R, n)) return R;
    A = {};
    A = fill();
    return _qr_r_over(A, m, n, true);
  }
  // R (n × n) holds a NaN on its diagonal and the call may run on more than one worker.
  static bool _qr_r_again(const std::vector<float>& R, std::int64_t n);
  // R comes back as an owned list: a is read whole before any of R is stored.
  static constexpr bool _qr_r_reads_first = true;
  // Two passes of x ← x · R⁻¹ (R = _qr_r of x, its negligible diagonal entries zeroed, so
  // their columns come out zero); with want_d, d[j] is multiplied by each pass's R[j][j].
  // Refusals of _qr_r come before x or d is touched.
  static void _orth_passes(float* x, std::int64_t m, std::int64_t n, float* d, bool want_d);
  // Column means of x (m × d) and y (m) into xmean (float32) and ymean (float64), and the
  // (d+1) × (d+1) R of the centred [x | y] into r (tall-skinny QR, nothing kept).
  static void ols_tsqr_factor(const float* x, const float* y, float* r, float* xmean, double* ymean,
                              std::int64_t m, std::int64_t d);

  // Row solvers (cells::*_row of row_solvers.hpp), one row per item of xd_parallel; each
  // writes its result for row i into out[i] (or flags / steps).
  // cd_row over the n rows of Z (n × k) with G (k × k), C (n × k) and order (k).
  static void cd_rows(float* Z, const float* G, const float* C, const std::int32_t* order, float* out,
                      std::int64_t n, std::int64_t k);
  // lasso_row over n rows; H is n × k scratch.
  static void lasso_rows(const float* G, const float* C, float* W, float* H, float* out, std::int64_t n,
                         std::int64_t k, float alpha, std::int64_t max_iter, float tol, bool positive);
  // omp_row over n rows; scratch holds n·k·(k + 3) cells.
  static void omp_rows(const float* G, const float* Xy, float* codes, float* scratch, float* out, std::int64_t n,
                       std::int64_t k, std::int64_t n_nonzero);
  // lars_row over n rows with its own zero-filled scratch of max(n·k·(k + 7), 1) cells.
  static void lars_rows(const float* G, const float* Xy, float* codes, float* out, std::int64_t n, std::int64_t k,
                        std::int64_t c, std::int64_t max_active);
  // als_row over rows rows (R rows × cols, Y cols × k, G k × k, X rows × k), own scratch.
  static void als_rows(const float* R, const float* Y, const float* G, float* X, float* flags, std::int64_t rows,
                       std::int64_t cols, std::int64_t k, float lambda);
  // als_cg_row over rows rows, own scratch of 3·k cells per row.
  static void als_cg_rows(const float* R, const float* Y, const float* G, float* X, float* steps,
                          std::int64_t rows, std::int64_t cols, std::int64_t k, float lambda, std::int64_t max_steps);
  // barycenter_row over rows rows (neighbour indices already known to name rows of Y).
  static void barycenter_rows(const float* X, const float* Y, const float* N, float* W, float* flags,
                              std::int64_t rows, std::int64_t d, std::int64_t k, float reg);
  // Shortest paths from every source row of the n × n graph matrix (host_graph): out
  // (n × n) the distances, counts[s] the settled count of source s. Sources run in parallel
  // over one shared edge list. Never refuses.
  static void dijkstra_rows(const float* matrix, float* out, float* counts, std::int64_t n);
  // Per point of x (n × d) with its k neighbours nbr (n × k, float32 row numbers in [0, n),
  // checked by the caller): the rows of local tangent space alignment (method 0, k rows per
  // point), Hessian eigenmaps (1, k - m - 1 rows) or modified LLE (2, k rows) scattered into
  // out (n columns) at the neighbours' columns. Only those entries are written. Refuses an
  // unconverged local eigen-decomposition before out is touched.
  static void lle_local(const float* x, const float* nbr, float* out, std::int64_t method, std::int64_t n,
                        std::int64_t d, std::int64_t k, std::int64_t m, float tol);
  // out (n × c) row i = Σ_j wt[i][j] · y[nbr[i][j]] (flushed fused chain in j order), y
  // n_fit × c, nbr n × k row numbers of y checked by the caller. k = 0 gives zero rows.
  static void lle_apply(const float* wt, const float* nbr, const float* y, float* out, std::int64_t n,
                        std::int64_t k, std::int64_t c);
};

// The shared body of eigh and eigh_batch on an owned copy of one matrix: scaling, Jacobi
// sweeps, sign convention, ascending order, unscaled values. Returns the sweeps run;
// refuses an unaccepted decomposition ("eigh: the round-robin Jacobi did not converge in
// 60 sweeps at n = <n>. ...") before w and v are written.
std::int64_t _host_eigh_rr_one(std::vector<float> a, float* w, float* v, std::int64_t n);

// Solves with an LU factor and its pivots (each in [0, n)) in place of b (n × nrhs):
// A·X = B, or Aᵀ·X = B when trans. Columns in groups of 16 spread over the workers.
void lu_solve_rl(const float* lu, const std::int32_t* piv, float* b, std::int64_t n, std::int64_t nrhs, bool trans);

// perm[e] = the row of the unpermuted matrix that ends in position e, from the pivots.
void pivots_to_perm(const std::int32_t* piv, std::int64_t n, std::int64_t* perm);

}  // namespace deruzo::x_decomp::host
