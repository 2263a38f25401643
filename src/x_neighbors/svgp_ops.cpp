/*
 * Prepares the inputs of the sparse Gaussian-process solve and evaluates predictions from its
 * results. The fit builds the kernel matrices, accumulates K_xuᵀy, chooses between a float32 and a
 * float-float Gram matrix, and hands everything to svgp_ff::svgp_ff_solve. Prediction works in row
 * blocks: kernel rows go into private scratch, then means are formed with α and variances with the
 * transpose of C. op_svgp_var shares that variance routine but starts from kernel rows the caller
 * already holds. Where outputs may overlap inputs, the Form argument selects how stores and reads
 * are ordered.
 */
#include "x_neighbors/svgp_ops.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/iter_host.hpp"
#include "x_neighbors/svgp_ff.hpp"

namespace deruzo::x_neighbors::iter_host {

namespace {

using svgp_ff::matmul_tn_acc_ff_item;
using svgp_ff::matmul_tn_acc_ff_item8;

// Holds at least one element, so data() points at real storage even when a dimension is zero.
std::vector<float> zeros(std::int64_t count) {
  return std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)), 0.0f);
}

// K(rows of x, Z)·a into out (rows × m), through the scratch e.
void scaled_kernel(const KernelRows& plan, const float* x, float* e, float* out, std::int64_t rows, float amp) {
  // The scratch e must hold rows × m words; its content matters only between these two calls, so
  // one buffer serves successive blocks.
  _kernel_rows(plan, x, e, rows);
  _scaled_rbf_rows(e, out, rows, plan.m, amp);
}

// Lower float32 Cholesky of T (m × m) in place; a pivot not above zero is taken as 1.0
// and fails it. True when it did not fail and every L_ii² >= 2^-12·T_ii (diag: T's diagonal).
bool trust_cholesky(float* T, const float* diag, std::int64_t m) {
  bool failed = false;
  for (std::int64_t c = 0; c < m; ++c) {
    float p = flush(T[c * m + c]);
    for (std::int64_t k = 0; k < c; ++k) {
      const float l = flush(T[c * m + k]);
      p = flush(std::fma(-l, l, p));
    }
    // Substituting 1.0 lets the remaining columns run without dividing by a bad pivot; the failure
    // is remembered and reported after the loop. The negated test also catches NaN.
    if (!(p > 0.0f)) {
      failed = true;
      p = 1.0f;
    }
    const float lcc = flush(checks::numerics::portable_sqrtf(p));
    T[c * m + c] = lcc;
    // Rows below the pivot are independent of each other.
    core::parallel_work(m - c - 1, 2 * c + 8, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t r = c + 1 + b; r < c + 1 + e; ++r) {
        float v = flush(T[r * m + c]);
        // Reads finished columns of row r and of the pivot row and writes just T[r][c], so tasks
        // never write a cell another one reads.
        for (std::int64_t k = 0; k < c; ++k) v = flush(std::fma(-flush(T[r * m + k]), flush(T[c * m + k]), v));
        T[r * m + c] = lcc == 0.0f ? 0.0f : flush(v / lcc);
      }
    });
  }
  if (failed) return false;
  const float tiny = 1.0f / 4096.0f;
  for (std::int64_t i = 0; i < m; ++i) {
    const float l = flush(T[i * m + i]);
    // L_ii² is what remains of T_ii after elimination. Below 1/4096 of it, at least 12 leading
    // bits have cancelled, about half of a float32 significand. With T_ii = 8 the limit is 8 /
    // 4096 ≈ 0.00195, so a remainder of 0.001 rejects the float32 Gram matrix.
    if (flush(l * l) < flush(tiny * flush(diag[i]))) return false;
  }
  return true;
}

}  // namespace

