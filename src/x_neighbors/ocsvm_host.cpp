/*
 * Solves the ν one-class SVM dual by sequential minimal optimisation. op_ocsvm_alpha_init spends
 * the budget ν·Σw over the weights to give a feasible start, and op_ocsvm then moves two
 * coefficients per step while keeping their sum. Each step takes i from choose_i, j from choose_j,
 * clips the pair to its box and lets update_gradient bring G = Kα up to date, so G must match
 * alpha whenever the scans run. Vector loops and scalar tails follow the same flushed steps and
 * tie rule, and block sizes fix the order of the sums.
 */
#include "x_neighbors/ocsvm_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "common/flush.hpp"
#include "core/lane_masks.hpp"

namespace deruzo::x_neighbors::ocsvm_host {

using x_linear::FF;
namespace fl = x_linear::fl;

namespace {

// Part of the result, since float-float sums depend on grouping: weight_total and
// op_ocsvm_alpha_init must walk the same blocks for their partial sums to agree.
constexpr std::int64_t kWeightBlock = 256;
constexpr std::int64_t kRhoBlock = 2048;
// Replaces a curvature that is not positive, both when choose_j ranks candidates and when op_ocsvm
// computes the step, so neither divides by zero or by a negative number.
const float kTau = std::bit_cast<float>(0x2b8cbcccu);

FF block_sum(const float* w, std::int64_t b0, std::int64_t b1) {
  FF s{0.0f, 0.0f};
  for (std::int64_t i = b0; i < b1; ++i) s = x_linear::ff_add_f(s, flush(w[i]));
  return s;
}

// The quadratic coefficient of the pair (i, t).
inline float pair_curvature(const float* K, std::int64_t n, std::int64_t i, std::int64_t t) {
  // K[i,i] + K[t,t] - 2·K[i,t], with the doubling done as kit + kit. choose_j repeats this order
  // of operations in its lanes.
  const float kit = flush(K[i * n + t]);
  return flush(flush(flush(K[i * n + i]) + flush(K[t * n + t])) - flush(kit + kit));
}

// The scans of one SMO step keep, per vector lane, the value and index the sequential rule
// would keep over that lane's indices (a later index wins a tie); the lanes are then merged
// to the sequential result over all of them: the extreme value, at its last index.
struct Pick {
  float v;
  // -1 while nothing has been chosen.
  std::int64_t i;
};

template <bool kMax>
Pick merge_lanes(__m256 best, __m256i idx, Pick init) {
  alignas(32) float bv[8];
  alignas(32) std::int32_t bi[8];
  _mm256_store_ps(bv, best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(bi), idx);
  Pick p = init;
  for (int l = 0; l < 8; ++l) {
    // A lane that accepted no entry still holds -1 and must not compete with its initial value.
    if (bi[l] < 0) continue;
    const bool better = kMax ? bv[l] > p.v : bv[l] < p.v;
    // The p.i < 0 test admits the first real candidate even when it equals the initial infinity,
    // which a strict comparison would reject. After that, equal values go to the higher index.
    if (better || p.i < 0 || (bv[l] == p.v && bi[l] > p.i)) p = {bv[l], bi[l]};
  }
  return p;
}

// i: among t with C[t] > alpha[t], the last index of the largest -G[t] (NaN never chosen).
Pick choose_i(const float* C, const float* alpha, const float* G, std::int64_t n) {
  const float inf = std::numeric_limits<float>::infinity();
  // XOR with -0.0 flips the sign bit alone, which gives -G[t].
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 best = _mm256_set1_ps(-inf);
  __m256i idx = _mm256_set1_epi32(-1), t8 = core::lane_index8();
  const __m256i step = _mm256_set1_epi32(8);
  std::int64_t t = 0;
  for (; t + 8 <= n; t += 8, t8 = _mm256_add_epi32(t8, step)) {
    const __m256 v = _mm256_xor_ps(_mm256_loadu_ps(G + t), sign);
    // The ordered comparisons are false for NaN, so such an entry is never taken. GE rather than
    // GT lets a later equal value replace the lane's earlier one.
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(C + t), _mm256_loadu_ps(alpha + t), _CMP_GT_OQ),
                                    _mm256_cmp_ps(v, best, _CMP_GE_OQ));
    best = _mm256_blendv_ps(best, v, ok);
    idx = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(idx), _mm256_castsi256_ps(t8), ok));
  }
  Pick p = merge_lanes<true>(best, idx, {-inf, -1});
  if (p.i < 0) p.v = -inf;
  // Tail indices exceed every vector index, so >= keeps the last-index rule across the two parts.
  for (; t < n; ++t)
    if (C[t] > alpha[t] && -G[t] >= p.v) p = {-G[t], t};
  return p;
}

