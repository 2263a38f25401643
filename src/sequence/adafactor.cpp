/*
 * Carries out Adafactor and LAMB optimiser steps on float arrays, launching kernels in a fixed
 * order through a HostExec. adafactor_core does a whole step for one tensor, with its kernels
 * sharing a small scalars buffer. LAMB works on many tensors laid end to end: lamb_table turns
 * their offsets into a cell table, lamb_scratch uploads it and allocates the work buffers, and
 * lamb_core needs both done first. lamb_bias works out the bias corrections separately. The range
 * functions run eight lanes at a time, and the LAMB ones hand leftover elements to the
 * single-element versions.
 */
#include "sequence/adafactor.hpp"

#include <immintrin.h>

#include <cmath>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "sequence/exec.hpp"

namespace deruzo::sequence::adafactor {

namespace {

using ops::record_of;

inline __m256 root8(__m256 v) { return flush8(checks::numerics::portable_sqrtf8(v)); }

}  // namespace

// Folds the squared gradients of columns lo to hi into the column averages. Columns go at most 512
// at a time so the sums fit a stack buffer, and each span walks the rows in memory order. A range
// of 1300 columns gives spans of 512, 512 and 276; the last takes 34 vector steps, then 4 scalar
// ones.
void op_af_col_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  const auto s = ops::slots_of<AfColSlots>(a);
  constexpr std::int64_t kSpan = 512;
  const float* g = s.p.grad;
  const std::int64_t rows = s.i.rows, stride = s.i.stride;
  alignas(32) float acc[kSpan];
  for (std::int64_t c0 = lo; c0 < hi; c0 += kSpan) {
    const std::int64_t w = hi - c0 < kSpan ? hi - c0 : kSpan;
    for (std::int64_t j = 0; j < w; ++j) acc[j] = 0.0f;
    for (std::int64_t k = 0; k < rows; ++k) {
      const float* row = g + k * stride + c0;
      std::int64_t j = 0;
      for (; j + 8 <= w; j += 8) {
        const __m256 x = flush8(_mm256_loadu_ps(row + j));
        // The aligned load and store hold because acc is 32-byte aligned and j moves in eights;
        // the gradient row has no such guarantee, hence its unaligned load.
        _mm256_store_ps(acc + j, flush8(_mm256_fmadd_ps(x, x, _mm256_load_ps(acc + j))));
      }
      for (; j < w; ++j) {
        const float x = flush(row[j]);
        acc[j] = flush(std::fma(x, x, acc[j]));
      }
    }
    float* col = s.p.stat;
    for (std::int64_t j = 0; j < w; ++j) {
      // The sum passes through its root and is squared again before the mean, so the rounding
      // differs from dividing acc[j] directly.
      const float q = root(acc[j]);
      const float m = flush(flush(q * q) / static_cast<float>(rows));
      col[c0 + j] = moving_average(col[c0 + j], m, s.f.weight);
    }
  }
}

// Updates both moments in place and writes the step direction to U. The parameters are only read
// here, for weight decay; op_lamb_apply_range changes them later.
void op_lamb_upd_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  const auto s = ops::slots_of<LambUpdSlots>(a);
  float gdiv = 1.0f;
  bool divide = false;
  // The clip cell is read only when clipping is on, because lamb_core fills it only then. A ratio
  // of 1 or less, or a NaN, fails the comparison and leaves the gradients undivided.
  if (s.i.clipped != 0) {
    const float c = flush(s.p.clip[0]);
    if (c > 1.0f) {
      divide = true;
      gdiv = c;
    }
  }
  const float* G = s.p.grads;
  const float* W = s.p.params;
  float* M = s.p.exp_avg;
  float* V = s.p.exp_avg_sq;
  float* U = s.p.update;
  const bool decay = !(s.f.weight_decay == 0.0f);
  const __m256 vdiv = _mm256_set1_ps(gdiv), f1 = _mm256_set1_ps(s.f.beta1), f2 = _mm256_set1_ps(s.f.beta2);
  const __m256 f3 = _mm256_set1_ps(s.f.eps), f4 = _mm256_set1_ps(s.f.weight_decay), f7 = _mm256_set1_ps(s.f.grad_scale);
  const __m256 f5 = _mm256_set1_ps(flush(s.f.bc1)), f6 = _mm256_set1_ps(flush(s.f.bc2_root));
  const __m256 om2 = _mm256_set1_ps(flush(1.0f - s.f.beta2));
  std::int64_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    __m256 gr = flush8(_mm256_loadu_ps(G + i));
    if (divide) gr = flush8(_mm256_div_ps(gr, vdiv));
    const __m256 a1 = flush8(_mm256_mul_ps(f7, gr));
    const __m256 a2 = flush8(_mm256_mul_ps(flush8(_mm256_mul_ps(om2, gr)), gr));
    const __m256 mn = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(M + i)), f1, a1));
    const __m256 vn = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(V + i)), f2, a2));
    _mm256_storeu_ps(M + i, mn);
    _mm256_storeu_ps(V + i, vn);
    // Dividing the root by the root of the second correction stands for the root of vn / bc2. A
    // positive eps, added afterwards, keeps the divisor off zero when vn is 0.
    const __m256 d = flush8(_mm256_div_ps(root8(vn), f6));
    const __m256 den = flush8(_mm256_add_ps(f3, d));
    const __m256 mh = flush8(_mm256_div_ps(mn, f5));
    __m256 up = flush8(_mm256_div_ps(mh, den));
    if (decay) up = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(W + i)), f4, up));
    _mm256_storeu_ps(U + i, up);
  }
  for (; i < hi; ++i) op_lamb_upd(i, a);
}

