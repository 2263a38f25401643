#pragma once
// The kernel argument record of the sequence executor and the item bodies of its numbered
// kernels. Every body computes one item, writes only that item's outputs and flushes
// subnormals on the bits, so any split of the items gives the serial bits.
#include <cmath>
#include <cstdint>

#include "common/flush.hpp"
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

// dst[i] = flush(src[i]) for i < n.
inline void flush_copy(const float* src, float* dst, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, flush8(_mm256_loadu_ps(src + i)));
  for (; i < n; ++i) dst[i] = flush(src[i]);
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

// op_colsum over columns [lo, hi), eight columns at a time down the rows (the same bits).
void op_colsum_range(std::int64_t lo, std::int64_t hi, const Args& a);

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

// σ(a) of a flushed a: NaN stays; flush(1 / (1 + exp(−a))), only the quotient flushed.
inline float sigmoid_f(float a) {
  if (a != a) return a;
  return flush(1.0f / (1.0f + checks::numerics::portable_expf(-a)));
}

inline float tanh_f(float v) { return flush(checks::numerics::portable_tanhf(flush(v))); }

// OP4: one (row, unit) item of a recurrent step forward. p0 zx, p1 zh, p2 gates (written),
// p3 previous h, p4 previous c, p5 new h, p6 new c (LSTM); i0 cell kind, i2 H. Gate k of
// row b, unit j at (b·G + k)·H + j.
inline void op_cell_fwd(std::int64_t i, const Args& a) {
  const std::int64_t H = a.i2;
  const std::int64_t b = qdiv(i, H), j = i - b * H;
  const float* zx = fp(a.p0);
  const float* zh = fp(a.p1);
  float* gates = fp(a.p2);
  const std::int64_t G = a.i0 == 2 ? 4 : (a.i0 == 3 ? 3 : 1);
  auto slot = [&](std::int64_t k) { return (b * G + k) * H + j; };
  auto pre = [&](std::int64_t k) { return flush(flush(zx[slot(k)]) + flush(zh[slot(k)])); };
  switch (a.i0) {
    case 0: {
      const float h = tanh_f(pre(0));
      gates[slot(0)] = h;
      fp(a.p5)[i] = h;
      return;
    }
    case 1: {
      const float a0 = pre(0);
      const float h = a0 > 0.0f ? a0 : 0.0f;
      gates[slot(0)] = h;
      fp(a.p5)[i] = h;
      return;
    }
    case 2: {
      const float ig = sigmoid_f(pre(0)), fg = sigmoid_f(pre(1)), gg = tanh_f(pre(2)), og = sigmoid_f(pre(3));
      const float cp = flush(fp(a.p4)[i]);
      const float c = flush(std::fma(cp, fg, flush(gg * ig)));
      const float h = flush(og * tanh_f(c));
      gates[slot(0)] = ig;
      gates[slot(1)] = fg;
      gates[slot(2)] = gg;
      gates[slot(3)] = og;
      fp(a.p6)[i] = c;
      fp(a.p5)[i] = h;
      return;
    }
    case 3: {
      const float rg = sigmoid_f(pre(0)), zg = sigmoid_f(pre(1));
      const float pn = flush(std::fma(flush(zh[slot(2)]), rg, flush(zx[slot(2)])));
      const float ng = tanh_f(pn);
      const float hp = flush(fp(a.p3)[i]);
      const float d = flush(hp - ng);
      const float h = flush(std::fma(d, zg, ng));
      gates[slot(0)] = rg;
      gates[slot(1)] = zg;
      gates[slot(2)] = ng;
      fp(a.p5)[i] = h;
      return;
    }
    default:
      return;
  }
}