void op_svgp_fit_ff(const float* X, const float* Z, const float* y, float* out_alpha, float* out_C, float* out_mu,
                    float* out_S, float* out_bound, std::int64_t n, std::int64_t m, std::int64_t d, float gamma,
                    float amp, float sigma2, float jitter, float k_xx) {
  const std::int64_t R = kernel_block_rows(n, m);
  // Sized for the larger of two uses: K_uu is built with all m rows in one call, the blocks of X
  // with at most R rows.
  std::vector<float> e = zeros(m * std::max(R, m));
  std::vector<float> Kuu = zeros(m * m), Kxu = zeros(n * m);
  std::vector<float> b_hi = zeros(m), b_lo = zeros(m);
  std::vector<float> G = zeros(m * m), G_hi = zeros(m * m), G_lo = zeros(m * m);
  const KernelRows plan = kernel_rows_plan(Z, m, d, 2, 0, gamma, 0.0f);
  if (m >= 1) scaled_kernel(plan, Z, e.data(), Kuu.data(), m, amp);
  // Blocks run in order because b_hi and b_lo carry the running sum from one to the next. K_xu is
  // kept whole, as the Gram matrix below needs it again.
  for (std::int64_t r0 = 0; r0 < n && m >= 1; r0 += R) {
    const std::int64_t k = std::min(R, n - r0);
    float* block = Kxu.data() + r0 * m;
    scaled_kernel(plan, X + r0 * d, e.data(), block, k, amp);
    _cells(m, [&](std::int64_t b, std::int64_t end) {
      // With t = 1 the item number is simply the row i of K_xuᵀy, so each task writes its own
      // cells.
      for (std::int64_t i = b; i < end; ++i) matmul_tn_acc_ff_item(i, block, y + r0, b_hi.data(), b_lo.data(), k, m, 1);
    });
  }
  // Without data rows G stays zero, and the solve then sees B equal to A.
  if (n >= 1 && m >= 1) {
    gemm::host::gemm_host_rows_into(Kxu.data(), Kxu.data(), G.data(), 2, m, m, n, false, -1);
    std::vector<float> T = zeros(m * m), diag = zeros(m);
    const float s2 = flush(sigma2), jf = flush(jitter);
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < m; ++j) {
        float kp = flush(Kuu[i * m + j]);
        if (i == j) kp = flush(kp + jf);
        const float q = flush(flush(G[i * m + j]) / s2);
        // A float32 trial of the solve's matrix B, built just to judge whether the float32 G is
        // accurate enough; it is discarded afterwards.
        T[i * m + j] = flush(kp + q);
      }
    // The diagonal is saved first because the factorisation overwrites T in place.
    for (std::int64_t i = 0; i < m; ++i) diag[i] = T[i * m + i];
    if (trust_cholesky(T.data(), diag.data(), m)) {
      // The low words remain zero, so the solve treats the float32 Gram matrix as an exact
      // float-float one.
      std::copy(G.begin(), G.begin() + m * m, G_hi.begin());
    } else {
      // Blocks one after another (the chunks restart per block); the cells of a block in
      // parallel, eight neighbouring cells of a row per vector step.
      const std::int64_t groups = m / 8, tail = m - groups * 8;
      // Units per row of G: vector groups first, then single cells. With m = 20 there are 2 groups
      // and 4 single cells, 6 units; unit 8 is i = 1, g = 2, the single cell 1·20 + 16 = 36, row 1
      // column 16.
      const std::int64_t per_row = groups + tail;
      for (std::int64_t r0 = 0; r0 < n; r0 += R) {
        const std::int64_t k = std::min(R, n - r0);
        const float* kt = Kxu.data() + r0 * m;
        _cells(m * per_row, [&](std::int64_t b, std::int64_t end) {
          for (std::int64_t u = b; u < end; ++u) {
            const std::int64_t i = u / per_row, g = u - i * per_row;
            if (g < groups)
              matmul_tn_acc_ff_item8(i * m + g * 8, kt, kt, G_hi.data(), G_lo.data(), k, m, m);
            else
              matmul_tn_acc_ff_item(i * m + groups * 8 + (g - groups), kt, kt, G_hi.data(), G_lo.data(), k, m, m);
          }
        });
      }
    }
  }
  // Swapping with an empty vector really releases the memory, which clear() need not do, before
  // the solve allocates its own scratch.
  std::vector<float>().swap(Kxu);
  std::vector<float>().swap(G);
  svgp_ff::svgp_ff_solve(Kuu.data(), G_hi.data(), G_lo.data(), b_hi.data(), b_lo.data(), y, out_alpha, out_C, out_mu,
                         out_S, out_bound, m, n, sigma2, jitter, k_xx);
}

void svgp_transpose(const float* C, float* Ct, std::int64_t m) {
  // Ct must not overlap C, since cells are stored while others are still to be read.
  for (std::int64_t u = 0; u < m; ++u)
    for (std::int64_t j = 0; j < m; ++j) Ct[j * m + u] = C[u * m + j];
}

void svgp_var_rows(const float* k, const float* Ct, float* t, float* out, std::int64_t rows, std::int64_t m,
                   float s) {
  // t = k·Cᵀ, one flushed chain per cell over j with the operands as read; the caller's
  // loop is the parallel one, so the product stays on this thread.
  gemm::host::EngineOptions opt;
  // The kernel and C words enter the product as read; flushing them here could change the bits of
  // the chain.
  opt.flush_operands = false;
  gemm::host::engine_gemm({0, gemm::host::ChainFold::InOrder, false}, rows, m, m, {k, m, 1}, {Ct, m, 1}, {t, m, 1},
                          opt);
  for (std::int64_t r = 0; r < rows; ++r) {
    float z = 0.0f;
    // With C the identity and k = (1, 2), t is (1, 2) and z = 1 + 4 = 5, so s = 6 gives a variance
    // of 1. With m = 0, z stays 0 and the result is flush(s).
    for (std::int64_t u = 0; u < m; ++u) z = flush(std::fma(t[r * m + u], k[r * m + u], z));
    out[r] = flush(flush(s) - z);
  }
}