// Subtracts lr times the tensor's trust ratio times the update from the weights. A range may start
// or end inside a tensor, so the owner of lo is looked up first.
void op_lamb_apply_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  const auto s = ops::slots_of<LambApplySlots>(a);
  if (lo >= hi) return;
  const std::int64_t n = s.i.tensors;
  std::int64_t k = last_not_above(s.p.table, 0, n, lo);
  float* w = s.p.w;
  const float* u = s.p.update;
  const __m256 nlr = _mm256_set1_ps(-s.f.lr);
  std::int64_t i = lo;
  while (i < hi) {
    while (k + 1 < n && i >= cell(s.p.table, k + 1)) ++k;
    // Here k is the tensor that owns i. Empty tensors share their start with the next one and are
    // stepped over: with starts 0, 5, 5 and i at 5, k goes from 0 to 2. The last tensor simply
    // runs to hi.
    const std::int64_t end_k = k + 1 < n ? cell(s.p.table, k + 1) : hi;
    const std::int64_t end = end_k < hi ? end_k : hi;
    const float ratio = flush(s.p.trust[k]);
    const __m256 vr = _mm256_set1_ps(ratio);
    // Eight lanes share one ratio, so this loop must stop at the tensor's end and not at hi.
    for (; i + 8 <= end; i += 8) {
      const __m256 tu = flush8(_mm256_mul_ps(vr, flush8(_mm256_loadu_ps(u + i))));
      _mm256_storeu_ps(w + i, flush8(_mm256_fmadd_ps(nlr, tu, flush8(_mm256_loadu_ps(w + i)))));
    }
    for (; i < end; ++i) op_lamb_apply(i, a, k);
  }
}

// Turns per-tensor sums of squares into global norm / max_norm. Sums of 9 and 16 give roots 3 and
// 4, then a norm of 5; with max_norm 2 the cell holds 2.5, and op_lamb_upd_range divides the
// gradients by it.
void op_lamb_clip(std::int64_t, const Args& a) {
  const auto s = ops::slots_of<LambClipSlots>(a);
  float acc = 0.0f;
  const float* sums = s.p.sums;
  for (std::int64_t k = 0; k < s.i.tensors; ++k) {
    const float tk = root(flush(sums[k]));
    acc = flush(std::fma(tk, tk, acc));
  }
  const float g = root(acc);
  s.p.clip[0] = flush(g / flush(s.f.max_norm));
}

