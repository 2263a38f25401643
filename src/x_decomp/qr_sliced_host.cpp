#include "x_decomp/qr_sliced_host.hpp"

#include <algorithm>
#include <cmath>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "core/parallel.hpp"

namespace deruzo::x_decomp::qr_sliced_host {

namespace {

constexpr std::int64_t kSlice = 512;
constexpr std::int64_t kGate = 131072;

struct Scaled {
  float scale, ssq;
};

Scaled combine(Scaled a, Scaled b) {
  const Scaled& big = a.scale < b.scale ? b : a;
  const Scaled& small = a.scale < b.scale ? a : b;
  if (small.scale == 0.0f) return big;
  const float r = flush(flush(small.scale) / flush(big.scale));
  const float r2 = flush(r * r);
  return {big.scale, flush(std::fma(r2, small.ssq, big.ssq))};
}

std::int64_t slices_below(std::int64_t m, std::int64_t p) { return (m - p - 1 + kSlice - 1) / kSlice; }

// The scaled sum of squares of a[p+1 .. m-1][p], slice by slice, folded pairwise.
Scaled column_norm(const float* a, std::int64_t n, std::int64_t m, std::int64_t p) {
  const std::int64_t nb = slices_below(m, p);
  if (nb == 0) return {0.0f, 0.0f};
  std::vector<Scaled> s(static_cast<std::size_t>(nb));
  for (std::int64_t b = 0; b < nb; ++b) {
    const std::int64_t r0 = p + 1 + kSlice * b, r1 = std::min(r0 + kSlice, m);
    float sc = 0.0f;
    for (std::int64_t i = r0; i < r1; ++i) {
      const float v = std::fabs(flush(a[i * n + p]));
      if (v > sc) sc = v;
    }
    float q = 0.0f;
    if (sc != 0.0f)
      for (std::int64_t i = r0; i < r1; ++i) {
        const float y = flush(flush(a[i * n + p]) / sc);
        q = flush(std::fma(y, y, q));
      }
    s[b] = {sc, sc == 0.0f ? 0.0f : q};
  }
  for (std::int64_t h = 1; h < nb; h *= 2)
    for (std::int64_t i = 0; i + h < nb; i += 2 * h) s[i] = combine(s[i], s[i + h]);
  return s[0];
}

// Rows p .. m-1 of x (row length ldx, columns [j0, j0 + cols)): row p minus u, the rows
// below minus u times their entry of the reflector in column p of a.
void update_rows(float* x, std::int64_t ldx, std::int64_t j0, const float* a, std::int64_t lda, std::int64_t p,
                 std::int64_t m, std::int64_t cols, const std::vector<float>& u, std::int64_t gate_cols) {
  auto rows = [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = p + b; i < p + e; ++i) {
      float* row = x + i * ldx + j0;
      if (i == p) {
        for (std::int64_t j = 0; j < cols; ++j) row[j] = flush(flush(row[j]) - u[j]);
        continue;
      }
      const float v = flush(a[i * lda + p]);
      for (std::int64_t j = 0; j < cols; ++j) row[j] = flush(std::fma(-u[j], v, flush(row[j])));
    }
  };
  const std::int64_t R = m - p, work = R * gate_cols;
  if (R < 2 || work < kGate) rows(0, R);
  else core::parallel_ranges(R, rows, std::min<std::int64_t>(work >> 16, 1024));
}

}  // namespace

void _partials(const float* x, std::int64_t ldx, std::int64_t j0, const float* a, std::int64_t lda, std::int64_t p,
               std::int64_t m, std::int64_t cols, std::vector<float>& part) {
  const std::int64_t nb = slices_below(m, p);
  part.assign(static_cast<std::size_t>(std::max<std::int64_t>(nb * cols, 1)), 0.0f);
  auto slices = [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t b = b0; b < b1; ++b) {
      float* t = part.data() + b * cols;
      const std::int64_t r0 = p + 1 + kSlice * b, r1 = std::min(r0 + kSlice, m);
      for (std::int64_t i = r0; i < r1; ++i) {
        const float v = flush(a[i * lda + p]);
        const float* row = x + i * ldx + j0;
        for (std::int64_t j = 0; j < cols; ++j) t[j] = flush(std::fma(flush(row[j]), v, t[j]));
      }
    }
  };
  const std::int64_t work = nb * std::max<std::int64_t>(kSlice * cols, 1);
  if (nb < 2 || work < kGate) slices(0, nb);
  else core::parallel_ranges(nb, slices, std::min<std::int64_t>(work >> 16, 1024));
}

