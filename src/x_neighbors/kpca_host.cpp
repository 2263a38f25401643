/*
 * Runs the kernel PCA steps over float32 buffers, flushing between operations so that eight-lane
 * and single-cell paths agree on the bits. op_kpca_center tests its output for overlap to choose
 * between the lane walk and a strict cell order. op_kpca_transform works block by block: kernel
 * rows, row sums, row means, centring in a private buffer, then the product into Y. The packed
 * plan of X lives across blocks until a store reaches X.
 */
#include "x_neighbors/kpca_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/large_floats.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "x_decomp/host.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/iter_host.hpp"

namespace deruzo::x_neighbors::kpca_host {

namespace {

// The grouping is fixed, since float sums depend on it: k = 5, cm = 2, rm = 1, g = 0.5 gives 3,
// then 2, then 2.5.
inline float center_cell(float k, float cm, float rm, float g) {
  const float t1 = flush(flush(k) - flush(cm));
  const float t2 = flush(t1 - flush(rm));
  return flush(flush(g) + t2);
}

// Cells [b, e) of an R × C centring whose output meets none of its inputs (or lies exactly
// over K), eight cells a step, each with center_cell's operations.
void center_range(const float* K, const float* cm, const float* rm, float g, float* out, std::int64_t b,
                  std::int64_t e, std::int64_t C) {
  const __m256 g8 = _mm256_set1_ps(flush(g));
  // A range may begin inside a row: with C = 10, b = 23 starts at row 2, column 3, and the first
  // stop is at most 10. C must be positive.
  std::int64_t row = b / C, col = b % C;
  for (std::int64_t i = b; i < e; ++row, col = 0) {
    const std::int64_t stop = std::min(C, col + (e - i));
    const float rf = flush(rm[row]);
    const __m256 r8 = _mm256_set1_ps(rf);
    const float* kr = K + (i - col);
    float* orow = out + (i - col);
    std::int64_t j = col;
    for (; j + 8 <= stop; j += 8) {
      // All eight kernel cells are loaded before the store, so out lying exactly over K overwrites
      // only cells already used.
      const __m256 t1 = flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(kr + j)), flush8(_mm256_loadu_ps(cm + j))));
      _mm256_storeu_ps(orow + j, flush8(_mm256_add_ps(g8, flush8(_mm256_sub_ps(t1, r8)))));
    }
    for (; j < stop; ++j) orow[j] = center_cell(kr[j], cm[j], rf, g);
    i += stop - col;
  }
}

}  // namespace

void op_kpca_center(const float* K, const float* cm, const float* rm, const float* g, float* out, std::int64_t R,
                    std::int64_t C) {
  // Also keeps the divisions by C below from dividing by zero.
  if (C < 1) return;
  const std::int64_t cells = R * C;
  // Eight cells a step read their kernel cells before they store: the same bits as one cell
  // after another when out lies exactly over K or off it, and off the means.
  const in_order::Span o = in_order::span(out, 0, cells), k = in_order::span(K, 0, cells);
  // Any other overlap takes the cell loop, where a mean or kernel cell that was just overwritten
  // is read with its new value.
  const bool lanes = (out == K || !o.meets(k)) && !o.meets(in_order::span(cm, 0, C)) &&
                     !o.meets(in_order::span(rm, 0, R)) && !o.meets(in_order::span(g, 0, 1));
  host_ops::_items(cells, [&](std::int64_t b, std::int64_t e) {
    if (lanes) {
      center_range(K, cm, rm, g[0], out, b, e, C);
      return;
    }
    // Cell after cell, every mean read as the cell runs.
    for (std::int64_t i = b, row = b / C, col = b % C; i < e; ++i) {
      out[i] = center_cell(K[i], cm[col], rm[row], g[0]);
      if (++col == C) col = 0, ++row;
    }
  });
}

void op_scale_div(const float* x, float* out, std::int64_t N, float s) {
  // A subnormal s becomes zero here, so the quotients are then infinities or NaN.
  const float fs = flush(s);
  host_ops::_items(N, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) out[i] = flush(flush(x[i]) / fs);
  });
}

void op_svd_flip(float* U, std::int64_t m, std::int64_t k) {
  // A column without rows has no largest entry to take the sign from.
  if (m < 1) return;
  host_ops::_items(k, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t j = b; j < e; ++j) decomposition::host::host_sign_flip_column(U, m, k, j);
  });
}