// C of 0 marks a vector, which keeps one full-size average in row_var and leaves col_var unused. C
// of 1 or more takes the matrix path with separate row and column averages.
void adafactor_core(exec::HostExec& ex, float* param, float* grad, float* row_var, float* col_var, std::int64_t R,
                    std::int64_t C, std::int64_t t, const AdafactorFloats& f) {
  const std::int64_t n = (C > 1 ? C : 1) * R;
  const float P = static_cast<float>(checks::numerics::portable_pow64(static_cast<double>(t), f.decay_exponent));
  const float floor2 = flush(f.eps1 * f.eps1);
  const float decay = flush(f.weight_decay * static_cast<float>(f.max_rel_step));
  float* U = ex.alloc(n);
  float* scal = ex.alloc(4);
  const bool blocked = n >= kBlock + 1;
  const std::int64_t nb = blocked ? (n + kBlock - 1) / kBlock : 1;
  float* partials = ex.alloc(nb);
  const double inv = 1.0 / std::sqrt(static_cast<double>(t));
  // Takes the smaller of 1/sqrt(t) and max_rel_step, and falls back to 1/sqrt(t) when max_rel_step
  // is NaN. At t = 100 with a cap of 0.01, 0.1 is cut to 0.01.
  const float rho = static_cast<float>((inv < f.max_rel_step || f.max_rel_step != f.max_rel_step) ? inv : f.max_rel_step);

  auto rms_partials = [&](float* v) {
    if (!blocked) return;
    const ops::BlockSlots s{.p = {.x = v, .out = partials}, .i = {.n = n, .block = kBlock}};
    ex.launch<kernel::af_blk_sumsq>(record_of(s, v), nb);
  };
  // OP31 and OP37 fold the block partials when the vector has them.
  auto rms = [&](float* v, float floor, float scale) {
    // A vector of at most kBlock elements has no partials, so the slot names the vector itself and
    // blocks is 0.
    return AfRmsSlots{.p = {.x = v, .scalars = scal, .partials = blocked ? partials : v},
                      .i = {.n = n, .unused = 0, .blocks = blocked ? nb : 0},
                      .f = {.floor = floor, .scale = scale}};
  };
  rms_partials(param);
  // Must come before the decay below, which rescales param and would change the norm measured
  // here.
  ex.launch<kernel::af_alpha>(record_of(rms(param, f.eps2, rho), param), 1);
  if (!(f.weight_decay == 0.0f)) {
    const catalogue::ScaleSlots s{.p = {.x = param}, .f = {.scale = 1.0f - decay}};
    ex.launch<kernel::scale>(record_of(s, param), n);
  }
  if (C >= 1) {
    const AfRowSlots row{.p = {.grad = grad, .stat = row_var}, .i = {.cols = C}, .f = {.weight = P}};
    ex.launch<kernel::af_row>(record_of(row, grad), R);
    const AfColSlots col{.p = {.grad = grad, .stat = col_var}, .i = {.rows = R, .stride = C}, .f = {.weight = P}};
    ex.launch<kernel::af_col>(record_of(col, grad), C);
    const catalogue::MeanFloorSlots mean{.p = {.x = row_var, .out = scal}, .i = {.n = R}, .f = {.floor = f.eps1}};
    ex.launch<kernel::mean_floor>(record_of(mean, row_var), 1);
    const AfUpdateMatSlots upd{
        .p = {.grad = grad, .row_var = row_var, .col_var = col_var, .scalars = scal, .out = U},
        .i = {.cols = C},
        .f = {.floor = floor2}};
    ex.launch<kernel::af_update_mat>(record_of(upd, grad), n);
  } else {
    const AfVecSlots vec{.p = {.grad = grad, .var = row_var, .out = U}, .f = {.weight = P, .floor = floor2}};
    ex.launch<kernel::af_vec>(record_of(vec, grad), n);
  }
  // Reuses the partials buffer, which is free again once af_alpha has folded the parameter sums.
  rms_partials(U);
  ex.launch<kernel::af_denom>(record_of(rms(U, f.clip_threshold, 0.0f), U), 1);
  const catalogue::FmaUpdateSlots step{.p = {.x = param, .d = U, .scalars = scal}};
  ex.launch<kernel::fma_update>(record_of(step, param), n);
}

// Lays out two runs of equal length: the element offsets, then each tensor's first block, closed
// by the total. Offsets 0, kBlock + 1, kBlock + 1 give block starts 0, 2, 2, since an empty tensor
// takes no block.
LambTable lamb_table(const std::vector<std::int64_t>& offsets) {
  LambTable out;
  const std::size_t n1 = offsets.size();
  out.cells.reserve(2 * n1);
  for (const std::int64_t o : offsets) out.cells.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(o)));
  std::int64_t s = 0;
  for (std::size_t k = 0; k + 1 < n1; ++k) {
    out.cells.push_back(static_cast<std::int32_t>(s));
    s += (offsets[k + 1] - offsets[k] + kBlock - 1) / kBlock;
  }
  out.cells.push_back(static_cast<std::int32_t>(s));
  out.blocks = s;
  return out;
}

// Without flag 8 the default LambBias is returned. Otherwise the beta powers are built by repeated
// multiplication, resuming from the stored pair when t0 is at least 1. With beta1 0.9 and t = 3,
// p1 goes 0.9, 0.81, 0.729 and bc1 is 0.271; resuming at t0 = 2 needs one multiplication.
LambBias lamb_bias(std::int64_t flags, std::int64_t t, std::int64_t t0, const float* powers, bool have_powers,
                   float beta1, float beta2) {
  LambBias out;
  if ((flags & 8) == 0) return out;
  std::int64_t j = 0;
  float p1 = 1.0f, p2 = 1.0f;
  if (have_powers && t0 >= 1) {
    j = t0;
    p1 = powers[0];
    p2 = powers[1];
  }
  for (std::int64_t s = j + 1; s <= t; ++s) {
    p1 = flush(p1 * beta1);
    p2 = flush(p2 * beta2);
  }
  out.bc1 = 1.0f - p1;
  out.bc2 = 1.0f - p2;
  // Handed back so that a later call can resume from them.
  out.p1 = p1;
  out.p2 = p2;
  return out;
}

