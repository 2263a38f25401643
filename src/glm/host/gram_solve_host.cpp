/*
 * Fits linear or ridge coefficients from the normal equations, first in float32 and, when that
 * factor has lost too much precision and alpha is positive, again in float-float. The first fit
 * takes exact column sums for the means if centring is asked for, builds the scaled Gram matrix
 * plus alpha, factors it by Cholesky and solves two triangular systems. The second starts over
 * from X and y with the float64 means, so the float32 Gram matrix is not reused. A return of 0
 * means the coefficients were written; 1 means they were left untouched.
 */
#include "glm/host/gram_solve_host.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "core/classical_centered.hpp"
#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "core/parallel.hpp"
#include "common/refusal.hpp"
#include "glm/host/center_host.hpp"
#include "glm/host/gff_gram_tile.hpp"
#include "glm/host/gff_gram_wide.hpp"
#include "glm/host/glm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::glm::host {

namespace {

using x_linear::FF;

// Part of the result, not a tuning knob: another count groups the float-float additions
// differently and can change bits. The rows per chunk are rounded up, so n = 100 gives 2 rows each
// and leaves chunks 50 to 63 empty.
constexpr std::int64_t kChunks = 64;

// Cells [0, cells) over tasks; each cell is one fixed computation, so the split never
// changes a bit. Cells below the diagonal are mirrored after.
template <class Body>
void over_cells(std::int64_t cells, Body&& body) {
  core::parallel_ranges(cells, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t q = b; q < e; ++q) body(q);
  });
}

}  // namespace