struct PickJ {
  // Stays -infinity when no alpha is positive, and is tracked over all t with alpha[t] > 0,
  // including those that fail b > 0.
  float gmax2;
  std::int64_t j;
};

// j: among t with alpha[t] > 0, the largest G[t] (gmax2) and the last index of the
// smallest objective -b²/a over b = G[t] + gmax > 0.
PickJ choose_j(const float* K, const float* diag, const float* alpha, const float* G, std::int64_t n, std::int64_t i,
               float gmax, float tau) {
  const float inf = std::numeric_limits<float>::infinity();
  const float* Ki = K + i * n;
  const float kii = flush(K[i * n + i]);
  const __m256 zero = _mm256_setzero_ps(), vg = _mm256_set1_ps(gmax), vkii = _mm256_set1_ps(kii),
               vtau = _mm256_set1_ps(tau), sign = _mm256_set1_ps(-0.0f);
  __m256 g2 = _mm256_set1_ps(-inf), best = _mm256_set1_ps(inf);
  __m256i idx = _mm256_set1_epi32(-1), g2i = _mm256_set1_epi32(-1), t8 = core::lane_index8();
  const __m256i step = _mm256_set1_epi32(8);
  std::int64_t t = 0;
  for (; t + 8 <= n; t += 8, t8 = _mm256_add_epi32(t8, step)) {
    const __m256 g = _mm256_loadu_ps(G + t);
    const __m256 pos = _mm256_cmp_ps(_mm256_loadu_ps(alpha + t), zero, _CMP_GT_OQ);
    // The maximum of G is compared unflushed here and in the tail; the caller flushes it when
    // forming the gap.
    const __m256 up = _mm256_and_ps(pos, _mm256_cmp_ps(g2, g, _CMP_LE_OQ));
    g2 = _mm256_blendv_ps(g2, g, up);
    g2i = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(g2i), _mm256_castsi256_ps(t8), up));
    // gmax is -G[i], so b is G[t] - G[i]: only a t whose gradient exceeds that of i can lower the
    // objective by giving weight to i.
    const __m256 b = flush8(_mm256_add_ps(flush8(g), vg));
    const __m256 kit = flush8(_mm256_loadu_ps(Ki + t));
    const __m256 a = flush8(_mm256_sub_ps(flush8(_mm256_add_ps(vkii, flush8(_mm256_loadu_ps(diag + t)))),
                                          flush8(_mm256_add_ps(kit, kit))));
    // Lanes where a is zero, negative or NaN divide by tau.
    const __m256 den = _mm256_blendv_ps(vtau, a, _mm256_cmp_ps(a, zero, _CMP_GT_OQ));
    // With b = 2 and a = 4 the objective is -1; with b = 3 and a = 18 it is -0.5, so the first
    // wins despite its smaller b.
    const __m256 obj = _mm256_xor_ps(flush8(_mm256_div_ps(flush8(_mm256_mul_ps(b, b)), den)), sign);
    const __m256 ok = _mm256_and_ps(_mm256_and_ps(pos, _mm256_cmp_ps(b, zero, _CMP_GT_OQ)),
                                    _mm256_cmp_ps(obj, best, _CMP_LE_OQ));
    best = _mm256_blendv_ps(best, obj, ok);
    idx = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(idx), _mm256_castsi256_ps(t8), ok));
  }
  const Pick g2p = merge_lanes<true>(g2, g2i, {-inf, -1});
  Pick jp = merge_lanes<false>(best, idx, {inf, -1});
  PickJ r{g2p.i < 0 ? -inf : g2p.v, jp.i};
  float bestv = jp.i < 0 ? inf : jp.v;
  // Same arithmetic as the lanes, continued from the merged picks; <= again favours the later
  // index.
  for (; t < n; ++t) {
    if (!(alpha[t] > 0.0f)) continue;
    if (r.gmax2 <= G[t]) r.gmax2 = G[t];
    const float b = flush(flush(G[t]) + gmax);
    if (b > 0.0f) {
      const float kit = flush(Ki[t]);
      const float a = flush(flush(kii + flush(diag[t])) - flush(kit + kit));
      const float obj = -flush(flush(b * b) / (a > 0.0f ? a : tau));
      if (obj <= bestv) {
        bestv = obj;
        r.j = t;
      }
    }
  }
  return r;
}

