#pragma once
// Per-row solvers of small float32 systems: sparse coding against a Gram matrix (non-negative
// coordinate sweep, lasso, orthogonal matching pursuit, least-angle regression), the
// implicit-feedback ALS half-step and the barycentric weights of locally linear embedding.
// Every load and every arithmetic result is flushed on the bits, sums are fused chains in
// ascending index order, and a row reads and writes only its own rows and scratch slice,
// so the results never depend on how rows are split among workers. Kernels check nothing:
// shapes and indices are the entries' business. A degenerate row writes a fixed fallback
// and reports it in its float32 flag or count.
#include <cstdint>

namespace deruzo::x_decomp::cells {

// Solves L·Lᵀ·x = b for the lower factor L (n × n, row stride ld): forward into x, then
// backward in place; a zero diagonal gives 0 instead of dividing. x may alias b.
void chol_solve(const float* L, std::int64_t n, std::int64_t ld, const float* b, float* x);

// One non-negative coordinate sweep of row i of Z (n × k) on ½zᵀGz − C_iᵀz in the given
// coordinate order (k entries, each in [0, k)); returns the summed projected-gradient size.
float cd_row(float* Z, const float* G, const float* C, const std::int32_t* order, std::int64_t i, std::int64_t k);

// Lasso code of row i of W (n × k, warm start) on ½wᵀGw − C_iᵀw + α‖w‖₁ (w >= 0 when positive)
// by cyclic coordinate descent keeping H_i = G·w_i; stops when the largest change of a sweep
// is at most tol·max|w|, or after max_iter sweeps. Returns the number of sweeps.
float lasso_row(const float* G, const float* C, float* W, float* H, std::int64_t i, std::int64_t k, float alpha,
                std::int64_t max_iter, float tol, bool positive);

// Orthogonal matching pursuit of row i of Xy (n × k) with at most n_nonzero atoms: row i of
// codes zeroed, then the coefficients of the selected atoms. scratch holds k·(k + 3) cells
// per row. Returns the number of selected atoms (0 when k < 1).
float omp_row(const float* G, const float* Xy, float* codes, float* scratch, std::int64_t i, std::int64_t k,
              std::int64_t n_nonzero);

// Least-angle regression of row i of Xy with at most max_active active atoms, stopping when
// the remaining correlation divided by c is at most 2^-23; scratch holds k·(k + 7) cells per
// row. Returns the number of active atoms.
float lars_row(const float* G, const float* Xy, float* codes, float* scratch, std::int64_t i, std::int64_t k,
               std::int64_t c, std::int64_t max_active);

// Direct ALS half-step of row u: solves (G + λI + Σ_{x≠0} (|x| − 1)·y yᵀ)·x_u = Σ_{x>0} x·y over
// the entries x of row u of R (rows × cols) and the rows y of Y (cols × k) by a Cholesky
// factor into row u of X. scratch holds k² + k cells per row. Returns 1.0 (row of zeros
// written) when a pivot is not positive, else 0.0.
float als_row(const float* R, const float* Y, const float* G, float* X, float* scratch, std::int64_t u,
              std::int64_t cols, std::int64_t k, float lambda);

// At most max_steps conjugate-gradient steps on row u's ALS system from row u of X, without
// forming it; r, p, q are 3·k scratch cells. Returns the steps taken.
float als_cg_row(const float* R, const float* Y, const float* G, float* X, float* scratch, std::int64_t u,
                 std::int64_t cols, std::int64_t k, float lambda, std::int64_t max_steps);

// Barycentric weights of row u of X (rows × d) over its k neighbours N[u] (truncated, each a
// row of Y) into row u of W: the local Gram matrix regularised by reg·trace, solved against
// ones and normalised to sum 1. scratch holds k·(d + k) cells per row. Returns 1.0 when a
// pivot was not positive (uniform weights 1/k written), else 0.0.
float barycenter_row(const float* X, const float* Y, const float* N, float* W, float* scratch, std::int64_t u,
                     std::int64_t d, std::int64_t k, float reg);

}  // namespace deruzo::x_decomp::cells