int host_linear_gram_fit(std::span<const float> X, std::span<const float> y, std::int64_t n, std::int64_t d,
                         float alpha, bool center, float* coef_out, float* x_mean_out, double* y_mean_out) {
  if (n < 1 || d < 1) throw Refusal("linear_gram_fit: n_rows and n_features must be positive");
  if (alpha < 0.0f) throw Refusal("linear_gram_fit: alpha must be non-negative");
  const float a = flush(alpha);
  // Zero means let the uncentred fit run through the same kernels; the mean outputs are then left
  // unwritten.
  std::vector<float> mu32(static_cast<std::size_t>(d), 0.0f);
  // Float64 bit patterns, with the mean of y in slot d, kept for the float-float fit, which would
  // otherwise start from means rounded to float32.
  std::vector<std::uint64_t> mu64(static_cast<std::size_t>(d + 1), 0);
  float y_mean32 = 0.0f;
  if (center) {
    std::vector<double> S(static_cast<std::size_t>(d + 1));
    col_sums_on_cpu(X.data(), S.data(), n, d);
    col_sums_on_cpu(y.data(), S.data() + d, n, 1);
    for (std::int64_t j = 0; j <= d; ++j) {
      const double m = S[j] / static_cast<double>(n);
      mu64[j] = std::bit_cast<std::uint64_t>(m);
      if (j < d) {
        mu32[j] = static_cast<float>(m);
        x_mean_out[j] = mu32[j];
      } else {
        y_mean32 = static_cast<float>(m);
        y_mean_out[0] = m;
      }
    }
  }
  std::vector<float> G(static_cast<std::size_t>(d * d)), c(static_cast<std::size_t>(d));
  if (d >= 8) {
    // Every cell's fixed order, in one pass over X by balanced row groups.
    core::centered_gram_cross_pass(X.data(), mu32.data(), y.data(), y_mean32, n, d, G.data(), c.data());
  } else {
    over_cells(d * d, [&](std::int64_t q) {
      // Only cells on or above the diagonal are computed: for d = 3, q = 5 is (1, 2) and runs, q =
      // 3 is (1, 0) and is skipped.
      if (q / d <= q % d) G[q] = core::centered_gram_v1_cell(X.data(), mu32.data(), n, d, q / d, q % d);
    });
    over_cells(d, [&](std::int64_t j) {
      c[j] = core::centered_cross_v1_cell(X.data(), mu32.data(), y.data(), y_mean32, n, d, j);
    });
  }
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = 0; j < i; ++j) G[i * d + j] = G[j * d + i];  // the cells are symmetric bit for bit

  std::vector<float> s(static_cast<std::size_t>(d)), A(static_cast<std::size_t>(d * d)), D(static_cast<std::size_t>(d)),
      b(static_cast<std::size_t>(d));
  // Taken after alpha is added, so that a positive finite diagonal of the scaled system lands in
  // [0.5, 2).
  for (std::int64_t i = 0; i < d; ++i) s[i] = host_ls_scale(flush(a + flush(G[i * d + i])));
  for (std::int64_t q = 0; q < d * d; ++q) {
    const std::int64_t i = q / d, j = q % d;
    const float v = i == j ? flush(a + flush(G[q])) : flush(G[q]);
    A[q] = flush(flush(v * s[i]) * s[j]);
    if (i == j) {
      // Kept because the factorisation overwrites the diagonal that the precision test below
      // needs.
      D[i] = A[q];
      b[i] = flush(flush(c[i]) * s[i]);
    }
  }
  // Left-looking Cholesky in place; a pivot that is not positive is replaced by 1 and flagged.
  std::int64_t flag = 0;
  for (std::int64_t k = 0; k < d; ++k) {
    float t = flush(A[k * d + k]);
    for (std::int64_t p = 0; p < k; ++p) {
      const float l = flush(A[k * d + p]);
      t = flush(std::fma(-l, l, t));
    }
    float pivot = t;
    // Written as a negation so that NaN counts as a bad pivot too. The 1 only lets the loop
    // finish; the flag, a 1-based column with 0 for none, keeps this factor from being used.
    if (!(t > 0.0f)) {
      if (flag == 0) flag = k + 1;
      pivot = 1.0f;
    }
    const float lkk = flush(checks::numerics::portable_sqrtf(pivot));
    A[k * d + k] = lkk;
    for (std::int64_t i = k + 1; i < d; ++i) {
      float u = flush(A[i * d + k]);
      for (std::int64_t p = 0; p < k; ++p) u = flush(std::fma(-flush(A[i * d + p]), flush(A[k * d + p]), u));
      A[i * d + k] = lkk == 0.0f ? 0.0f : flush(flush(u) / lkk);
    }
    for (std::int64_t j = k + 1; j < d; ++j) A[k * d + j] = 0.0f;
  }
  bool trusted = flag == 0;
  for (std::int64_t i = 0; i < d; ++i) {
    const float lii = A[i * d + i];
    // The squared pivot against the original diagonal shows how much cancelled. With D = 1, a
    // value of 2^-13 is below 2^-12, so over 12 of float32's 24 significand bits are gone and the
    // factor is rejected; 2^-11 passes.
    if (flush(D[i] * 0x1p-12f) > flush(lii * lii)) trusted = false;
  }
  if (!trusted) return alpha > 0.0f ? _host_gff_fit(X, y, mu64, n, d, alpha, coef_out) : 1;
  std::vector<float> z(static_cast<std::size_t>(d)), w(static_cast<std::size_t>(d));
  for (std::int64_t j = 0; j < d; ++j) {
    const float l = A[j * d + j];
    z[j] = l == 0.0f ? 0.0f : flush(flush(b[j]) / l);
    // Solves L z = b by columns: once z[j] is known, its share is taken out of every later b.
    for (std::int64_t i = j + 1; i < d; ++i) b[i] = flush(std::fma(-flush(A[i * d + j]), z[j], flush(b[i])));
  }
  for (std::int64_t i = d - 1; i >= 0; --i) {
    const float l = A[i * d + i];
    w[i] = l == 0.0f ? 0.0f : flush(flush(z[i]) / l);
    // Solves L^T w = z from the bottom; row i of L serves as column i of L^T, so only the lower
    // triangle is read.
    for (std::int64_t p = 0; p < i; ++p) z[p] = flush(std::fma(-flush(A[i * d + p]), w[i], flush(z[p])));
  }
  for (std::int64_t j = 0; j < d; ++j) coef_out[j] = flush(s[j] * flush(w[j]));
  return 0;
}

