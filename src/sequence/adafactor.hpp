#pragma once
// Adafactor and LAMB: their numbered kernels (items of sequence::exec::HostExec::launch)
// and the drivers that run one step on executor buffers. Every sum is one sequential
// chain (sums of squares as flushed fused multiply-adds), long vectors cut into blocks of
// 4096 summed per block and folded in block order, so any worker count gives the same bits.
#include <cstdint>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "core/footprint.hpp"
#include "sequence/kernel.hpp"

namespace deruzo::sequence::exec {
class HostExec;
}  // namespace deruzo::sequence::exec

namespace deruzo::sequence::adafactor {

using ops::Args;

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

// The slots of OP31 and OP37: the sum of squares of x (n values) is that of its `blocks`
// partials when blocks >= 1; the step scalars at `scalars`.
struct AfRmsSlots {
  struct {
    const float* x;
    float* scalars;
    const float* partials;
  } p;
  struct {
    std::int64_t n;
    std::int64_t unused;
    std::int64_t blocks;
  } i;
  struct {
    float floor;
    float scale;
  } f;
};
// The sum of squares an alpha or denominator kernel starts from: the partials folded, or
// the direct chain over x[0..n).
inline float partials_or_direct(const Args& a) {
  const auto s = ops::slots_of<AfRmsSlots>(a);
  return s.i.blocks >= 1 ? fold(s.p.partials, s.i.blocks) : sumsq(s.p.x, s.i.n);
}

// OP67: out[b] = sum of squares of x[b·L, min((b+1)·L, n)), L = block.
inline void op_af_blk_sumsq(std::int64_t b, const Args& a) {
  const auto s = ops::slots_of<ops::BlockSlots>(a);
  const std::int64_t first = b * s.i.block;
  const std::int64_t end = first + s.i.block < s.i.n ? first + s.i.block : s.i.n;
  s.p.out[b] = end > first ? sumsq(s.p.x + first, end - first) : 0.0f;
}

// OP31: scalars[1] = max(floor, RMS(x)) · scale.
inline void op_af_alpha(std::int64_t, const Args& a) {
  const auto sl = ops::slots_of<AfRmsSlots>(a);
  const float s = partials_or_direct(a);
  const float r = flush(root(s) / root(static_cast<float>(sl.i.n)));
  sl.p.scalars[1] = flush(floor_of(sl.f.floor, r) * sl.f.scale);
}

// The slots of OP32: rows `cols` wide into the moving statistic `stat` with weight `weight`.
struct AfRowSlots {
  struct {
    const float* grad;
    float* stat;
  } p;
  struct {
    std::int64_t cols;
  } i;
  struct {
    float weight;
  } f;
};
// OP32: row r of the gradient into the row statistic stat[r].
inline void op_af_row(std::int64_t r, const Args& a) {
  const auto s = ops::slots_of<AfRowSlots>(a);
  const float c = root(sumsq(s.p.grad + r * s.i.cols, s.i.cols));
  const float m = flush(flush(c * c) / static_cast<float>(s.i.cols));
  float* row = s.p.stat;
  row[r] = moving_average(row[r], m, s.f.weight);
}

// The slots of OP33: columns of `rows` rows at row stride `stride` into the moving statistic
// `stat` with weight `weight`.
struct AfColSlots {
  struct {
    const float* grad;
    float* stat;
  } p;
  struct {
    std::int64_t rows;
    std::int64_t stride;
  } i;
  struct {
    float weight;
  } f;
};
// OP33: column c into the column statistic stat[c].
inline void op_af_col(std::int64_t c, const Args& a) {
  const auto r = ops::slots_of<AfColSlots>(a);
  const float* g = r.p.grad;
  float s = 0.0f;
  for (std::int64_t k = 0; k < r.i.rows; ++k) {
    const float x = flush(g[c + k * r.i.stride]);
    s = flush(std::fma(x, x, s));
  }
  const float q = root(s);
  const float m = flush(flush(q * q) / static_cast<float>(r.i.rows));
  float* col = r.p.stat;
  col[c] = moving_average(col[c], m, r.f.weight);
}
// OP33 over columns [lo, hi): the same chains, advanced row by row across the columns.
void op_af_col_range(std::int64_t lo, std::int64_t hi, const Args& a);

// The slots of OP35: element i in row i / cols; the row mean at scalars[2].
struct AfUpdateMatSlots {
  struct {
    const float* grad;
    const float* row_var;
    const float* col_var;
    const float* scalars;
    float* out;
  } p;
  struct {
    std::int64_t cols;
  } i;
  struct {
    float floor;
  } f;
};
// OP35: the factored direction of element i.
inline void op_af_update_mat(std::int64_t i, const Args& a) {
  const auto s = ops::slots_of<AfUpdateMatSlots>(a);
  const std::int64_t r = i / s.i.cols, c = i - r * s.i.cols;
  const float h = flush(flush(s.p.row_var[r]) * flush(s.p.col_var[c]));
  const float q = flush(h / flush(s.p.scalars[2]));
  const float u = flush(floor_of(s.f.floor, q));
  s.p.out[i] = flush(flush(s.p.grad[i]) * flush(recip_root(u)));
}

// The slots of OP36.
struct AfVecSlots {
  struct {
    const float* grad;
    float* var;
    float* out;
  } p;
  struct {
    float weight;
    float floor;
  } f;
};
// OP36: the unfactored second moment var[i] and the direction out[i].
inline void op_af_vec(std::int64_t i, const Args& a) {
  const auto s = ops::slots_of<AfVecSlots>(a);
  const float e = flush(s.p.grad[i]);
  const float m = flush(e * e);
  float* V = s.p.var;
  const float v = flush(moving_average(V[i], m, s.f.weight));
  V[i] = v;
  const float u = flush(floor_of(s.f.floor, v));
  s.p.out[i] = flush(e * flush(recip_root(u)));
}

// OP37: scalars[3] = −alpha / max(1, RMS(x) / floor), alpha = scalars[1].
inline void op_af_denom(std::int64_t, const Args& a) {
  const auto sl = ops::slots_of<AfRmsSlots>(a);
  const float s = partials_or_direct(a);
  const float num = root(s);
  const float den = flush(root(static_cast<float>(sl.i.n)) * flush(sl.f.floor));
  const float r = flush(num / den);
  const float e = r > 1.0f ? r : 1.0f;
  const float alpha = flush(sl.p.scalars[1]);
  sl.p.scalars[3] = flush(-alpha / e);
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

// The slots of OP40: grads divided by clip[0] when `clipped` and clip[0] > 1.
struct LambUpdSlots {
  struct {
    const float* params;
    const float* grads;
    float* exp_avg;
    float* exp_avg_sq;
    float* update;
    const float* clip;
  } p;
  struct {
    std::int64_t clipped;
  } i;
  struct {
    float unread;
    float beta1;
    float beta2;
    float eps;
    float weight_decay;
    float bc1;
    float bc2_root;
    float grad_scale;
  } f;
};
// OP40: moments and Adam direction of element i (into update); the parameters stay.
inline void op_lamb_upd(std::int64_t i, const Args& a) {
  const auto s = ops::slots_of<LambUpdSlots>(a);
  float gr = flush(s.p.grads[i]);
  if (s.i.clipped != 0) {
    const float c = flush(s.p.clip[0]);
    if (c > 1.0f) gr = flush(gr / c);
  }
  const float a1 = flush(s.f.grad_scale * gr);
  const float a2 = flush(flush(flush(1.0f - s.f.beta2) * gr) * gr);
  float* m = s.p.exp_avg;
  float* v = s.p.exp_avg_sq;
  const float mn = flush(std::fma(flush(m[i]), s.f.beta1, a1));
  const float vn = flush(std::fma(flush(v[i]), s.f.beta2, a2));
  m[i] = mn;
  v[i] = vn;
  const float d = flush(root(vn) / flush(s.f.bc2_root));
  const float den = flush(s.f.eps + d);
  const float mh = flush(mn / flush(s.f.bc1));
  float up = flush(mh / den);
  if (!(s.f.weight_decay == 0.0f)) up = flush(std::fma(flush(s.p.params[i]), s.f.weight_decay, up));
  s.p.update[i] = up;
}
void op_lamb_upd_range(std::int64_t lo, std::int64_t hi, const Args& a);

// The slots of OP68: y summed too when `both`; the tensor table (int32 cells) at `table`.
struct LambBlkSlots {
  struct {
    const float* x;
    const float* y;
    const void* table;
    float* sums_x;
    float* sums_y;
  } p;
  struct {
    std::int64_t tensors;
    std::int64_t both;
    std::int64_t block;
  } i;
};
// OP68: block b's sum of squares of x into sums_x[b] (and of y into sums_y[b] when both).
inline void op_lamb_blk(std::int64_t b, const Args& a) {
  const auto s = ops::slots_of<LambBlkSlots>(a);
  const std::int64_t n = s.i.tensors;
  const std::int64_t k = last_not_above(s.p.table, n + 1, n, b);
  const std::int64_t first = cell(s.p.table, k) + s.i.block * (b - cell(s.p.table, n + 1 + k));
  const std::int64_t rest = cell(s.p.table, k + 1) - first;
  const std::int64_t count = s.i.block < rest ? s.i.block : rest;
  s.p.sums_x[b] = sumsq(s.p.x + first, count);
  if (s.i.both != 0) s.p.sums_y[b] = sumsq(s.p.y + first, count);
}

// The slots of OP69.
struct LambSegfoldSlots {
  struct {
    const float* partials;
    const void* table;
    float* out;
  } p;
  struct {
    std::int64_t tensors;
  } i;
};
// OP69: out[k] = tensor k's fold of the partials.
inline void op_lamb_segfold(std::int64_t k, const Args& a) {
  const auto s = ops::slots_of<LambSegfoldSlots>(a);
  s.p.out[k] = tensor_fold(s.p.partials, s.p.table, s.i.tensors, k);
}

// The slots of the clip step.
struct LambClipSlots {
  struct {
    const float* sums;
    float* clip;
  } p;
  struct {
    std::int64_t tensors;
  } i;
  struct {
    float max_norm;
  } f;
};
// Called once: the clip cell clip[0] = (global gradient norm) / max_norm.
void op_lamb_clip(std::int64_t, const Args& a);

// The slots of OP71.
struct LambTrustSlots {
  struct {
    const float* param_sums;
    const float* update_sums;
    const void* table;
    float* trust;
  } p;
  struct {
    std::int64_t capped;
    std::int64_t tensors;
  } i;
};
// OP71: the trust ratio of tensor k (capped at 1 when `capped`).
inline void op_lamb_trust(std::int64_t k, const Args& a) {
  const auto s = ops::slots_of<LambTrustSlots>(a);
  const float pn = root(tensor_fold(s.p.param_sums, s.p.table, s.i.tensors, k));
  const float un = root(tensor_fold(s.p.update_sums, s.p.table, s.i.tensors, k));
  float ratio = (pn > 0.0f && un > 0.0f) ? flush(pn / un) : 1.0f;
  if (s.i.capped != 0 && 1.0f < ratio) ratio = 1.0f;
  s.p.trust[k] = flush(ratio);
}

// The slots of OP72.
struct LambApplySlots {
  struct {
    float* w;
    const float* update;
    const float* trust;
    const void* table;
  } p;
  struct {
    std::int64_t tensors;
  } i;
  struct {
    float lr;
  } f;
};
// OP72: w[i] −= lr · ratio · update[i].
inline void op_lamb_apply(std::int64_t i, const Args& a, std::int64_t k) {
  const auto s = ops::slots_of<LambApplySlots>(a);
  float* w = s.p.w;
  const float tu = flush(flush(s.p.trust[k]) * flush(s.p.update[i]));
  w[i] = flush(std::fma(-s.f.lr, tu, flush(w[i])));
}
inline void op_lamb_apply_all(std::int64_t i, const Args& a) {
  const auto s = ops::slots_of<LambApplySlots>(a);
  op_lamb_apply(i, a, last_not_above(s.p.table, 0, s.i.tensors, i));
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
  const float* grads;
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
// lamb_core's executor buffers of b for N values in n tensors, allocated in `ex`, the table
// uploaded; the caller's four vectors are left as they are.
void lamb_scratch(exec::HostExec& ex, const LambTable& table, std::int64_t N, std::int64_t n, LambBuffers& b);
// Its footprint over the caller's vectors: params, exp_avg and exp_avg_sq updated, grads
// read, lanes of N, as every pass touches element i of a vector in its step i only or reads
// whole vectors that no step of that pass stores.
struct LambCoreFootprint {
  core::WriteExtent params;
  core::ReadExtent grads;
  core::WriteExtent exp_avg, exp_avg_sq;
};
inline LambCoreFootprint lamb_core_footprint(std::int64_t N) {
  return {.params = core::updates(N), .grads = core::lane_reads(N), .exp_avg = core::updates(N),
          .exp_avg_sq = core::updates(N)};
}

}  // namespace deruzo::sequence::adafactor

namespace deruzo::sequence::catalogue {

template <> struct Kernel<kernel::af_alpha> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_alpha(i, a); }
};
template <> struct Kernel<kernel::af_row> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_row(i, a); }
};
template <> struct Kernel<kernel::af_col> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_col(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { adafactor::op_af_col_range(lo, hi, a); }
};
template <> struct Kernel<kernel::af_update_mat> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_update_mat(i, a); }
};
template <> struct Kernel<kernel::af_vec> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_vec(i, a); }
};
template <> struct Kernel<kernel::af_denom> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_denom(i, a); }
};
template <> struct Kernel<kernel::lamb_upd> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_upd(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { adafactor::op_lamb_upd_range(lo, hi, a); }
};
template <> struct Kernel<kernel::af_blk_sumsq> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_af_blk_sumsq(i, a); }
};
template <> struct Kernel<kernel::lamb_blk> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_blk(i, a); }
};
template <> struct Kernel<kernel::lamb_segfold> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_segfold(i, a); }
};
template <> struct Kernel<kernel::lamb_trust> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_trust(i, a); }
};
template <> struct Kernel<kernel::lamb_apply_all> {
  static void item(std::int64_t i, const Args& a) { adafactor::op_lamb_apply_all(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { adafactor::op_lamb_apply_range(lo, hi, a); }
};

}  // namespace deruzo::sequence::catalogue
