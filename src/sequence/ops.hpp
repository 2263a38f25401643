#pragma once
// The kernel argument record of the sequence executor and the item bodies of its numbered
// kernels. Every body computes one item, writes only that item's outputs and flushes
// subnormals on the bits, so any split of the items gives the serial bits.
#include <cmath>
#include <cstdint>

#include "core/flush.hpp"
#include "core/fmix32.hpp"
#include "core/keyed_walk.hpp"
#include "checks/numerics.hpp"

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

// a / b flushed, with a divisor whose exponent field is 0 read as the zero of its sign.
inline float guarded_quotient(float a, float b) { return flush(a / flush(b)); }

inline float sqrt_f(float x) { return flush(checks::numerics::portable_sqrtf(x)); }

// OP11: one optimizer step of element i. p0 params, p1 grads, p2..p4 state1..state3;
// i0 kind, i1 one-based step, i2 flag (bit 0); f0 lr, f1..f4 the first four
// hyper-parameters, f5..f7 the step scalars. Every load and every result is flushed;
// the f slots enter as they are (divisors through guarded_quotient). An unknown kind
// writes nothing.
inline void op_opt(std::int64_t i, const Args& a) {
  float* P = fp(a.p0);
  const float* Gr = fp(a.p1);
  float* S1 = fp(a.p2);
  float* S2 = fp(a.p3);
  float* S3 = fp(a.p4);
  const float f0 = a.f0, f1 = a.f1, f2 = a.f2, f3 = a.f3, f4 = a.f4, f5 = a.f5, f6 = a.f6, f7 = a.f7;
  const bool bit0 = (a.i2 & 1) != 0;
  const float g = flush(Gr[i]);
  const float g2 = flush(g * g);
  const float lg = flush(f0 * g);
  const float keep = flush(1.0f - flush(f0 * f4));
  const float w = flush(P[i]);
  const float gl = flush(std::fma(w, f4, g));
  const float wd = flush(w * keep);
  const float G = f4 == 0.0f ? g : gl;
  switch (a.i0) {
    case 0: {
      float d = G;
      if (!(f1 == 0.0f)) {
        const float b = a.i1 == 1 ? G : flush(std::fma(flush(S1[i]), f1, flush(flush(1.0f - f7) * G)));
        const float e = flush(std::fma(f1, b, G));
        S1[i] = b;
        d = bit0 ? e : b;
      }
      P[i] = flush(std::fma(d, -f0, w));
      return;
    }
    case 1:
    case 2: {
      const float gr = a.i0 == 1 ? G : g;
      const float base = a.i0 == 1 ? w : wd;
      const float m = flush(std::fma(f1, flush(S1[i]), flush(flush(1.0f - f1) * gr)));
      const float v = flush(std::fma(f2, flush(S2[i]), flush(flush(flush(1.0f - f2) * gr) * gr)));
      S1[i] = m;
      S2[i] = v;
      const float den = flush(guarded_quotient(sqrt_f(v), f6) + f3);
      P[i] = flush(std::fma(-guarded_quotient(m, den), f5, base));
      return;
    }
    case 3: {
      const float x = flush(flush(1.0f - f2) * G);
      const float sq = flush(std::fma(flush(S2[i]), f2, flush(G * x)));
      S2[i] = sq;
      float r = sq;
      if (bit0) {
        const float ga = flush(std::fma(flush(S3[i]), f2, x));
        S3[i] = ga;
        r = flush(sq - flush(ga * ga));
        if (0.0f > r) r = 0.0f;
      }
      const float avg = flush(sqrt_f(r) + f3);
      if (f7 > 0.0f) {
        const float bf = flush(std::fma(flush(S1[i]), f7, guarded_quotient(G, avg)));
        S1[i] = bf;
        P[i] = flush(std::fma(-f0, bf, w));
      } else {
        P[i] = flush(std::fma(guarded_quotient(G, avg), -f0, w));
      }
      return;
    }
    case 4: {
      const float s = flush(std::fma(G, G, flush(S2[i])));
      S2[i] = s;
      const float den = flush(sqrt_f(s) + f3);
      P[i] = flush(std::fma(-guarded_quotient(G, den), f5, w));
      return;
    }
    case 5: {
      const float m = flush(std::fma(f1, flush(S1[i]), flush(flush(1.0f - f1) * g)));
      const float v = flush(std::fma(f2, flush(S2[i]), flush(flush(1.0f - f2) * g2)));
      S1[i] = m;
      S2[i] = v;
      P[i] = flush(w + guarded_quotient(flush(m * -f5), flush(sqrt_f(v) + f3)));
      return;
    }
    case 6: {
      const float vel = flush(std::fma(flush(S1[i]), f1, -lg));
      S1[i] = vel;
      const float step = bit0 ? flush(std::fma(f1, vel, -lg)) : vel;
      P[i] = flush(w + step);
      return;
    }
    case 7: {
      const float m_old = flush(S1[i]);
      const float c = flush(std::fma(f1, m_old, flush(flush(1.0f - f1) * g)));
      const float sign = c > 0.0f ? 1.0f : (c < 0.0f ? -1.0f : 0.0f);
      P[i] = flush(std::fma(-f0, sign, wd));
      S1[i] = flush(std::fma(f2, m_old, flush(flush(1.0f - f2) * g)));
      return;
    }
    case 8:
    case 9: {
      float gr = G, base = w;
      if (a.i0 == 9) {
        if (f4 == 0.0f) {
          gr = g;
        } else if (bit0) {
          gr = g;
          base = wd;
        } else {
          gr = gl;
        }
      }
      // Moving average with weight 1 - beta1, in the form that rounds better on its side of 0.5.
      const float om = flush(1.0f - f1);
      const float m0 = flush(S1[i]);
      const float diff = flush(gr - m0);
      const float m = om < 0.5f ? flush(std::fma(diff, om, m0)) : flush(gr - flush(flush(1.0f - om) * diff));
      if (a.i0 == 8) {
        const float u0 = flush(S2[i]);
        const float ua = flush(u0 * f2);
        const float ub = flush(std::fabs(gr) + f3);
        const float u = ub < ua ? ua : ub;
        S1[i] = m;
        S2[i] = u;
        P[i] = flush(std::fma(-guarded_quotient(m, u), f5, w));
        return;
      }
      const float v = flush(std::fma(flush(S2[i]), f2, flush(flush(flush(1.0f - f2) * gr) * gr)));
      S1[i] = m;
      S2[i] = v;
      const float den = flush(sqrt_f(guarded_quotient(v, f5)) + f3);
      const float w1 = flush(std::fma(guarded_quotient(gr, den), f6, base));
      P[i] = flush(std::fma(guarded_quotient(m, den), f7, w1));
      return;
    }
    default:
      return;
  }
}

// OP11 over items [lo, hi): kinds 1 and 2 eight elements at a time (the same bits per
// element), everything else through op_opt.
void op_opt_range(std::int64_t lo, std::int64_t hi, const Args& a);

}  // namespace deruzo::sequence::ops