std::vector<FF> _host_gff_cells(std::span<const float> X, std::span<const float> y, std::span<const FF> m,
                                std::int64_t n, std::int64_t d) {
  const std::int64_t L = (n + kChunks - 1) / kChunks;
  // Row-major d x d Gram cells, then d cells against y at d*d + j; m[d] is the mean of y. Cells
  // below the diagonal may hold zero or a computed value, so a caller must read the upper triangle
  // only.
  std::vector<FF> cell(static_cast<std::size_t>(d * d + d), FF{0.0f, 0.0f});
  // One task folds a cell's 64 chunk partials in chunk order: the bits of the 64 separate
  // units, without keeping 64 partial lists.
  auto one = [&](std::int64_t i, std::int64_t j, bool gram) {
    FF acc{0.0f, 0.0f};
    for (std::int64_t k = 0; k < kChunks; ++k) {
      FF part{0.0f, 0.0f};
      for (std::int64_t r = k * L; r < std::min(k * L + L, n); ++r) {
        const FF di = x_linear::f_sub_ff(flush(X[r * d + i]), m[i]);
        const FF dj = x_linear::f_sub_ff(flush(gram ? X[r * d + j] : y[r]), m[j]);
        part = x_linear::ff_add(part, x_linear::ff_mul(di, dj));
      }
      acc = x_linear::ff_add(acc, part);
    }
    return acc;
  };
  // Gram rows go four at a time over lanes of columns where the row is wide enough.
  const bool wide = core::wide_kernels() && d >= 16;
  if (d >= 8) {
    std::vector<float> mhi(static_cast<std::size_t>(d)), mlo(static_cast<std::size_t>(d));
    for (std::int64_t j = 0; j < d; ++j) {
      mhi[j] = m[j].hi;
      mlo[j] = m[j].lo;
    }
    over_cells((d + 3) / 4, [&](std::int64_t g) {
      // Groups write disjoint rows. For d = 10 there are three, and the last has i0 = 8 and ni =
      // 2.
      const std::int64_t i0 = 4 * g, ni = std::min<std::int64_t>(4, d - i0);
      if (wide) {
        wide_gff_gram_rows(X.data(), mhi.data(), mlo.data(), n, d, L, kChunks, i0, ni, cell.data());
      } else {
        detail::gff_gram_rows<core::Lanes8>(X.data(), mhi.data(), mlo.data(), n, d, L, kChunks, i0, ni, cell.data());
      }
    });
  } else {
    over_cells(d * d, [&](std::int64_t q) {
      if (q / d <= q % d) cell[q] = one(q / d, q % d, true);
    });
  }
  over_cells(d, [&](std::int64_t j) { cell[d * d + j] = one(j, d, false); });
  return cell;
}

int _host_gff_fit(std::span<const float> X, std::span<const float> y, std::span<const std::uint64_t> means,
                  std::int64_t n, std::int64_t d, float alpha, float* out) {
  alpha = flush(alpha);
  std::vector<FF> m(static_cast<std::size_t>(d + 1));
  for (std::int64_t j = 0; j <= d; ++j) {
    if (j >= static_cast<std::int64_t>(means.size())) {
      DERUZO_ABORT("index " + std::to_string(j) + " is out of bounds, valid range is 0 to " +
                   std::to_string(static_cast<std::int64_t>(means.size()) - 1) + " (./glm/host/gram_solve_host)");
    }
    m[j] = x_linear::ff_from_f64(means[j]);
  }
  const std::vector<FF> cell = _host_gff_cells(X, y, m, n, d);
  std::vector<FF> G(static_cast<std::size_t>(d * d)), c(static_cast<std::size_t>(d));
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = i; j < d; ++j) G[i * d + j] = G[j * d + i] = cell[i * d + j];
  for (std::int64_t j = 0; j < d; ++j) c[j] = cell[d * d + j];
  return gff_solve(G, c, d, alpha, out);
}