// G[t] = flush(fma(dj, Kj[t], flush(fma(di, Ki[t], G[t])))), operands flushed.
void update_gradient(float* G, const float* Ki, const float* Kj, float di, float dj, std::int64_t n) {
  const __m256 vi = _mm256_set1_ps(di), vj = _mm256_set1_ps(dj);
  std::int64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    // The term of i is added before that of j, each with its own rounding. The tail keeps that
    // order, so an entry's result does not depend on whether it falls in a lane or in the tail.
    const __m256 g = flush8(_mm256_fmadd_ps(vi, flush8(_mm256_loadu_ps(Ki + t)), flush8(_mm256_loadu_ps(G + t))));
    _mm256_storeu_ps(G + t, flush8(_mm256_fmadd_ps(vj, flush8(_mm256_loadu_ps(Kj + t)), g)));
  }
  for (; t < n; ++t) G[t] = flush(std::fma(dj, flush(Kj[t]), flush(std::fma(di, flush(Ki[t]), flush(G[t])))));
}

// Per-block summary for ρ: s and c are the sum and count of gradients strictly inside the box, lb
// the largest gradient at the cap, ub the smallest at zero. The infinities are neutral for the
// merge.
struct RhoPart {
  float s = 0.0f;
  float lb = -std::numeric_limits<float>::infinity();
  float ub = std::numeric_limits<float>::infinity();
  std::int32_t c = 0;
};

}  // namespace

FF ff_mul_lohi(FF a, FF b) {
  const float p = fl::mul(a.hi, b.hi);
  // The fused step recovers what p lost to rounding; the two cross terms are then added to that
  // error before the pair is renormalised.
  float e = fl::fma(a.hi, b.hi, -p);
  e = fl::fma(a.lo, b.hi, e);
  e = fl::fma(a.hi, b.lo, e);
  return x_linear::fast_two_sum(p, e);
}

FF weight_total(const float* w, std::int64_t n) {
  FF T{0.0f, 0.0f};
  for (std::int64_t b0 = 0; b0 < n; b0 += kWeightBlock)
    T = x_linear::ff_add(T, block_sum(w, b0, std::min(n, b0 + kWeightBlock)));
  return T;
}

void op_unit_ff(const float* w, float* u, std::int32_t* flags, std::int64_t n) {
  flags[0] = 0;
  flags[1] = 0;
  if (n < 1) {
    flags[1] = 1;
    return;
  }
  const FF T = ff_mul_lohi(weight_total(w, n), FF{1.0f, 0.0f});
  if (T.hi == 0.0f) flags[1] = 1;
  for (std::int64_t i = 0; i < n; ++i) {
    if (w[i] < 0.0f) flags[0] = 1;
    u[i] = x_linear::ff_to_f32(x_linear::ff_div(FF{flush(w[i]), 0.0f}, T));
  }
}

void op_ocsvm_alpha_init(const float* w, float* alpha, std::int64_t n, float nu_hi, float nu_lo) {
  if (n < 1) return;
  const FF nu{flush(nu_hi), flush(nu_lo)};
  const FF V = ff_mul_lohi(nu, weight_total(w, n));
  FF P{0.0f, 0.0f};  // the weights of the blocks before this one
  for (std::int64_t b0 = 0; b0 < n; b0 += kWeightBlock) {
    const std::int64_t b1 = std::min(n, b0 + kWeightBlock);
    // S runs within the block, starting from the total of the blocks before it.
    FF S = P;
    for (std::int64_t i = b0; i < b1; ++i) {
      const FF R = x_linear::ff_add(V, FF{-S.hi, -S.lo});
      const float r = fl::add(R.hi, R.lo);
      // Four weights of 1 with ν = 0.625 give V = 2.5; r is 2.5, 1.5, 0.5, -0.5 and alpha becomes
      // 1, 1, 0.5, 0.
      alpha[i] = r > 0.0f ? (w[i] < r ? w[i] : r) : 0.0f;
      // S grows by the whole weight, not by alpha[i], so with non-negative weights the remainder
      // stays at or below zero once the budget is spent.
      S = x_linear::ff_add_f(S, flush(w[i]));
    }
    // P adds the block's own sum instead of taking S over, which repeats the fold of weight_total
    // and its rounding.
    P = x_linear::ff_add(P, block_sum(w, b0, b1));
  }
}

