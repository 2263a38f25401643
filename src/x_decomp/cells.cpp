/*
 * Serial numeric kernels on caller-owned float32 arrays: row distances, nearest-neighbour
 * selection, Cholesky and triangular solves, and sign and rank fixes for triangular factors.
 * Intermediate results pass through flush and products are mostly fused in a fixed order, so
 * changing a loop's order can change the output bits. Degenerate input is answered with a defined
 * value, such as 0 for a division by a zero diagonal, and not with an error. The general solve is
 * built from trs_tri_cols, which in turn uses the row helpers divide_row and axpy_row.
 */
#include "x_decomp/cells.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "common/flush.hpp"

namespace deruzo::x_decomp::cells {
namespace {

namespace nm = checks::numerics;

// Smallest normal float32; logarithm arguments are raised to it so the logarithm is not taken of
// zero.
constexpr float kMinNormal = 0x1p-126f;

// e^t clamped: t above 88 becomes 88 (NaN stays NaN), below -103 gives +0.
float clamped_exp(float t) {
  const float e = t > 88.0f ? 88.0f : t;
  return e < -103.0f ? 0.0f : flush(nm::portable_expf(e));
}

// Sums |x - y|^p as exp(p·log|x - y|): a difference of 2 with p = 3 gives exp(3·0.693) = 8. Zero
// and NaN differences are skipped and add nothing.
float minkowski_sum(const float* x, const float* y, std::int64_t d, float p) {
  float acc = 0.0f;
  for (std::int64_t k = 0; k < d; ++k) {
    const float diff = flush(flush(x[k]) - flush(y[k]));
    if (diff == 0.0f || std::isnan(diff)) continue;
    const float a = std::fabs(diff);
    const float L = flush(nm::portable_logf(a > kMinNormal ? a : kMinNormal));
    acc = flush(acc + clamped_exp(flush(p * L)));
  }
  return acc;
}

// A zero vector gets norm 1, so its cosine quotient is 0 / norm = 0 and its distance 1.
float norm_or_one(float s) {
  const float v = s > 0.0f ? flush(nm::portable_sqrtf(s)) : 0.0f;
  return v == 0.0f ? 1.0f : v;
}

}  // namespace

float metric_pair(const float* x, const float* y, std::int64_t d, std::int64_t metric, float p) {
  p = flush(p);
  if (metric == 1 || metric == 2) {
    float acc = 0.0f;
    for (std::int64_t k = 0; k < d; ++k) {
      const float a = std::fabs(flush(flush(x[k]) - flush(y[k])));
      if (metric == 1) {
        acc = flush(acc + a);
      } else if (a > acc) {
        // The comparison is false for a NaN difference, so the maximum passes over it.
        acc = a;
      }
    }
    return acc;
  }
  if (metric == 4) {
    float dot = 0.0f, sx = 0.0f, sy = 0.0f;
    for (std::int64_t k = 0; k < d; ++k) {
      const float xk = flush(x[k]), yk = flush(y[k]);
      dot = flush(std::fma(xk, yk, dot));
      sx = flush(std::fma(xk, xk, sx));
      sy = flush(std::fma(yk, yk, sy));
    }
    const float prod = flush(norm_or_one(sx) * norm_or_one(sy));
    const float q = prod == 0.0f ? 0.0f : flush(dot / prod);
    const float c = flush(1.0f - q);
    if (std::isnan(c)) return c;
    // Rounding can push the quotient slightly past ±1, so the distance is clamped. Rows (3, 4) and
    // (4, 3) give 24 / 25 = 0.96 and a distance of 0.04.
    return c < 0.0f ? 0.0f : (c > 2.0f ? 2.0f : c);
  }
  const float acc = minkowski_sum(x, y, d, p);
  if (metric != 3) return acc;
  if (!(acc > 0.0f)) return 0.0f;
  const float L = flush(nm::portable_logf(acc > kMinNormal ? acc : kMinNormal));
  // The root is taken in logs: a sum of 27 with p = 3 gives exp(3.296 / 3) = 3. With p = 0 the
  // exponent is set to 0, so a positive sum gives distance 1.
  const float q = p == 0.0f ? 0.0f : flush(L / p);
  return clamped_exp(q);
}

template <class Index>
void knn_select_slots(const float* r, float* od, Index* oi, std::int64_t cols, std::int64_t k, std::int64_t skip) {
  for (std::int64_t s = 0; s < k; ++s) {
    od[s] = std::numeric_limits<float>::infinity();
    oi[s] = Index(-1);
  }
  // For the row 5, 2, 2, 9 with k = 2 the slots go (5, inf), (2, 5), (2, 2); 9 is refused and the
  // columns kept are 1 and 2.
  for (std::int64_t c = 0; c < cols; ++c) {
    if (c != skip) knn_insert(od, oi, k, r[c], c);
  }
}

template void knn_select_slots<float>(const float*, float*, float*, std::int64_t, std::int64_t, std::int64_t);
template void knn_select_slots<std::int32_t>(const float*, float*, std::int32_t*, std::int64_t, std::int64_t,
                                              std::int64_t);

float absmax_sign_item(const float* x, std::int64_t count, std::int64_t stride) {
  // Starting at -1 lets even a zero entry be taken. The strict comparison keeps the first of equal
  // magnitudes, so -3, 3 gives -1; an empty item gives +1.
  float best = 0.0f, mag = -1.0f;
  for (std::int64_t i = 0; i < count; ++i) {
    const float v = flush(x[i * stride]);
    if (mag < std::fabs(v)) {
      best = v;
      mag = std::fabs(v);
    }
  }
  return best < 0.0f ? -1.0f : 1.0f;
}

// Works column by column: the pivot of row k comes first, then the entries below it, from columns
// already finished. The lower triangle 4; 2, 5 becomes 2; 1, 2: sqrt(4) = 2, 2 / 2 = 1, sqrt(5 -
// 1·1) = 2.
float chol_lower(float* a, std::int64_t n) {
  float info = 0.0f;
  for (std::int64_t k = 0; k < n; ++k) {
    float* rk = a + k * n;
    float d = flush(rk[k]);
    for (std::int64_t j = 0; j < k; ++j) {
      const float x = flush(rk[j]);
      d = flush(std::fma(-x, x, d));
    }
    // Written as a negated test so that a NaN pivot counts as bad too.
    if (!(d > 0.0f) && info == 0.0f) info = static_cast<float>(k + 1);
    const float L = flush(checks::numerics::portable_sqrtf(d > 0.0f ? d : 1.0f));
    rk[k] = L;
    for (std::int64_t v = k + 1; v < n; ++v) {
      float* rv = a + v * n;
      float w = flush(rv[k]);
      for (std::int64_t j = 0; j < k; ++j) w = flush(std::fma(-flush(rv[j]), flush(rk[j]), w));
      rv[k] = flush(flush(w) / L);
    }
    // Row k's upper part can be cleared now, since later columns read only entries left of or on
    // the diagonal.
    for (std::int64_t j = k + 1; j < n; ++j) rk[j] = 0.0f;
  }
  return info;
}

void r_signs(float* r, float* dsign, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    // The sign is read before the flip, which also changes the diagonal entry. A diagonal of -0
    // does not count as negative.
    const bool negative = r[i * n + i] < 0.0f;
    if (negative)
      for (std::int64_t j = 0; j < n; ++j)
        r[i * n + j] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(r[i * n + j]) ^ 0x80000000u);
    for (std::int64_t j = 0; j < n; ++j) dsign[i * n + j] = 0.0f;
    dsign[i * n + i] = negative ? -1.0f : 1.0f;
  }
}

}  // namespace deruzo::x_decomp::cells

