#pragma once
// Row-parallel blocks and the float32 Cholesky kernels of the linear-model solvers.
// Every float32 operation flushes its operands and its result on the bits, and every
// order of operations is fixed, so results are the same on every host and worker count.
#include <cstdint>
#include <functional>
#include <utility>

namespace deruzo::x_linear {

// Blocks [first, last) that task g of `workers` runs when `blocks` blocks are split into
// tasks of ceil(blocks / workers) consecutive blocks (a task past the end is empty).
std::pair<std::int64_t, std::int64_t> par_rows_task_blocks(std::int64_t g, std::int64_t blocks,
                                                           std::int64_t workers);

// Runs F(lo, hi) for the row blocks [b*block, min((b+1)*block, n)) of [0, n), `block` >= 1.
// Workers: min(physical cores we may run on, blocks); DERUZO_CPU_THREADS is not read.
// One worker runs the blocks in order on the calling thread; more run on the pool, each
// task its consecutive blocks in order under the caller's MXCSR. F must write only
// locations owned by its rows. n <= 0 runs nothing.
void par_rows(const std::function<void(std::int64_t, std::int64_t)>& F, std::int64_t n, std::int64_t block);
// The same with an explicit count P in place of the physical cores (P < 1 counts as 1).
void par_rows_workers(const std::function<void(std::int64_t, std::int64_t)>& F, std::int64_t n, std::int64_t block,
                      std::int64_t P);

// Factors the d x d row-major matrix at A + off in place (left-looking, column by column):
// reads the diagonal and lower triangle and overwrites them with L; the strict upper
// triangle is never touched. False at the first pivot that is not > 0 (NaN included),
// with columns before it complete and its own column untouched. d <= 0: true.
bool cholesky(float* A, std::int64_t off, std::int64_t d);

// Solves L L^T x = b in place for the d values at b + boff with the factor at L + loff.
// No test of the factor: a zero pivot gives infinities or NaNs.
void chol_solve(const float* L, std::int64_t loff, std::int64_t d, float* b, std::int64_t boff);

// Eight right-hand sides at once: b holds 8 interleaved vectors (b[i*8 + lane]); each
// lane gets the bits chol_solve would give it alone.
void chol_solve8(const float* L, std::int64_t d, float* b);

// G (d x d at G + goff, written whole, symmetric) = sum over rows r of
// (x_r - mean)(x_r - mean)^T, X: n x d row-major, mean: d values at mean + moff. Each cell
// is one flushed fused multiply-add per row, rows in order; cells run in parallel.
void centered_gram(const float* X, std::int64_t n, std::int64_t d, const float* mean, std::int64_t moff, float* G,
                   std::int64_t goff);

// Adds into the upper triangle (j >= i) of the d x d matrix G the chains of rows [lo, hi):
// G[i][j] = fma(a_ri, c_rj, G[i][j]) row by row, with c_rj = flush(flush(X[r][j]) - mean_j)
// and a_ri = c_ri, or flush(w_r * c_ri) when w is given (w_r = flush(w[r])). Cells run in
// parallel; each keeps its row order.
void gram_rows_upper(const float* X, std::int64_t d, const float* mean, const float* w, std::int64_t lo,
                     std::int64_t hi, float* G);

}  // namespace deruzo::x_linear
