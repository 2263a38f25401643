#pragma once
// The float-float number: an unevaluated sum hi + lo of two float32 values carrying
// about 48 significand bits, built only from flushed float32 operations and fused
// multiply-adds, so every host gives the same bits. Arrays of them are kept as two
// parallel float32 arrays (all hi, all lo), never as arrays of records.
//
// Every operation flushes its operands and its result (a subnormal becomes a zero of its
// sign); values read from memory are flushed where they enter an operation. Nothing is
// checked: zero divisors, overflow and NaN follow IEEE float32 arithmetic.
#include <cmath>
#include <cstdint>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_linear/flops.hpp"

namespace deruzo::x_linear {

struct FF {
  float hi;
  float lo;
};


// (s, e): s = a + b and e its rounding error; `a` is the accumulator side.
inline FF two_sum(float a, float b) {
  const float s = fl::add(a, b);
  const float v = fl::sub(s, a);
  const float e = fl::add(fl::sub(a, fl::sub(s, v)), fl::sub(b, v));
  return {s, e};
}

// (s, e), exact when |a| >= |b|.
inline FF fast_two_sum(float a, float b) {
  const float s = fl::add(a, b);
  return {s, fl::sub(b, fl::sub(s, a))};
}

// (p, e): p = a * b and e its rounding error.
inline FF two_prod(float a, float b) {
  const float p = fl::mul(a, b);
  return {p, fl::fma(a, b, -p)};
}

inline FF ff_add(FF a, FF b) {
  FF s = two_sum(a.hi, b.hi);
  const FF t = two_sum(a.lo, b.lo);
  s.lo = fl::add(s.lo, t.hi);
  s = fast_two_sum(s.hi, s.lo);
  s.lo = fl::add(s.lo, t.lo);
  return fast_two_sum(s.hi, s.lo);
}

inline FF ff_sub(FF a, FF b) { return ff_add(a, FF{-b.hi, -b.lo}); }

inline FF ff_add_f(FF a, float x) {
  const FF s = two_sum(a.hi, x);
  return fast_two_sum(s.hi, fl::add(s.lo, a.lo));
}

// x - A.
inline FF f_sub_ff(float x, FF a) {
  const FF s = two_sum(x, -a.hi);
  return fast_two_sum(s.hi, fl::sub(s.lo, a.lo));
}

inline FF ff_mul(FF a, FF b) {
  const float p = fl::mul(a.hi, b.hi);
  float e = fl::fma(a.hi, b.hi, -p);
  e = fl::fma(a.hi, b.lo, e);
  e = fl::fma(a.lo, b.hi, e);
  return fast_two_sum(p, e);
}

inline FF ff_mul_f(FF a, float w) {
  const float p = fl::mul(a.hi, w);
  float e = fl::fma(a.hi, w, -p);
  e = fl::fma(a.lo, w, e);
  return fast_two_sum(p, e);
}

// Three quotient terms.
inline FF ff_div(FF a, FF b) {
  const float q1 = fl::div(a.hi, b.hi);
  const FF r = ff_sub(a, ff_mul_f(b, q1));
  const float q2 = fl::div(r.hi, b.hi);
  const FF r2 = ff_sub(r, ff_mul_f(b, q2));
  const float q3 = fl::div(r2.hi, b.hi);
  return ff_add_f(fast_two_sum(q1, q2), q3);
}

// Square root of A; callers pass A.hi > 0.
inline FF ff_sqrt(FF a) {
  const float s = flush(checks::numerics::portable_sqrtf(flush(a.hi)));
  const FF r = ff_sub(a, two_prod(s, s));
  const float c = fl::div(r.hi, fl::add(s, s));
  return fast_two_sum(s, c);
}

// The float-float number nearest to the binary64 value with bit pattern v: hi is v rounded
// to float32 (flushed), lo the software binary64 remainder v - hi rounded to float32
// (flushed); not renormalised.
FF ff_from_f64(std::uint64_t v);

// One rounded float32 addition of the two parts.
inline float ff_to_f32(FF a) { return fl::add(a.hi, a.lo); }

// A times a power of two p: each part multiplied and flushed on its own, not renormalised.
inline FF ff_scale(FF a, float p) { return {fl::mul(a.hi, p), fl::mul(a.lo, p)}; }

// A signed integer rounded to the nearest float32, flushed.
inline float i64_to_f32(std::int64_t v) { return flush(static_cast<float>(v)); }

// Float-float mean of column `col` of X (row stride `ld`) over the rows r < n outside
// [held_lo, held_hi) (every row is kept when held_lo >= held_hi), divided by `total`.
// Weighted (lowest bit of `weighted`): the sum of w[w_off + r] * X[r][col] instead.
FF ff_col_mean(const float* X, std::int64_t ld, std::int64_t col, std::int64_t n, std::int64_t held_lo,
               std::int64_t held_hi, const float* w, std::int64_t w_off, std::int64_t weighted, FF total);

// Float-float sum over the same rows of (A[r][colA] - meanA)(B[r][colB] - meanB), each
// term times w[w_off + r] when weighted. Not divided by anything.
FF ff_cross(const float* A, std::int64_t lda, std::int64_t colA, FF meanA, const float* B, std::int64_t ldb,
            std::int64_t colB, FF meanB, std::int64_t n, std::int64_t held_lo, std::int64_t held_hi,
            const float* w, std::int64_t w_off, std::int64_t weighted);

// Solves L L^T x = b in place. L: n x n row-major (L_hi, L_lo), lower triangle with the
// diagonal read; b: n values (b_hi, b_lo). The diagonal is not tested. n <= 0: nothing.
void ff_chol_solve(const float* L_hi, const float* L_lo, std::int64_t n, float* b_hi, float* b_lo);

}  // namespace deruzo::x_linear
