/*
 * Computes means, centred cross-products and triangular solves in float-float arithmetic, for sums
 * where plain float32 would lose too much. The row loops can leave out one contiguous range, so a
 * training set is formed without copying rows. Means come first, since the cross-products take
 * them as arguments, and the solve expects a matrix that is already factored.
 */
#include "x_linear/ff.hpp"

#include "checks/soft_f64.hpp"

namespace deruzo::x_linear {

FF ff_from_f64(std::uint64_t v) {
  namespace sf = checks::soft_f64;
  const float hi = flush(sf::sf64_to_f32(v));
  // The remainder is taken against the flushed hi, so lo also accounts for what flushing removed,
  // as far as float32 can hold it.
  return {hi, flush(sf::sf64_to_f32(sf::sf64_sub(v, sf::sf64_from_f32(hi))))};
}

namespace {
inline bool kept(std::int64_t r, std::int64_t held_lo, std::int64_t held_hi) { return r < held_lo || r >= held_hi; }
}  // namespace

FF ff_col_mean(const float* X, std::int64_t ld, std::int64_t col, std::int64_t n, std::int64_t held_lo,
               std::int64_t held_hi, const float* w, std::int64_t w_off, std::int64_t weighted, FF total) {
  FF s{0.0f, 0.0f};
  const bool wt = (weighted & 1) != 0;
  for (std::int64_t r = 0; r < n; ++r) {
    if (!kept(r, held_lo, held_hi)) continue;
    const float x = X[r * ld + col];
    s = wt ? ff_add(s, two_prod(w[w_off + r], x)) : ff_add_f(s, x);
  }
  // Nothing here derives the divisor from the kept rows or weights; `total` must match the same
  // selection.
  return ff_div(s, total);
}

FF ff_cross(const float* A, std::int64_t lda, std::int64_t colA, FF meanA, const float* B, std::int64_t ldb,
            std::int64_t colB, FF meanB, std::int64_t n, std::int64_t held_lo, std::int64_t held_hi,
            const float* w, std::int64_t w_off, std::int64_t weighted) {
  FF s{0.0f, 0.0f};
  const bool wt = (weighted & 1) != 0;
  for (std::int64_t r = 0; r < n; ++r) {
    if (!kept(r, held_lo, held_hi)) continue;
    const FF da = f_sub_ff(A[r * lda + colA], meanA);
    const FF db = f_sub_ff(B[r * ldb + colB], meanB);
    FF t = ff_mul(da, db);
    if (wt) t = ff_mul_f(t, w[w_off + r]);
    s = ff_add(s, t);
  }
  return s;
}

void ff_chol_solve(const float* L_hi, const float* L_lo, std::int64_t n, float* b_hi, float* b_lo) {
  auto L = [&](std::int64_t i, std::int64_t j) { return FF{L_hi[i * n + j], L_lo[i * n + j]}; };
  auto b = [&](std::int64_t i) { return FF{b_hi[i], b_lo[i]}; };
  auto put = [&](std::int64_t i, FF v) {
    b_hi[i] = v.hi;
    b_lo[i] = v.lo;
  };
  // Forward pass for L z = b: b(j) with j < i already holds z, so rows must go upward. With L = 2
  // and b = 8 it stores 4, and the pass below turns that into 2.
  for (std::int64_t i = 0; i < n; ++i) {
    FF s = b(i);
    for (std::int64_t j = 0; j < i; ++j) s = ff_sub(s, ff_mul(L(i, j), b(j)));
    put(i, ff_div(s, L(i, i)));
  }
  // Backward pass for L^T x = z, reading L(j, i) as the transposed entry, so the upper triangle is
  // never touched.
  for (std::int64_t i = n - 1; i >= 0; --i) {
    FF s = b(i);
    for (std::int64_t j = i + 1; j < n; ++j) s = ff_sub(s, ff_mul(L(j, i), b(j)));
    put(i, ff_div(s, L(i, i)));
  }
}

}  // namespace deruzo::x_linear