void op_ocsvm(const float* K, const float* C, float* alpha, float* rho, std::int32_t* iterations, std::int64_t n,
              float eps, std::int64_t max_iter) {
  std::vector<float> G(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.0f);
  // Only the non-zero coefficients enter the starting gradient (most are 0 at a ν start):
  // list them once, in index order, so each row's chain skips the rest.
  std::vector<std::int64_t> live;
  for (std::int64_t j = 0; j < n; ++j)
    if (alpha[j] != 0.0f) live.push_back(j);
  for (std::int64_t t = 0; t < n; ++t) {
    float g = 0.0f;
    const float* row = K + t * n;
    for (const std::int64_t j : live) g = flush(std::fma(flush(row[j]), alpha[j], g));
    G[t] = g;
  }
  std::int64_t it = 0;
  std::vector<float> diag(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.0f);
  // A contiguous copy of the diagonal, so that choose_j can load eight entries at once.
  for (std::int64_t t = 0; t < n; ++t) diag[t] = K[t * n + t];
  while (it < max_iter) {
    const Pick pi = choose_i(C, alpha, G.data(), n);
    if (pi.i < 0) break;
    const std::int64_t i = pi.i;
    const float gmax = flush(pi.v);
    const PickJ pj = choose_j(K, diag.data(), alpha, G.data(), n, i, gmax, kTau);
    const std::int64_t j = pj.j;
    const float gap = flush(flush(pj.gmax2) + gmax);
    // The gap is the largest G over alpha > 0 minus G[i], the remaining violation of optimality. A
    // gap equal to eps still takes another step.
    if (j < 0 || eps > gap) break;
    const float a = pair_curvature(K, n, i, j);
    // j was chosen with G[j] above G[i], so delta is not positive: alpha[i] rises and alpha[j]
    // falls by the same amount.
    const float delta = flush(flush(flush(G[i]) - flush(G[j])) / (a <= 0.0f ? kTau : a));
    const float ai = flush(alpha[i]), aj = flush(alpha[j]);
    const float sum = flush(ai + aj);
    float ni = flush(ai - delta), nj = flush(aj + delta);
    // Clipping moves along the line ni + nj = sum. If sum exceeds C[i], i can reach its cap while
    // j is still positive; otherwise j reaches 0 first. From 0.5 and 0.5 with C[i] = 0.75, C[j] =
    // 1 and delta = -0.5, ni = 1 is cut to 0.75 and nj becomes 0.25.
    if (sum > C[i]) {
      if (ni > C[i]) {
        ni = C[i];
        nj = flush(sum - flush(C[i]));
      }
    } else if (nj < 0.0f) {
      nj = 0.0f;
      ni = sum;
    }
    if (sum > C[j]) {
      if (nj > C[j]) {
        nj = C[j];
        ni = flush(sum - flush(C[j]));
      }
    } else if (ni < 0.0f) {
      ni = 0.0f;
      nj = sum;
    }
    alpha[i] = ni;
    alpha[j] = nj;
    // Taken from the clipped values, not from delta, so G follows the coefficients actually
    // stored.
    const float di = flush(flush(ni) - ai), dj = flush(flush(nj) - aj);
    ++it;
    // Rows i and j serve as the columns of K, which relies on K being symmetric.
    update_gradient(G.data(), K + i * n, K + j * n, di, dj, n);
  }
  iterations[0] = static_cast<std::int32_t>(std::min<std::int64_t>(it, std::numeric_limits<std::int32_t>::max()));
  if (n < 1) {
    rho[0] = std::bit_cast<float>(0x7fc00000u);
    return;
  }
  const std::int64_t nb = (n + kRhoBlock - 1) / kRhoBlock;
  std::vector<RhoPart> parts(static_cast<std::size_t>(nb));
  for (std::int64_t b = 0; b < nb; ++b) {
    RhoPart& r = parts[b];
    for (std::int64_t t = b * kRhoBlock; t < std::min(n, (b + 1) * kRhoBlock); ++t) {
      // The cap is tested first, so an entry with C[t] = 0 counts as capped, not as zero.
      if (alpha[t] >= C[t]) {
        if (G[t] > r.lb) r.lb = G[t];
      } else if (alpha[t] <= 0.0f) {
        if (G[t] < r.ub) r.ub = G[t];
      } else {
        r.s = flush(r.s + flush(G[t]));
        ++r.c;
      }
    }
  }
  // Pairwise merge into parts[0]: with three blocks, 1 joins 0, then 2 joins 0. The order fixes
  // the rounding of s.
  for (std::int64_t l = 1; l < nb; l *= 2)
    for (std::int64_t b = 0; b + l < nb; b += 2 * l) {
      RhoPart& x = parts[b];
      const RhoPart& y = parts[b + l];
      x.s = flush(x.s + y.s);
      if (y.lb > x.lb) x.lb = y.lb;
      if (x.ub > y.ub) x.ub = y.ub;
      x.c += y.c;
    }
  const RhoPart& r = parts[0];
  // The mean gradient of the free coefficients, or without any the midpoint of the bounds: lb = 1
  // and ub = 3 give 2. If one side had no entries, its bound and therefore ρ are infinite.
  rho[0] = r.c > 0 ? flush(r.s / static_cast<float>(r.c)) : flush(flush(r.lb + r.ub) * 0.5f);
}

}  // namespace deruzo::x_neighbors::ocsvm_host