void op_svgp_predict(const float* Xs, const float* Z, const float* alpha, const float* C, float* mean, float* var,
                     std::int64_t nt, std::int64_t m, std::int64_t d, float gamma, float amp, float s,
                     Form form) {
  if (nt < 1) return;
  const bool plain = form == Form::plain;
  const std::int64_t R = kernel_block_rows(nt, m);
  std::vector<float> e = zeros(m * R), ks = zeros(m * R), Ct = zeros(m * m);
  svgp_transpose(C, Ct.data(), m);
  const in_order::Span z_span = in_order::span(Z, 0, m * d), a_span = in_order::span(alpha, 0, m);
  KernelRows plan;
  bool fresh = false;  // the plan's packed Z matches Z's bytes
  for (std::int64_t r0 = 0; r0 < nt; r0 += R) {
    const std::int64_t k = std::min(R, nt - r0);
    // The plan is built on the first block and reused while it still matches Z. It is rebuilt
    // here, not right after the overlapping store, so a final block costs no needless packing.
    if (!fresh) plan = kernel_rows_plan(Z, m, d, 2, 0, gamma, 0.0f, plain);
    fresh = true;
    if (m >= 1) scaled_kernel(plan, Xs + r0 * d, e.data(), ks.data(), k, amp);
    const in_order::Span means = in_order::span(mean, r0, k), vars = in_order::span(var, r0, k);
    // The means are stored before the variances are computed, which is harmless to the latter:
    // they read ks and Ct, both private copies.
    _matmul_rows(ks.data(), alpha, mean + r0, k, m, 1, plain || (form == Form::in_order && means.meets(a_span)));
    // Form::fast skips the overlap test and keeps the first plan, so under it the outputs must not
    // cover Z.
    if (form != Form::fast && (means.meets(z_span) || vars.meets(z_span))) fresh = false;
    _cells(k, [&](std::int64_t b, std::int64_t end) {
      // Each task has its own t, as concurrent groups would otherwise overwrite one another's
      // products.
      std::vector<float> t = zeros(kVarRows * m);
      for (std::int64_t r = b; r < end; r += kVarRows)
        svgp_var_rows(ks.data() + r * m, Ct.data(), t.data(), var + r0 + r, std::min(kVarRows, end - r), m, s);
    });
  }
}

}  // namespace deruzo::x_neighbors::iter_host

namespace deruzo::x_neighbors::host_ops {

void op_svgp_var(const float* ksu, const float* C, float* res, std::int64_t n, std::int64_t m, float s,
                 Form form) {
  if (n < 1) return;
  std::vector<float> Ct(static_cast<std::size_t>(std::max<std::int64_t>(m * m, 1)), 0.0f);
  iter_host::svgp_transpose(C, Ct.data(), m);
  if (form == Form::in_order) {
    // A row reads its kernel row whole before its variance is stored, so only the stores of
    // the earlier rows of a group can reach it.
    using in_order::span;
    std::vector<float> t(static_cast<std::size_t>(std::max<std::int64_t>(iter_host::kVarRows * m, 1)), 0.0f);
    in_order::run(
        n, iter_host::kVarRows, [](std::int64_t) { return false; },
        [&](std::int64_t b, std::int64_t r) { return !span(res, b, r - b).meets(span(ksu, r * m, m)); },
        [&](std::int64_t b, std::int64_t e) {
          iter_host::svgp_var_rows(ksu + b * m, Ct.data(), t.data(), res + b, e - b, m, s);
        },
        [](std::int64_t) {});
    return;
  }
  // Groups start at each task's own b, so their limits shift with the split; the bits do not,
  // because svgp_var_rows treats rows independently.
  const std::int64_t group = form == Form::plain ? 1 : iter_host::kVarRows;
  _items(n, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> t(static_cast<std::size_t>(std::max<std::int64_t>(group * m, 1)), 0.0f);
    for (std::int64_t i = b; i < e; i += group)
      iter_host::svgp_var_rows(ksu + i * m, Ct.data(), t.data(), res + i, std::min(group, e - i), m, s);
  });
}

}  // namespace deruzo::x_neighbors::host_ops