void op_kpca_alpha_scale(const float* A, const float* lam, float* out, std::int64_t R, std::int64_t C,
                         std::int64_t mode) {
  if (C < 1) return;
  host_ops::_items(R * C, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b, col = b % C; i < e; ++i, col = col + 1 == C ? 0 : col + 1) {
      const float v = lam[col];
      // Written as a negated test so that a NaN eigenvalue also gives +0 instead of spreading.
      if (!(v > 0.0f)) {
        out[i] = 0.0f;
        continue;
      }
      const float r = checks::numerics::portable_sqrtf(v);
      // With lam = 4 and A = 6, mode 0 stores 12 and any other mode stores 3.
      out[i] = mode != 0 ? flush(flush(A[i]) / r) : flush(flush(A[i]) * r);
    }
  });
}

std::int64_t kpca_block_rows(std::int64_t nq, std::int64_t nf) { return iter_host::kernel_block_rows(nq, nf); }

void op_kpca_transform(const float* Q, const float* X, const float* cm, const float* g, const float* P, float* Y,
                       std::int64_t nq, std::int64_t nf, std::int64_t d, std::int64_t k, std::int64_t kind,
                       std::int64_t degree, float gamma, float coef0, float div, Form form) {
  if (nq < 1 || k < 1) return;
  const bool plain = form == Form::plain;
  // With nq = 10000 and nf = 4096, h is 4096 and the blocks hold 4096, 4096 and 1808 rows; the
  // buffers are sized for a full block and reused.
  const std::int64_t h = kpca_block_rows(nq, nf);
  const bool given = kind == 100;
  std::vector<float> kb(static_cast<std::size_t>(given ? 1 : std::max<std::int64_t>(h * nf, 1)), 0.0f);
  std::vector<float> kc(static_cast<std::size_t>(std::max<std::int64_t>(h * nf, 1)), 0.0f);
  std::vector<float> sums(static_cast<std::size_t>(h), 0.0f), mu(static_cast<std::size_t>(h), 0.0f);
  const float f = flush(div);
  iter_host::KernelRows plan;
  bool fresh = false;  // the plan's packed X matches X's bytes
  const in_order::Span x_span = in_order::span(X, 0, given ? 0 : nf * d), p_span = in_order::span(P, 0, nf * k);
  // Read once, so every block uses the same grand mean whatever the stores into Y touch.
  const float gg = g[0];
  for (std::int64_t J = 0; J < nq; J += h) {
    const std::int64_t b = std::min(h, nq - J);
    // Packing X is costly to repeat per block, so the plan is rebuilt only when a block's scores
    // were stored over X.
    if (!given && !fresh) plan = iter_host::kernel_rows_plan(X, nf, d, kind, degree, gamma, coef0, plain);
    fresh = true;
    const float* Kb = kb.data();
    // The given kernel rows are used in place; d equals nf here, so this steps to row J.
    if (given) Kb = Q + J * d;
    else iter_host::_kernel_rows(plan, Q + J * d, kb.data(), b);
    // Row sums: one sequential chain per row.
    iter_host::_cells(b, [&](std::int64_t r0, std::int64_t r1) {
      for (std::int64_t p = r0; p < r1; ++p) {
        const float* row = Kb + p * nf;
        float s = 0.0f;
        for (std::int64_t q = 0; q < nf; ++q) s = flush(s + flush(row[q]));
        sums[p] = s;
      }
    });
    // mu is indexed by row within the block, matching center_range, whose cell indices restart at
    // 0 for each block.
    for (std::int64_t p = 0; p < b; ++p) mu[p] = flush(sums[p] / f);
    // kc is this call's own: it meets no input.
    iter_host::_cells(b * nf, [&](std::int64_t c0, std::int64_t c1) { center_range(Kb, cm, mu.data(), gg, kc.data(), c0, c1, nf); });
    const in_order::Span stored = in_order::span(Y, J * k, b * k);
    iter_host::_matmul_rows(kc.data(), P, Y + J * k, b, nf, k,
                            plain || (form == Form::in_order && stored.meets(p_span)));
    // Form::fast skips this test and keeps its first plan for the whole call.
    if (form != Form::fast && stored.meets(x_span)) fresh = false;
  }
}

void op_eigh(const float* A, float* w, float* V, std::int64_t n) {
  // 46340 squared is 2147395600, which fits int32; 46341 squared does not.
  if (n < 1 || n > 46340)
    throw Refusal("eigh: n must be in [1, 46340] so n * n cells stay addressable, got " + std::to_string(n));
  x_decomp::host::_host_eigh_rr_one(core::large_copy(A, n * n), w, V, n);
}

}  // namespace deruzo::x_neighbors::kpca_host
