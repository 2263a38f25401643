#include "x_neighbors/kpca_host.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "x_decomp/host.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/iter_host.hpp"

namespace deruzo::x_neighbors::kpca_host {

namespace {

inline float center_cell(float k, float cm, float rm, float g) {
  const float t1 = flush(flush(k) - flush(cm));
  const float t2 = flush(t1 - flush(rm));
  return flush(flush(g) + t2);
}

}  // namespace

void op_kpca_center(const float* K, const float* cm, const float* rm, const float* g, float* out, std::int64_t R,
                    std::int64_t C) {
  if (C < 1) return;
  host_ops::_items(R * C, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) out[i] = center_cell(K[i], cm[i % C], rm[i / C], g[0]);
  });
}

void op_scale_div(const float* x, float* out, std::int64_t N, float s) {
  const float fs = flush(s);
  host_ops::_items(N, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) out[i] = flush(flush(x[i]) / fs);
  });
}

void op_svd_flip(float* U, std::int64_t m, std::int64_t k) {
  if (m < 1) return;
  host_ops::_items(k, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t j = b; j < e; ++j) decomposition::host::host_sign_flip_column(U, m, k, j);
  });
}

void op_kpca_alpha_scale(const float* A, const float* lam, float* out, std::int64_t R, std::int64_t C,
                         std::int64_t mode) {
  if (C < 1) return;
  host_ops::_items(R * C, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const float v = lam[i % C];
      if (!(v > 0.0f)) {
        out[i] = 0.0f;
        continue;
      }
      const float r = checks::numerics::portable_sqrtf(v);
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
  const std::int64_t h = kpca_block_rows(nq, nf);
  const bool given = kind == 100;
  std::vector<float> kb(static_cast<std::size_t>(given ? 1 : std::max<std::int64_t>(h * nf, 1)), 0.0f);
  std::vector<float> kc(static_cast<std::size_t>(std::max<std::int64_t>(h * nf, 1)), 0.0f);
  std::vector<float> sums(static_cast<std::size_t>(h), 0.0f), mu(static_cast<std::size_t>(h), 0.0f);
  const float f = flush(div);
  iter_host::KernelRows plan;
  bool fresh = false;  // the plan's packed X matches X's bytes
  const in_order::Span x_span = in_order::span(X, 0, given ? 0 : nf * d), p_span = in_order::span(P, 0, nf * k);
  const float gg = g[0];
  for (std::int64_t J = 0; J < nq; J += h) {
    const std::int64_t b = std::min(h, nq - J);
    if (!given && !fresh) plan = iter_host::kernel_rows_plan(X, nf, d, kind, degree, gamma, coef0, plain);
    fresh = true;
    const float* Kb = kb.data();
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
    for (std::int64_t p = 0; p < b; ++p) mu[p] = flush(sums[p] / f);
    iter_host::_cells(b * nf, [&](std::int64_t c0, std::int64_t c1) {
      for (std::int64_t t = c0; t < c1; ++t) kc[t] = center_cell(Kb[t], cm[t % nf], mu[t / nf], gg);
    });
    const in_order::Span stored = in_order::span(Y, J * k, b * k);
    iter_host::_matmul_rows(kc.data(), P, Y + J * k, b, nf, k,
                            plain || (form == Form::in_order && stored.meets(p_span)));
    if (form != Form::fast && stored.meets(x_span)) fresh = false;
  }
}

void op_eigh(const float* A, float* w, float* V, std::int64_t n) {
  if (n < 1 || n > 46340)
    throw Refusal("eigh: n must be in [1, 46340] so n * n cells stay addressable, got " + std::to_string(n));
  x_decomp::host::_host_eigh_rr_one(std::vector<float>(A, A + n * n), w, V, n);
}

}  // namespace deruzo::x_neighbors::kpca_host