// OP5: one (row, unit) item of a recurrent step backward. p0 gates, p1 zh, p2 previous h,
// p3 previous c, p4 c, p5 and p6 the two parts of dh, p7 the cell-gradient carry (in and
// out), p8 dzx, p9 dzh, p10 the part of the previous dh that bypasses W_hh; i0, i2 as OP4.
inline void op_cell_bwd(std::int64_t i, const Args& a) {
  const std::int64_t H = a.i2;
  const std::int64_t b = qdiv(i, H), j = i - b * H;
  const std::int64_t G = a.i0 == 2 ? 4 : (a.i0 == 3 ? 3 : 1);
  auto slot = [&](std::int64_t k) { return (b * G + k) * H + j; };
  const float* gates = fp(a.p0);
  float* dzx = fp(a.p8);
  float* dzh = fp(a.p9);
  const float u = flush(flush(fp(a.p5)[i]) + flush(fp(a.p6)[i]));
  switch (a.i0) {
    case 0: {
      const float v = flush(gates[slot(0)]);
      const float d = flush(u * flush(1.0f - flush(v * v)));
      dzx[slot(0)] = d;
      dzh[slot(0)] = d;
      fp(a.p10)[i] = 0.0f;
      return;
    }
    case 1: {
      const float v = flush(gates[slot(0)]);
      const float d = v > 0.0f ? u : 0.0f;
      dzx[slot(0)] = flush(d);
      dzh[slot(0)] = flush(d);
      fp(a.p10)[i] = 0.0f;
      return;
    }
    case 2: {
      const float ig = flush(gates[slot(0)]), fg = flush(gates[slot(1)]), gg = flush(gates[slot(2)]),
                  og = flush(gates[slot(3)]);
      const float c = flush(fp(a.p4)[i]), cp = flush(fp(a.p3)[i]);
      float* dcn = fp(a.p7);
      const float dc_in = flush(dcn[i]);
      const float tc = tanh_f(c);
      const float q = flush(1.0f - flush(tc * tc));
      const float dc = flush(std::fma(flush(u * og), q, dc_in));
      const float di = flush(flush(1.0f - ig) * flush(ig * flush(gg * dc)));
      const float df = flush(flush(1.0f - fg) * flush(fg * flush(cp * dc)));
      const float dg = flush(flush(1.0f - flush(gg * gg)) * flush(ig * dc));
      const float dout = flush(flush(1.0f - og) * flush(flush(u * tc) * og));
      const float d4[4] = {di, df, dg, dout};
      for (int k = 0; k < 4; ++k) {
        dzx[slot(k)] = d4[k];
        dzh[slot(k)] = d4[k];
      }
      dcn[i] = flush(fg * dc);
      fp(a.p10)[i] = 0.0f;
      return;
    }
    case 3: {
      const float rg = flush(gates[slot(0)]), zg = flush(gates[slot(1)]), ng = flush(gates[slot(2)]);
      const float hp = flush(fp(a.p2)[i]);
      const float rn = flush(fp(a.p1)[slot(2)]);
      const float e1 = flush(u * flush(hp - ng));
      const float dz = flush(flush(1.0f - zg) * flush(zg * e1));
      const float dn = flush(flush(u * flush(1.0f - zg)) * flush(1.0f - flush(ng * ng)));
      const float dr = flush(flush(1.0f - rg) * flush(rg * flush(rn * dn)));
      dzx[slot(0)] = dr;
      dzx[slot(1)] = dz;
      dzx[slot(2)] = dn;
      dzh[slot(0)] = dr;
      dzh[slot(1)] = dz;
      dzh[slot(2)] = flush(rg * dn);
      fp(a.p10)[i] = flush(u * zg);
      return;
    }
    default:
      return;
  }
}

// The row maximum of x[0..C): NaN never replaces it (a NaN first value stays); ties keep
// the earlier value.
inline float row_max(const float* x, std::int64_t C) {
  float m = flush(x[0]);
  for (std::int64_t c = 1; c < C; ++c) {
    const float v = flush(x[c]);
    if (v > m) m = v;
  }
  return m;
}

// OP15: row i of p0 (i1 wide) into probabilities in p1 (in place allowed).
inline void op_softmax(std::int64_t i, const Args& a) {
  const std::int64_t C = a.i1;
  if (C < 1) return;
  const float* x = fp(a.p0) + i * C;
  float* y = fp(a.p1) + i * C;
  const float m = row_max(x, C);
  float s = 0.0f;
  for (std::int64_t j = 0; j < C; ++j) {
    const float e = flush(checks::numerics::portable_expf(flush(flush(x[j]) - m)));
    y[j] = e;
    s = flush(s + e);
  }
  for (std::int64_t j = 0; j < C; ++j) y[j] = flush(flush(y[j]) / s);
}

// OP9: the cross-entropy of logits row i (i1 classes) with the label p1[i]: gradient row
// p2 = f0 · (softmax − one-hot), loss p3[i].
inline void op_ce(std::int64_t i, const Args& a) {
  const std::int64_t C = a.i1;
  const float* z = fp(a.p0) + i * C;
  float* g = fp(a.p2) + i * C;
  const auto k = static_cast<std::int64_t>(fp(a.p1)[i]);
  const float m = row_max(z, C);
  const float zk = flush(z[k]);
  float s = 0.0f;
  for (std::int64_t j = 0; j < C; ++j) {
    const float e = flush(checks::numerics::portable_expf(flush(flush(z[j]) - m)));
    g[j] = e;
    s = flush(s + e);
  }
  const float L = flush(checks::numerics::portable_logf(s));
  const float D = flush(zk - m);
  fp(a.p3)[i] = flush(L - D);
  for (std::int64_t j = 0; j < C; ++j) {
    float q = flush(flush(g[j]) / s);
    if (j == k) q = flush(q - 1.0f);
    g[j] = flush(a.f0 * q);
  }
}

// OP11 over items [lo, hi): kinds 1, 2, 5 and 6 eight elements at a time (the same bits per
// element), everything else through op_opt.
void op_opt_range(std::int64_t lo, std::int64_t hi, const Args& a);

}  // namespace deruzo::sequence::ops