void _folds(const std::vector<float>& part, std::int64_t nb, std::int64_t cols, std::vector<float>& out) {
  out.assign(static_cast<std::size_t>(std::max<std::int64_t>(cols, 1)), 0.0f);
  if (nb == 0) return;
  std::vector<float> x(part.begin(), part.begin() + nb * cols);
  for (std::int64_t h = 1; h < nb; h *= 2)
    for (std::int64_t i = 0; i + h < nb; i += 2 * h)
      for (std::int64_t j = 0; j < cols; ++j) x[i * cols + j] = flush(x[i * cols + j] + x[(i + h) * cols + j]);
  std::copy(x.begin(), x.begin() + cols, out.begin());
}

void qs_geqrf_host(float* a, float* tau, std::int64_t m, std::int64_t n) {
  const std::int64_t k = std::min(m, n);
  std::vector<float> part, fold, u;
  for (std::int64_t p = 0; p < k; ++p) {
    const Scaled below = column_norm(a, n, m, p);
    if (below.scale == 0.0f) {
      tau[p] = 0.0f;
      continue;
    }
    const float alpha = flush(a[p * n + p]);
    const Scaled all = combine(below, {std::fabs(alpha), alpha != 0.0f ? 1.0f : 0.0f});
    const float P = flush(all.ssq);
    const float root = P > 0.0f ? flush(checks::numerics::portable_sqrtf(P)) : 0.0f;
    const float norm = flush(all.scale * root);
    const float beta = alpha >= 0.0f ? -norm : norm;
    tau[p] = beta == 0.0f ? 0.0f : flush(flush(beta - alpha) / flush(beta));
    a[p * n + p] = beta;
    const float d = flush(alpha - beta);
    for (std::int64_t i = p + 1; i < m; ++i) a[i * n + p] = d == 0.0f ? 0.0f : flush(flush(a[i * n + p]) / d);
    const std::int64_t cols = n - p - 1;
    if (cols <= 0) continue;
    _partials(a, n, p + 1, a, n, p, m, cols, part);
    _folds(part, slices_below(m, p), cols, fold);
    u.resize(static_cast<std::size_t>(cols));
    for (std::int64_t j = 0; j < cols; ++j)
      u[j] = flush(flush(flush(a[p * n + p + 1 + j]) + fold[j]) * tau[p]);
    update_rows(a, n, p + 1, a, n, p, m, cols, u, cols);
  }
}

void qs_orgqr_host(const float* a, const float* tau, float* q, std::int64_t m, std::int64_t n, std::int64_t kk,
                   std::int64_t qc) {
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < qc; ++j) q[i * qc + j] = i == j ? 1.0f : 0.0f;
  std::vector<float> part, fold, u(static_cast<std::size_t>(std::max<std::int64_t>(qc, 1)));
  for (std::int64_t p = kk - 1; p >= 0; --p) {
    const float t = flush(tau[p]);
    if (t == 0.0f) continue;
    _partials(q, qc, 0, a, n, p, m, qc, part);
    _folds(part, slices_below(m, p), qc, fold);
    for (std::int64_t j = 0; j < qc; ++j) u[j] = flush(t * flush(flush(q[p * qc + j]) + fold[j]));
    update_rows(q, qc, 0, a, n, p, m, qc, u, std::max<std::int64_t>(qc, 1));
  }
}

}  // namespace deruzo::x_decomp::qr_sliced_host
