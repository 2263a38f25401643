#pragma once
// Adafactor and LAMB: their numbered kernels (items of sequence::exec::HostExec::launch)
// and the drivers that run one step on executor buffers. Every sum is one sequential
// chain (sums of squares as flushed fused multiply-adds), long vectors cut into blocks of
// 4096 summed per block and folded in block order, so any worker count gives the same bits.
#include <cstdint>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "sequence/catalogue.hpp"
#include "sequence/exec.hpp"

namespace deruzo::sequence::adafactor {

using ops::Args;
using ops::fp;

inline constexpr std::int64_t kBlock = 4096;

inline float root(float x) { return flush(checks::numerics::portable_sqrtf(x)); }

// s = +0; s = flush(fma(x, x, s)) over x = flush(v[k]), k in order.
inline float sumsq(const float* v, std::int64_t count) {
  float s = 0.0f;
  for (std::int64_t k = 0; k < count; ++k) {
    const float x = flush(v[k]);
    s = flush(std::fma(x, x, s));
  }
  return s;
}

// s = +0; s = flush(s + flush(p[k])) in order.
inline float fold(const float* p, std::int64_t count) {
  float s = 0.0f;
  for (std::int64_t k = 0; k < count; ++k) s = flush(s + flush(p[k]));
  return s;
}

// P·m + (1 − P)·old, in the form chosen by P < 0.5 (the other form, also for NaN P).
inline float moving_average(float old, float m, float P) {
  const float o = flush(old);
  const float d = flush(m - o);
  if (P < 0.5f) return flush(std::fma(d, P, o));
  const float q = flush(1.0f - P);
  return flush(m - flush(q * d));
}

// f when v is NaN or f > v, else v.
inline float floor_of(float f, float v) { return (v != v || f > v) ? f : v; }

// 1 / sqrt(u): +inf for a zero root, +0 for an infinite one, the default NaN for u < 0.
inline float recip_root(float u) {
  if (u != u) return u;
  if (u < 0.0f) {
    const std::uint32_t b = 0x7FC00000u;
    float r;
    std::memcpy(&r, &b, 4);
    return r;
  }
  const float s = root(u);
  if (s == 0.0f) return __builtin_inff();
  if (s == __builtin_inff()) return 0.0f;
  return flush(1.0f / s);
}

// The sum of squares an alpha or denominator kernel starts from: the i2 partials folded,
// or the direct chain over p0[0..i0).
inline float partials_or_direct(const Args& a) {
  return a.i2 >= 1 ? fold(fp(a.p2), a.i2) : sumsq(fp(a.p0), a.i0);
}

// OP67: p1[b] = sum of squares of p0[b·L, min((b+1)·L, i0)), L = i1.
inline void op_af_blk_sumsq(std::int64_t b, const Args& a) {
  const std::int64_t first = b * a.i1;
  const std::int64_t end = first + a.i1 < a.i0 ? first + a.i1 : a.i0;
  fp(a.p1)[b] = end > first ? sumsq(fp(a.p0) + first, end - first) : 0.0f;
}

// OP31: p1[1] = max(f0, RMS(p0)) · f1.
inline void op_af_alpha(std::int64_t, const Args& a) {
  const float s = partials_or_direct(a);
  const float r = flush(root(s) / root(static_cast<float>(a.i0)));
  fp(a.p1)[1] = flush(floor_of(a.f0, r) * a.f1);
}

// OP32: row r of the gradient (i0 = C wide) into the row statistic p1[r] with weight f0.
inline void op_af_row(std::int64_t r, const Args& a) {
  const float c = root(sumsq(fp(a.p0) + r * a.i0, a.i0));
  const float m = flush(flush(c * c) / static_cast<float>(a.i0));
  float* row = fp(a.p1);
  row[r] = moving_average(row[r], m, a.f0);
}

// OP33: column c (i0 = R rows at stride i1) into the column statistic p1[c].
inline void op_af_col(std::int64_t c, const Args& a) {
  const float* g = fp(a.p0);
  float s = 0.0f;
  for (std::int64_t k = 0; k < a.i0; ++k) {
    const float x = flush(g[c + k * a.i1]);
    s = flush(std::fma(x, x, s));
  }
  const float q = root(s);
  const float m = flush(flush(q * q) / static_cast<float>(a.i0));
  float* col = fp(a.p1);
  col[c] = moving_average(col[c], m, a.f0);
}
// OP33 over columns [lo, hi): the same chains, advanced row by row across the columns.
void op_af_col_range(std::int64_t lo, std::int64_t hi, const Args& a);

// OP35: the factored direction of element i (i0 = C).
inline void op_af_update_mat(std::int64_t i, const Args& a) {
  const std::int64_t r = i / a.i0, c = i - r * a.i0;
  const float h = flush(flush(fp(a.p1)[r]) * flush(fp(a.p2)[c]));
  const float q = flush(h / flush(fp(a.p3)[2]));
  const float u = flush(floor_of(a.f0, q));
  fp(a.p4)[i] = flush(flush(fp(a.p0)[i]) * flush(recip_root(u)));
}

// OP36: the unfactored second moment p1[i] (weight f0) and the direction p2[i] (floor f1).
inline void op_af_vec(std::int64_t i, const Args& a) {
  const float e = flush(fp(a.p0)[i]);
  const float m = flush(e * e);
  float* V = fp(a.p1);
  const float v = flush(moving_average(V[i], m, a.f0));
  V[i] = v;
  const float u = flush(floor_of(a.f1, v));
  fp(a.p2)[i] = flush(e * flush(recip_root(u)));
}

// OP37: p1[3] = −alpha / max(1, RMS(U) / f0), alpha = p1[1].
inline void op_af_denom(std::int64_t, const Args& a) {
  const float s = partials_or_direct(a);
  const float num = root(s);
  const float den = flush(root(static_cast<float>(a.i0)) * flush(a.f0));
  const float r = flush(num / den);
  const float e = r > 1.0f ? r : 1.0f;
  const float alpha = flush(fp(a.p1)[1]);
  fp(a.p1)[3] = flush(-alpha / e);
}

// ---- LAMB ----------------------------------------------------------------------------

// Tensor table cell k (an int32 pattern in a float buffer).
inline std::int32_t cell(const void* table, std::int64_t k) {
  std::int32_t v;
  std::memcpy(&v, static_cast<const char*>(table) + 4 * k, 4);
  return v;
}

// The last k in [0, n − 1] with key[k] <= x, keys at table cells first..first + n − 1.
inline std::int64_t last_not_above(const void* table, std::int64_t first, std::int64_t n, std::int64_t x) {
  std::int64_t lo = 0, hi = n - 1;
  while (lo < hi) {
    const std::int64_t mid = (lo + hi + 1) / 2;
    if (x < cell(table, first + mid)) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  return lo;
}

// Tensor k's fold of its block partials (a single block: the partial itself, flushed).
inline float tensor_fold(const float* partials, const void* table, std::int64_t n, std::int64_t k) {
  const std::int64_t b0 = cell(table, n + 1 + k), b1 = cell(table, n + 2 + k);
  return b1 - b0 == 1 ? flush(partials[b0]) : fold(partials + b0, b1 - b0);
}

// OP40: moments and Adam direction of element i (p4 = u); the parameters stay.
inline void op_lamb_upd(std::int64_t i, const Args& a) {
  float gr = flush(fp(a.p1)[i]);
  if (a.i0 != 0) {
    const float c = flush(fp(a.p5)[0]);
    if (c > 1.0f) gr = flush(gr / c);
  }
  const float a1 = flush(a.f7 * gr);
  const float a2 = flush(flush(flush(1.0f - a.f2) * gr) * gr);
  float* m = fp(a.p2);
  float* v = fp(a.p3);
  const float mn = flush(std::fma(flush(m[i]), a.f1, a1));
  const float vn = flush(std::fma(flush(v[i]), a.f2, a2));
  m[i] = mn;
  v[i] = vn;
  const float d = flush(root(vn) / flush(a.f6));
  const float den = flush(a.f3 + d);
  const float mh = flush(mn / flush(a.f5));
  float up = flush(mh / den);
  if (!(a.f4 == 0.0f)) up = flush(std::fma(flush(fp(a.p0)[i]), a.f4, up));
  fp(a.p4)[i] = up;
}
void op_lamb_upd_range(std::int64_t lo, std::int64_t hi, const Args& a);

// OP68: block b's sum of squares of p0 into p3[b] (and of p1 into p4[b] when i1).
inline void op_lamb_blk(std::int64_t b, const Args& a) {
  const std::int64_t n = a.i0;
  const std::int64_t k = last_not_above(a.p2, n + 1, n, b);
  const std::int64_t first = cell(a.p2, k) + a.i2 * (b - cell(a.p2, n + 1 + k));
  const std::int64_t rest = cell(a.p2, k + 1) - first;
  const std::int64_t count = a.i2 < rest ? a.i2 : rest;
  fp(a.p3)[b] = sumsq(fp(a.p0) + first, count);
  if (a.i1 != 0) fp(a.p4)[b] = sumsq(fp(a.p1) + first, count);
}

// OP69: p2[k] = tensor k's fold of the partials p0.
inline void op_lamb_segfold(std::int64_t k, const Args& a) { fp(a.p2)[k] = tensor_fold(fp(a.p0), a.p1, a.i0, k); }

// Called once: the clip cell p1[0] = (global gradient norm) / f0.
void op_lamb_clip(std::int64_t, const Args& a);

// OP71: the trust ratio of tensor k (capped at 1 when i0).
inline void op_lamb_trust(std::int64_t k, const Args& a) {
  const float pn = root(tensor_fold(fp(a.p0), a.p2, a.i1, k));
  const float un = root(tensor_fold(fp(a.p1), a.p2, a.i1, k));
  float ratio = (pn > 0.0f && un > 0.0f) ? flush(pn / un) : 1.0f;
  if (a.i0 != 0 && 1.0f < ratio) ratio = 1.0f;
  fp(a.p3)[k] = flush(ratio);
}

// OP72: w[i] −= f0 · ratio · u[i].
inline void op_lamb_apply(std::int64_t i, const Args& a, std::int64_t k) {
  float* w = fp(a.p0);
  const float tu = flush(flush(fp(a.p2)[k]) * flush(fp(a.p1)[i]));
  w[i] = flush(std::fma(-a.f0, tu, flush(w[i])));
}
inline void op_lamb_apply_all(std::int64_t i, const Args& a) {
  op_lamb_apply(i, a, last_not_above(a.p3, 0, a.i0, i));
}
void op_lamb_apply_range(std::int64_t lo, std::int64_t hi, const Args& a);

// ---- drivers ---------------------------------------------------------------------------

// The six float parameters of an Adafactor step, read by the caller in the order
// 0, 1, 2, 5, 3, 4.
struct AdafactorFloats {
  double max_rel_step = 0.0;
  double decay_exponent = 0.0;
  float eps1 = 0.0f, eps2 = 0.0f, clip_threshold = 0.0f, weight_decay = 0.0f;
};

// One Adafactor step on executor buffers: param and grad n = max(C, 1)·R, row_var R,
// col_var C (unused when C = 0). R >= 1, C >= 0, t >= 1, n fits. Writes param, row_var,
// col_var in place.
void adafactor_core(exec::HostExec& ex, float* param, float* grad, float* row_var, float* col_var, std::int64_t R,
                    std::int64_t C, std::int64_t t, const AdafactorFloats& f);

// The tensor table of n + 1 checked offsets: off[0..n], then the first block number of
// each tensor and the total block count NB (4096-element blocks that never straddle).
struct LambTable {
  std::int64_t blocks = 0;
  std::vector<std::int32_t> cells;
};
LambTable lamb_table(const std::vector<std::int64_t>& offsets);

// Bias corrections and the powers after step t: (1, 1, 1, 1) without flag value 8; else
// the powers multiplied up from (powers[0], powers[1]) at t0 when have_powers and t0 >= 1,
// or from 1.
struct LambBias {
  float bc1 = 1.0f, bc2 = 1.0f, p1 = 1.0f, p2 = 1.0f;
};
LambBias lamb_bias(std::int64_t flags, std::int64_t t, std::int64_t t0, const float* powers, bool have_powers,
                   float beta1, float beta2);

// One LAMB step: params, grads, exp_avg, exp_avg_sq (N each, in place), and the executor
// buffers update (N), table, partials a and b (NB each), gradient sums, trust ratios (n
// each) and the clip cell.
struct LambBuffers {
  float* params;
  float* grads;
  float* exp_avg;
  float* exp_avg_sq;
  float* update;
  float* table;
  float* part_a;
  float* part_b;
  float* grad_sums;
  float* trust;
  float* clip;
};
struct LambScalars {
  float lr, beta1, beta2, eps, weight_decay, max_grad_norm, bc1, bc2;
};
void lamb_core(exec::HostExec& ex, const LambBuffers& b, std::int64_t N, std::int64_t n, std::int64_t NB,
               std::int64_t flags, const LambScalars& s);

}  // namespace deruzo::sequence::adafactor

namespace deruzo::sequence::catalogue {

template <> struct Kernel<31> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_alpha(i, a); }
};
template <> struct Kernel<32> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_row(i, a); }
};
template <> struct Kernel<33> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_col(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { adafactor::op_af_col_range(lo, hi, a); }
};
template <> struct Kernel<35> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_update_mat(i, a); }
};
template <> struct Kernel<36> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_vec(i, a); }
};
template <> struct Kernel<37> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_denom(i, a); }
};
template <> struct Kernel<40> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_upd(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { adafactor::op_lamb_upd_range(lo, hi, a); }
};
template <> struct Kernel<67> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_blk_sumsq(i, a); }
};
template <> struct Kernel<68> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_blk(i, a); }
};
template <> struct Kernel<69> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_segfold(i, a); }
};
template <> struct Kernel<71> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_trust(i, a); }
};
template <> struct Kernel<72> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_apply_all(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { adafactor::op_lamb_apply_range(lo, hi, a); }
};

}  // namespace deruzo::sequence::catalogue
