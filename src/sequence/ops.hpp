#pragma once
// The kernel argument record of the sequence executor and the item bodies of its numbered
// kernels. Every body computes one item, writes only that item's outputs and flushes
// subnormals on the bits, so any split of the items gives the serial bits.
#include <cmath>
#include <cstdint>

#include "core/flush.hpp"
#include "core/fmix32.hpp"
#include "core/keyed_walk.hpp"

namespace deruzo::sequence::ops {

// Operands of one kernel launch: 12 buffer addresses, 12 integers, 8 floats. No
// invariants; the caller sets every field the launched kernel reads (unused ones to 0).
struct Args {
  void* p0, *p1, *p2, *p3, *p4, *p5, *p6, *p7, *p8, *p9, *p10, *p11;
  std::int64_t i0, i1, i2, i3, i4, i5, i6, i7, i8, i9, i10, i11;
  float f0, f1, f2, f3, f4, f5, f6, f7;
};

inline float* fp(void* p) { return static_cast<float*>(p); }

// a div b with a zero divisor giving 0 (the remainder is then the dividend).
inline std::int64_t qdiv(std::int64_t a, std::int64_t b) { return b == 0 ? 0 : a / b; }

// One element (r, c) of C = A·B (+ C when i7 != 0) with B read through `b`, depth stride
// ldb and column stride ldc: one FMA chain over k in order, flushed at every step.
inline float gemm_element(const Args& a, const float* b, std::int64_t ldb, std::int64_t ldc, std::int64_t r,
                          std::int64_t c) {
  const float* A = fp(a.p0);
  float* C = fp(a.p2);
  float s = a.i7 != 0 ? flush(C[r * a.i8 + c]) : 0.0f;
  for (std::int64_t k = 0; k < a.i2; ++k) {
    s = flush(std::fma(flush(b[k * ldb + c * ldc]), flush(A[r * a.i3 + k * a.i4]), s));
  }
  return s;
}

// Element item = r·N + c of C = A·B (+ C), B through p1, i5 and i6.
inline void op_gemm(std::int64_t item, const Args& a) {
  const std::int64_t r = qdiv(item, a.i1), c = item - r * a.i1;
  fp(a.p2)[r * a.i8 + c] = gemm_element(a, fp(a.p1), a.i5, a.i6, r, c);
}

// Depth-split product: phase 0 (i11 = 0) writes the chunk partial of item = s·MN + e into
// p3; phase 1 folds element e's i9 partials in order into C (onto the flushed C when i7).
inline void op_gemm_splitk(std::int64_t item, const Args& a) {
  const std::int64_t mn = a.i0 * a.i1;
  const float* P = fp(a.p3);
  if (a.i11 == 0) {
    const std::int64_t s = qdiv(item, mn), e = item - s * mn;
    const std::int64_t r = qdiv(e, a.i1), c = e - r * a.i1;
    const std::int64_t k0 = s * a.i10;
    const std::int64_t k1 = k0 + a.i10 < a.i2 ? k0 + a.i10 : a.i2;
    const float* A = fp(a.p0);
    const float* B = fp(a.p1);
    float acc = 0.0f;
    for (std::int64_t k = k0; k < k1; ++k) {
      acc = flush(std::fma(flush(B[k * a.i5 + c * a.i6]), flush(A[r * a.i3 + k * a.i4]), acc));
    }
    fp(a.p3)[item] = acc;
  } else {
    const std::int64_t r = qdiv(item, a.i1), c = item - r * a.i1;
    float* C = fp(a.p2);
    float acc = a.i7 != 0 ? flush(C[r * a.i8 + c]) : 0.0f;
    for (std::int64_t s = 0; s < a.i9; ++s) acc = flush(acc + flush(P[item + s * mn]));
    C[r * a.i8 + c] = acc;
  }
}

// Column item of p0 (i0 rows at stride i2) summed in row order into p1[item] (onto the
// flushed old value when i3 != 0).
inline void op_colsum(std::int64_t item, const Args& a) {
  const float* X = fp(a.p0);
  float* out = fp(a.p1);
  float s = a.i3 != 0 ? flush(out[item]) : 0.0f;
  for (std::int64_t t = 0; t < a.i0; ++t) s = flush(s + flush(X[item + t * a.i2]));
  out[item] = s;
}

using core::fmix32;

// Position i of the keyed permutation of 0..N-1: a six-round Feistel network over 2·i1
// bits, walked until the value falls below N.
inline std::uint32_t keyed_position(std::int64_t i, const Args& a) {
  const std::uint32_t ka = (static_cast<std::uint32_t>(a.i3) << 16) | static_cast<std::uint32_t>(a.i2);
  const std::uint32_t kb = (static_cast<std::uint32_t>(a.i5) << 16) | static_cast<std::uint32_t>(a.i4);
  return core::keyed_walk(i, static_cast<std::uint32_t>(a.i0), static_cast<unsigned>(a.i1), ka, kb);
}

}  // namespace deruzo::sequence::ops