int gff_solve(std::span<const FF> G, std::span<const FF> c, std::int64_t d, float alpha, float* out) {
  using namespace x_linear;
  auto negate = [](FF v) { return FF{-v.hi, -v.lo}; };
  std::vector<float> s(static_cast<std::size_t>(d));
  for (std::int64_t i = 0; i < d; ++i) s[i] = host_ls_scale(ff_to_f32(ff_add_f(G[i * d + i], alpha)));
  std::vector<FF> A(static_cast<std::size_t>(d * d)), Dg(static_cast<std::size_t>(d)), b(static_cast<std::size_t>(d));
  for (std::int64_t r = 0; r < d; ++r)
    for (std::int64_t k = 0; k < d; ++k) {
      // The sum is kept as a pair, so a small alpha survives: 1 + 2^-30 would round to 1 in
      // float32 but here stays in the low part.
      const FF M = r == k ? ff_add_f(G[r * d + r], alpha) : G[r * d + k];
      A[r * d + k] = ff_mul_f(ff_mul_f(M, s[r]), s[k]);
      if (r == k) Dg[r] = A[r * d + r];
    }
  for (std::int64_t r = 0; r < d; ++r) b[r] = ff_mul_f(c[r], s[r]);
  bool failed = false;
  for (std::int64_t j = 0; j < d; ++j) {
    FF acc = Dg[j];
    for (std::int64_t k = 0; k < j; ++k) acc = ff_add(acc, negate(ff_mul(A[j * d + k], A[j * d + k])));
    if (!(acc.hi > 0.0f)) {
      failed = true;
      acc = FF{1.0f, 0.0f};
    }
    A[j * d + j] = ff_sqrt(acc);
    for (std::int64_t i = j + 1; i < d; ++i) {
      FF v = A[i * d + j];
      for (std::int64_t k = 0; k < j; ++k) v = ff_add(v, negate(ff_mul(A[i * d + k], A[j * d + k])));
      A[i * d + j] = ff_div(v, A[j * d + j]);
      A[j * d + i] = FF{0.0f, 0.0f};
    }
  }
  bool trusted = !failed;
  for (std::int64_t i = 0; i < d; ++i) {
    const float h = A[i * d + i].hi;
    // Looser than the float32 test, since a pair carries about 48 bits: a squared pivot of 2^-20
    // against a diagonal of 1 passes here and fails there.
    if (flush(Dg[i].hi * 0x1p-24f) > flush(h * h)) trusted = false;
  }
  if (!trusted) return 1;
  std::vector<FF> z(static_cast<std::size_t>(d)), x(static_cast<std::size_t>(d));
  for (std::int64_t i = 0; i < d; ++i) {
    z[i] = ff_div(b[i], A[i * d + i]);
    for (std::int64_t k = i + 1; k < d; ++k) b[k] = ff_add(b[k], negate(ff_mul(A[k * d + i], z[i])));
  }
  for (std::int64_t i = d - 1; i >= 0; --i) {
    x[i] = ff_div(z[i], A[i * d + i]);
    for (std::int64_t k = 0; k < i; ++k) z[k] = ff_add(z[k], negate(ff_mul(A[i * d + k], x[i])));
  }
  // Scaling is undone in float-float, and the coefficient is rounded to float32 once, at the end.
  for (std::int64_t i = 0; i < d; ++i) out[i] = ff_to_f32(ff_mul_f(x[i], s[i]));
  return 0;
}

}  // namespace deruzo::glm::host