namespace deruzo::x_decomp::cells {

void canonical_nans(float* v, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i)
    if (std::isnan(v[i])) v[i] = std::bit_cast<float>(0x7FC00000u);
}

namespace {

void divide_row(const float* t, float* x, std::int64_t n, std::int64_t ld, std::int64_t h, std::int64_t c0,
                std::int64_t c1) {
  const float d = flush(t[h * n + h]);
  for (std::int64_t j = c0; j < c1; ++j) x[h * ld + j] = d == 0.0f ? 0.0f : flush(flush(x[h * ld + j]) / d);
}

void axpy_row(float coef, const float* src, float* dst, std::int64_t c0, std::int64_t c1) {
  const float m = -flush(coef);
  for (std::int64_t j = c0; j < c1; ++j) dst[j] = flush(std::fma(m, flush(src[j]), flush(dst[j])));
}

}  // namespace

// Once a row of x is final, its multiple is subtracted from every row still to be solved, so a row
// has received all its updates before it is divided. Modes 2 and 3 read t with the indices
// swapped, solving with the transpose without copying it. Only columns c0 to c1 are touched, so
// disjoint column ranges can be solved independently.
void trs_tri_cols(const float* t, float* x, std::int64_t n, std::int64_t ld, int mode, std::int64_t c0,
                  std::int64_t c1) {
  if (mode == 0 || mode == 2) {
    for (std::int64_t o = 0; o < n; ++o) {
      if (mode == 2) divide_row(t, x, n, ld, o, c0, c1);
      for (std::int64_t u = o + 1; u < n; ++u)
        axpy_row(mode == 0 ? t[u * n + o] : t[o * n + u], x + o * ld, x + u * ld, c0, c1);
    }
  } else {
    for (std::int64_t h = n - 1; h >= 0; --h) {
      if (mode == 1) divide_row(t, x, n, ld, h, c0, c1);
      for (std::int64_t r = 0; r < h; ++r)
        axpy_row(mode == 1 ? t[r * n + h] : t[h * n + r], x + h * ld, x + r * ld, c0, c1);
    }
  }
}

