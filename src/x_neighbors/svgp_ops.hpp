#pragma once
// The sparse variational Gaussian-process operations of the proximity module: the fit on m
// inducing points and the predictive means and variances. Kernel k(x, z) = a·exp(−γ‖x − z‖²),
// built exactly as the blocked kernel products build it (kernel rows, then the scaled copy).
// Buffers are row-major float32; sizes are non-negative and the entries have checked that
// every count (and the solve's scratch) fits int64. Nothing here refuses; every output has
// the same bits for every worker count.
#include <cstdint>

#include "x_neighbors/in_order.hpp"

namespace deruzo::x_neighbors::iter_host {

// X: n × d, Z: m × d, y: n. Writes α (m), C (m × m), μ (m), the lower factor of S (m × m,
// +0 above the diagonal) and [bound, status] (2) through svgp_ff::svgp_ff_solve. The Gram
// matrix K_xuᵀK_xu is the reproducible float32 GEMM unless a float32 Cholesky of
// K_uu + jitter·I + G/σ² fails its trust test; then it is summed in float-float.
void op_svgp_fit_ff(const float* X, const float* Z, const float* y, float* out_alpha, float* out_C, float* out_mu,
                    float* out_S, float* out_bound, std::int64_t n, std::int64_t m, std::int64_t d, float gamma,
                    float amp, float sigma2, float jitter, float k_xx);

// Xs: nt × d. mean (nt) = K*u·α, var (nt) = s − k C kᵀ per row (svgp_var_row), block of
// rows by block of rows. C is read once, into its transpose, before anything is stored.
// Form::plain: the kernel rows and the means cell by cell (iter_host's plain forms), the
// same bits. Form::in_order: a block's kernel rows store only into scratch, so they run fast
// (Z packed again after a block stored over it); its means run cell by cell only when they
// reach α.
void op_svgp_predict(const float* Xs, const float* Z, const float* alpha, const float* C, float* mean, float* var,
                     std::int64_t nt, std::int64_t m, std::int64_t d, float gamma, float amp, float s,
                     Form form = Form::fast);

// Variances of `rows` kernel rows k (rows × m) with C (m × m) given as its transpose Ct
// (column u of C contiguous): per row, t_u the flushed fma chain over j of C[u][j]·k[j] with
// operands as read, z the flushed chain over u of t_u·k[u], out = flush(flush(s) − z). t is
// rows × m scratch. Rows are independent: any grouping gives the same bits.
void svgp_var_rows(const float* k, const float* Ct, float* t, float* out, std::int64_t rows, std::int64_t m,
                   float s);
// Rows per call of svgp_var_rows in the parallel loops.
inline constexpr std::int64_t kVarRows = 64;

// C (m × m) transposed into Ct, for svgp_var_row.
void svgp_transpose(const float* C, float* Ct, std::int64_t m);

}  // namespace deruzo::x_neighbors::iter_host

namespace deruzo::x_neighbors::host_ops {

// res[i] = the variance of row i of ksu (n × m) with C (m × m, read once into its transpose
// first) and prior s, rows run on _items in groups of kVarRows; Form::plain: one row at a
// time, each stored before the next is read; Form::in_order: groups of rows that no earlier
// store of the group reaches, one after another.
void op_svgp_var(const float* ksu, const float* C, float* res, std::int64_t n, std::int64_t m, float s,
                 Form form = Form::fast);

}  // namespace deruzo::x_neighbors::host_ops