void lamb_scratch(exec::HostExec& ex, const LambTable& table, std::int64_t N, std::int64_t n, LambBuffers& b) {
  const std::int64_t cells = static_cast<std::int64_t>(table.cells.size());
  b.table = ex.alloc(cells);
  // The integer cells travel as raw float bits; they must be copied, never computed on as floats.
  ex.upload(b.table, reinterpret_cast<const float*>(table.cells.data()), cells);
  b.update = ex.alloc(N);
  b.part_a = ex.alloc(table.blocks);
  b.part_b = ex.alloc(table.blocks);
  b.grad_sums = ex.alloc(n);
  b.trust = ex.alloc(n);
  b.clip = ex.alloc(1);
}

// NB must not exceed the table's block count, which sizes part_a and part_b.
void lamb_core(exec::HostExec& ex, const LambBuffers& b, std::int64_t N, std::int64_t n, std::int64_t NB,
               std::int64_t flags, const LambScalars& s) {
  if ((flags & 16) != 0) {
    // The y sums' slot and the record's held slots name the gradients, which nothing stores
    // through: the one-tensor sums read x alone.
    float* const unwritten = const_cast<float*>(b.grads);
    const LambBlkSlots blk{.p = {.x = b.grads, .y = b.grads, .table = b.table, .sums_x = b.part_a, .sums_y = unwritten},
                           .i = {.tensors = n, .both = 0, .block = kBlock}};
    ex.launch<kernel::lamb_blk>(record_of(blk, unwritten), NB);
    const LambSegfoldSlots fold{.p = {.partials = b.part_a, .table = b.table, .out = b.grad_sums}, .i = {.tensors = n}};
    ex.launch<kernel::lamb_segfold>(record_of(fold, b.part_a), n);
    const LambClipSlots clip{.p = {.sums = b.grad_sums, .clip = b.clip}, .i = {.tensors = n},
                             .f = {.max_norm = s.max_grad_norm}};
    // Runs directly on this thread, so grad_sums must be complete when the launch above returns.
    op_lamb_clip(0, record_of(clip, b.grad_sums));
  }
  const float s2 = flush(checks::numerics::portable_sqrtf(s.bc2));
  // Without flag 4 the gradient enters exp_avg at full weight instead of 1 - beta1.
  const float gf = (flags & 4) != 0 ? 1.0f - s.beta1 : 1.0f;
  const LambUpdSlots upd{
      .p = {.params = b.params, .grads = b.grads, .exp_avg = b.exp_avg, .exp_avg_sq = b.exp_avg_sq,
            .update = b.update, .clip = b.clip},
      .i = {.clipped = (flags & 16) != 0 ? 1 : 0},
      .f = {.unread = 0.0f, .beta1 = s.beta1, .beta2 = s.beta2, .eps = s.eps, .weight_decay = s.weight_decay,
            .bc1 = s.bc1, .bc2_root = s2, .grad_scale = gf}};
  ex.launch<kernel::lamb_upd>(record_of(upd, b.params), N);
  if ((flags & 2) != 0 || !(s.weight_decay == 0.0f)) {
    const LambBlkSlots blk{
        .p = {.x = b.params, .y = b.update, .table = b.table, .sums_x = b.part_a, .sums_y = b.part_b},
        .i = {.tensors = n, .both = 1, .block = kBlock}};
    // Overwrites part_a, which held the gradient sums until lamb_segfold read them.
    ex.launch<kernel::lamb_blk>(record_of(blk, b.params), NB);
    const LambTrustSlots trust{
        .p = {.param_sums = b.part_a, .update_sums = b.part_b, .table = b.table, .trust = b.trust},
        .i = {.capped = (flags & 1) != 0 ? 1 : 0, .tensors = n}};
    ex.launch<kernel::lamb_trust>(record_of(trust, b.part_a), n);
  } else {
    // With no trust scaling asked for and no decay, ratios of 1 let the same apply kernel do a
    // plain step.
    const catalogue::FillSlots fill{.p = {.out = b.trust}, .f = {.value = 1.0f}};
    ex.launch<kernel::fill>(record_of(fill, b.trust), n);
  }
  const LambApplySlots apply{.p = {.w = b.params, .update = b.update, .trust = b.trust, .table = b.table},
                             .i = {.tensors = n}, .f = {.lr = s.lr}};
  ex.launch<kernel::lamb_apply_all>(record_of(apply, b.params), N);
}

}  // namespace deruzo::sequence::adafactor