void trisolve_serial(const float* lu, const float* perm, const float* b, float* x, float* w, std::int64_t n,
                     std::int64_t nrhs, bool trans) {
  auto row_of = [&](std::int64_t i) { return static_cast<std::int64_t>(perm[i]); };
  if (trans) {
    std::copy(b, b + n * nrhs, w);
    trs_tri_cols(lu, w, n, nrhs, 2, 0, nrhs);
    trs_tri_cols(lu, w, n, nrhs, 3, 0, nrhs);
    for (std::int64_t i = 0; i < n; ++i) std::copy(w + row_of(i) * nrhs, w + (row_of(i) + 1) * nrhs, x + i * nrhs);
  } else {
    // The rows of b are permuted before the L solve, then U is applied: perm 2, 0, 1 puts row 2 of
    // b first.
    for (std::int64_t i = 0; i < n; ++i) std::copy(b + row_of(i) * nrhs, b + (row_of(i) + 1) * nrhs, x + i * nrhs);
    trs_tri_cols(lu, x, n, nrhs, 0, 0, nrhs);
    trs_tri_cols(lu, x, n, nrhs, 1, 0, nrhs);
  }
  canonical_nans(x, n * nrhs);
}

// Solves left to right, each cell using those already found. For u with rows (2, 1) and (0, 4) and
// b = (4, 10), x is 4 / 2 = 2, then (10 - 2·1) / 4 = 2.
void trsm_row(const float* b, const float* u, float* x, std::int64_t r, std::int64_t n) {
  for (std::int64_t c = 0; c < n; ++c) {
    float q = flush(b[r * n + c]);
    for (std::int64_t i = 0; i < c; ++i) q = flush(std::fma(-flush(x[r * n + i]), flush(u[i * n + c]), q));
    const float d = flush(u[c * n + c]);
    x[r * n + c] = d == 0.0f ? 0.0f : flush(flush(q) / d);
  }
}

}  // namespace deruzo::x_decomp::cells

namespace deruzo::x_decomp::cells {

void orth_rank_guard(float* r, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) {
    float c = 0.0f;
    for (std::int64_t i = 0; i <= k; ++i) {
      const float v = std::fabs(flush(r[i * n + k]));
      if (v > c) c = v;
    }
    // Skipping an all-zero column also keeps the divisions by c below defined; scaling by c keeps
    // the squares from overflowing.
    if (c == 0.0f) continue;
    float e = 0.0f;
    for (std::int64_t i = 0; i <= k; ++i) {
      const float y = flush(flush(r[i * n + k]) / c);
      e = flush(std::fma(y, y, e));
    }
    const float t = flush(flush(r[k * n + k]) / c);
    // The column (1, 1e-6) has e close to 1 and t² = 1e-12, below 2^-32 (about 2.3e-10), so its
    // diagonal is zeroed. trsm_row then gives 0 for that column instead of a huge quotient.
    if (flush(e * 0x1p-32f) >= flush(t * t)) r[k * n + k] = 0.0f;
  }
}

}  // namespace deruzo::x_decomp::cells
