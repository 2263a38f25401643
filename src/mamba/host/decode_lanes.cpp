#include "mamba/host/decode_lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <vector>
#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/lane_masks.hpp"
#include "core/mxcsr.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "core/short_list.hpp"
#include "core/spin_wait.hpp"
#include "core/transpose8.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/mamba3_fwd_host.hpp"
#include "mamba/host/state_product_lanes.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mamba::host::decode_lanes {

namespace {

// Columns [g0, g0 + 8·NB) of last_decay_row's sums, block b's lane j being column
// g0 + 8b + j, into sums[0, 8·NB) with every lane flushed (a column past the row's last
// takes no term and holds +0.0): the blocks run side by side over the rows, so their chains
// overlap rather than wait on one another, and a block starts only at its first term. Runs
// under denormals-are-zero, which reads a subnormal partial as the zero of its sign, as
// flushing it after each step would: each step of a chain is one add, not an add and a flush.
template <int NB>
void decay_group(const float* dA, std::int64_t T, std::int64_t g0, float* sums) {
  __m256 acc[NB];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  // Block b takes no term before row g0 + 8b + 1; from there its lanes start one row apart,
  // and from row g0 + 8b + 8 on every lane takes each row, as the blocks before it do.
#pragma GCC unroll 6
  for (int b = 0; b < NB; ++b) {
    const std::int64_t c0 = g0 + 8 * b;
    for (std::int64_t t = c0 + 1; t < std::min(T, c0 + 8); ++t) {
      const __m256 d = _mm256_set1_ps(dA[t]);
      const __m256 on = _mm256_castsi256_ps(core::first_lanes8(static_cast<int>(t - c0)));
      acc[b] = _mm256_blendv_ps(acc[b], _mm256_add_ps(acc[b], d), on);
      for (int e = 0; e < b; ++e) acc[e] = _mm256_add_ps(acc[e], d);
    }
    if (c0 + 8 < T) {
      const __m256 d = _mm256_set1_ps(dA[c0 + 8]);
      for (int e = 0; e <= b; ++e) acc[e] = _mm256_add_ps(acc[e], d);
    }
  }
  for (std::int64_t t = g0 + 8 * NB + 1; t < T; ++t) {
    const __m256 d = _mm256_set1_ps(dA[t]);
    for (__m256& a : acc) a = _mm256_add_ps(a, d);
  }
  for (int b = 0; b < NB; ++b) _mm256_storeu_ps(sums + 8 * b, flush8(acc[b]));
}

// Up to six blocks of eight columns at a time, as many as the row has left.
constexpr std::int64_t kDecayGroup = 6;

// The sums of every group of last_decay_row, group by group from sums[0] on, 8·kDecayGroup
// lanes a group, under denormals-are-zero. Out of line: the mode is set and put back around
// a call, so no step of the chains can be moved out of the scope.
[[gnu::noinline]] void decay_sums(const float* dA, std::int64_t T, float* sums) {
  const core::FloatModeScope daz(core::read_csr() | core::kDenormalsAreZero);
  for (std::int64_t g0 = 0; g0 < T - 1; g0 += 8 * kDecayGroup) {
    float* out = sums + g0;
    switch (std::min<std::int64_t>(kDecayGroup, (T - 1 - g0 + 7) / 8)) {
      case 1: decay_group<1>(dA, T, g0, out); break;
      case 2: decay_group<2>(dA, T, g0, out); break;
      case 3: decay_group<3>(dA, T, g0, out); break;
      case 4: decay_group<4>(dA, T, g0, out); break;
      case 5: decay_group<5>(dA, T, g0, out); break;
      default: decay_group<6>(dA, T, g0, out); break;
    }
  }
}

}  // namespace

void last_decay_row(const float* dA, std::int64_t T, float* seg) {
  // The sums of the row's columns, eight lanes to a block, the last block's spare lanes
  // +0.0; then each block's exponentials under the caller's mode.
  constexpr std::int64_t kRoom = 256;
  alignas(32) std::array<float, kRoom + 8 * kDecayGroup> on_stack;
  std::vector<float> on_heap(T > kRoom ? static_cast<std::size_t>(T + 8 * kDecayGroup) : 0);
  float* sums = T > kRoom ? on_heap.data() : on_stack.data();
  decay_sums(dA, T, sums);
  for (std::int64_t j = 0; j < T - 1; j += 8) {
    alignas(32) float e[8];
    _mm256_store_ps(e, flush8(deruzo::checks::numerics::portable_expf8(_mm256_loadu_ps(sums + j))));
    std::memcpy(seg + j, e, static_cast<std::size_t>(std::min<std::int64_t>(8, T - 1 - j)) * sizeof(float));
  }
  seg[T - 1] = 1.0f;
}

namespace {

// mamba_rms_row_sumsq_list's value for a row of n values: chain j takes the values at
// positions j, j + 32, .. in order, then the chains fold pairwise.
float row_sumsq(const float* row, std::int64_t n) {
  alignas(32) float p[32];
  __m256 acc[4];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  std::int64_t g = 0;
  for (; g + 32 <= n; g += 32)
    for (int q = 0; q < 4; ++q) {
      const __m256 v = flush8(_mm256_loadu_ps(row + g + 8 * q));
      acc[q] = flush8(_mm256_fmadd_ps(v, v, acc[q]));
    }
  for (int q = 0; q < 4; ++q) _mm256_store_ps(p + 8 * q, acc[q]);
  for (; g < n; ++g) {
    const float v = flush(row[g]);
    p[g % 32] = flush(std::fma(v, v, p[g % 32]));
  }
  for (int width = 16; width >= 1; width /= 2)
    for (int i = 0; i < width; ++i) p[i] = flush(p[2 * i] + p[2 * i + 1]);
  return p[0];
}

}  // namespace

void rms_norm_rows(std::span<const float> x, std::int64_t M, std::int64_t d, std::span<const float> weight,
                   std::int64_t cost, std::span<float> sumsq, std::span<float> out) {
  if (M < 0 || d < 1 || static_cast<std::int64_t>(x.size()) < M * d || static_cast<std::int64_t>(out.size()) < M * d ||
      static_cast<std::int64_t>(weight.size()) < d || static_cast<std::int64_t>(sumsq.size()) < M)
    DERUZO_ABORT("rms_norm_rows: lists shorter than the rows");
  mamba::checks::run_stage(M, mamba::checks::stage_tasks(M, cost), [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      const float* row = x.data() + m * d;
      float* o = out.data() + m * d;
      const float ss = row_sumsq(row, d);
      sumsq[m] = ss;
      const float inv = mamba::checks::inv_rms(ss, d, mamba::checks::kRmsEps);
      const __m256 vi = _mm256_set1_ps(inv);
      std::int64_t j = 0;
      for (; j + 8 <= d; j += 8) {
        const __m256 t = flush8(_mm256_mul_ps(vi, flush8(_mm256_loadu_ps(row + j))));
        _mm256_storeu_ps(o + j, flush8(_mm256_mul_ps(t, flush8(_mm256_loadu_ps(weight.data() + j)))));
      }
      for (; j < d; ++j) o[j] = flush(flush(inv * flush(row[j])) * flush(weight[j]));
    }
  });
}

void step_sizes(const float* w, std::int64_t stride, float bias, float dt_lo, float dt_hi, float* out,
                std::int64_t n) {
  std::int64_t i = 0;
  if (!std::isnan(dt_lo) && !std::isnan(dt_hi)) {
    const __m256 vb = _mm256_set1_ps(flush(bias)), lo = _mm256_set1_ps(dt_lo), hi = _mm256_set1_ps(dt_hi);
    const __m256i klo = order_key8(lo), khi = order_key8(hi);
    for (; i + 8 <= n; i += 8) {
      alignas(32) float raw[8];
      for (int j = 0; j < 8; ++j) raw[j] = w[(i + j) * stride];
      const __m256 v = flush8(_mm256_add_ps(flush8(_mm256_load_ps(raw)), vb));
      __m256 sp = flush8(deruzo::checks::numerics::softplus8(v));
      const __m256 nan = _mm256_cmp_ps(sp, sp, _CMP_UNORD_Q);
      sp = _mm256_blendv_ps(sp, lo, _mm256_castsi256_ps(_mm256_cmpgt_epi32(klo, order_key8(sp))));
      sp = _mm256_blendv_ps(sp, hi, _mm256_castsi256_ps(_mm256_cmpgt_epi32(order_key8(sp), khi)));
      sp = _mm256_blendv_ps(flush8(sp), _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000)), nan);
      _mm256_storeu_ps(out + i, sp);
    }
  }
  for (; i < n; ++i) out[i] = mamba::checks::mamba2_step_size(w[i * stride], bias, dt_lo, dt_hi);
}

void advance_state(const float* h, const float* z, float g, float* out, std::int64_t n) {
  const __m256 vg = _mm256_set1_ps(g);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 r = flush8(_mm256_loadu_ps(h + i)), s = flush8(_mm256_loadu_ps(z + i));
    _mm256_storeu_ps(out + i, flush8(_mm256_fmadd_ps(r, vg, s)));
  }
  for (; i < n; ++i) out[i] = flush(std::fma(flush(h[i]), g, flush(z[i])));
}

void scale_row(const float* v, float s, float* out, std::int64_t n) {
  const __m256 vs = _mm256_set1_ps(s);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, flush8(_mm256_mul_ps(vs, flush8(_mm256_loadu_ps(v + i)))));
  for (; i < n; ++i) out[i] = flush(s * flush(v[i]));
}

bool scale_row_scanned(const float* v, float s, float* out, std::int64_t n) {
  const __m256 vs = _mm256_set1_ps(s);
  __m256i hits = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(v + i);
    hits = _mm256_or_si256(hits, nonfinite8(x));
    _mm256_storeu_ps(out + i, flush8(_mm256_mul_ps(vs, flush8(x))));
  }
  bool hit = !_mm256_testz_si256(hits, hits);
  for (; i < n; ++i) {
    const float x = v[i];
    hit |= nonfinite(x);
    out[i] = flush(s * flush(x));
  }
  return hit;
}

namespace {

// Rows [i0, i0 + 8·NB) of read_state_rows: block b's lane r is the chain of row i0 + 8b + r.
// The blocks' chains run side by side, so each waits less on its own adds. Runs under
// denormals-are-zero, which reads a subnormal partial as the zero of its sign, as flushing
// it after each step would: a step of a chain is one fused multiply-add, and the chain's
// end is flushed once. The other values are flushed already, so the mode changes nothing
// else. Out of line: the mode is set and put back around a call, so no step can be moved
// out of the scope.
template <int NB, bool kAdvance>
[[gnu::noinline]] void state_row_blocks(const float* h, const float* a, const float* z, __m256 vg, float* out,
                                        float* yo, std::int64_t m, std::int64_t k, std::int64_t i0, __m256i& seen) {
  __m256i hits = _mm256_setzero_si256();
  __m256 acc[NB];
  for (__m256& c : acc) c = _mm256_setzero_ps();
  // h comes from caller memory, mostly not in cache: the next rows are asked for while these
  // are worked, a line of each per step.
  const std::int64_t next = std::min<std::int64_t>(m - (i0 + 8 * NB), 8 * NB);
  for (std::int64_t j0 = 0; j0 < k; j0 += 8) {
    if (j0 % 16 == 0)
      for (std::int64_t i = 0; i < next; ++i)
        _mm_prefetch(reinterpret_cast<const char*>(h + (i0 + 8 * NB + i) * k + j0), _MM_HINT_T0);
    __m256 r[NB][8];
    for (int b = 0; b < NB; ++b) {
      for (int i = 0; i < 8; ++i) {
        const std::int64_t at = (i0 + 8 * b + i) * k + j0;
        const __m256 v = _mm256_loadu_ps(h + at);
        hits = _mm256_or_si256(hits, nonfinite8(v));
        r[b][i] = flush8(v);
        if constexpr (kAdvance)
          _mm256_storeu_ps(out + at, flush8(_mm256_fmadd_ps(r[b][i], vg, flush8(_mm256_loadu_ps(z + at)))));
      }
      core::transpose8x8(r[b]);
    }
    // flush(a[j0 + j]) in every lane.
    const __m256 av = flush8(_mm256_loadu_ps(a + j0));
    for (int j = 0; j < 8; ++j) {
      const __m256 aj = _mm256_permutevar8x32_ps(av, _mm256_set1_epi32(j));
      for (int b = 0; b < NB; ++b) acc[b] = _mm256_fmadd_ps(aj, r[b][j], acc[b]);
    }
  }
  for (int b = 0; b < NB; ++b) _mm256_storeu_ps(yo + i0 + 8 * b, flush8(acc[b]));
  seen = _mm256_or_si256(seen, hits);
}

}  // namespace

bool read_state_rows(const float* h, const float* a, const float* z, float g, float* out, float* yo, std::int64_t m,
                     std::int64_t k) {
  if (m % 8 != 0 || k % 8 != 0) DERUZO_ABORT("read_state_rows: m and k must be multiples of 8");
  const __m256 vg = _mm256_set1_ps(g);
  __m256i hits = _mm256_setzero_si256();
  const core::FloatModeScope daz(core::read_csr() | core::kDenormalsAreZero);
  std::int64_t i0 = 0;
  for (; i0 + 16 <= m; i0 += 16) state_row_blocks<2, true>(h, a, z, vg, out, yo, m, k, i0, hits);
  if (i0 < m) state_row_blocks<1, true>(h, a, z, vg, out, yo, m, k, i0, hits);
  return !_mm256_testz_si256(hits, hits);
}

bool state_rows_times_row(const float* h, const float* a, float* yo, std::int64_t m, std::int64_t k) {
  if (m % 8 != 0 || k % 8 != 0) DERUZO_ABORT("state_rows_times_row: m and k must be multiples of 8");
  __m256i hits = _mm256_setzero_si256();
  const core::FloatModeScope daz(core::read_csr() | core::kDenormalsAreZero);
  std::int64_t i0 = 0;
  const __m256 none = _mm256_setzero_ps();
  for (; i0 + 16 <= m; i0 += 16) state_row_blocks<2, false>(h, a, nullptr, none, nullptr, yo, m, k, i0, hits);
  if (i0 < m) state_row_blocks<1, false>(h, a, nullptr, none, nullptr, yo, m, k, i0, hits);
  return !_mm256_testz_si256(hits, hits);
}

namespace {

// dst[0, n) = src[0, n), eight values at a time: the per-head slices are a few KiB each, and
// a loop of plain stores leaves their lines in the cache that will write them next step.
void copy_slice(float* dst, const float* src, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + i));
  for (; i < n; ++i) dst[i] = src[i];
}

// Aborts unless every range of by_item holds whole slices of at least one item.
void check_outs(const StepOuts& outs) {
  if (outs.items < 1) DERUZO_ABORT("copy_outs_share: at least one item");
  for (const CopyRange& r : outs.by_item)
    if (r.n % outs.items != 0) DERUZO_ABORT("copy_outs_share: ranges must hold whole slices");
}

}  // namespace

void copy_outs_share(const StepOuts& outs, std::int64_t t, std::int64_t tasks) {
  // The ranges of `rest` in pieces of 128 KiB, dealt out to the tasks in turn.
  constexpr std::int64_t kPiece = std::int64_t{1} << 15;
  const auto [i0, i1] = core::task_range(t, outs.items, tasks);
  for (const CopyRange& r : outs.by_item) {
    const std::int64_t slice = r.n / outs.items;
    copy_slice(r.dst + i0 * slice, r.src + i0 * slice, (i1 - i0) * slice);
  }
  std::int64_t piece = 0;
  for (const CopyRange& r : outs.rest)
    for (std::int64_t b = 0; b < r.n; b += kPiece, ++piece)
      if (piece % tasks == t)
        std::memcpy(r.dst + b, r.src + b, static_cast<std::size_t>(std::min(kPiece, r.n - b)) * sizeof(float));
}

void rotate_row(const float* bcc, const float* bcb, const float* c_bias, const float* b_bias, const float* ang,
                float* oq, float* ok) {
  constexpr std::int64_t kAngles = 32, kPairs = 64;
  float phi[kAngles], sn[kAngles], cs[kAngles];
  for (std::int64_t d = 0; d < kAngles; ++d) phi[d] = flush(ang[d]);
  for (std::int64_t d = 0; d < kAngles; d += 8) mamba3_fwd_host::_m3_sincos8(phi + d, sn + d, cs + d);
  for (std::int64_t d = 0; d < kAngles; ++d)
    if (std::bit_cast<std::uint32_t>(phi[d]) == 0x80000000u) sn[d] = -sn[d];
  for (std::int64_t d = 0; d < kPairs; ++d) {
    const float qa = flush(flush(bcc[2 * d]) + flush(c_bias[2 * d]));
    const float qb = flush(flush(bcc[2 * d + 1]) + flush(c_bias[2 * d + 1]));
    const float ka = flush(flush(bcb[2 * d]) + flush(b_bias[2 * d]));
    const float kb = flush(flush(bcb[2 * d + 1]) + flush(b_bias[2 * d + 1]));
    if (d < kAngles) {
      const float s = sn[d], c = cs[d];
      oq[2 * d] = flush(flush(qa * c) - flush(qb * s));
      oq[2 * d + 1] = flush(flush(qb * c) + flush(qa * s));
      ok[2 * d] = flush(flush(ka * c) - flush(kb * s));
      ok[2 * d + 1] = flush(flush(kb * c) + flush(ka * s));
    } else {
      oq[2 * d] = qa;
      oq[2 * d + 1] = qb;
      ok[2 * d] = ka;
      ok[2 * d + 1] = kb;
    }
  }
}

std::int64_t row_panel_room(std::int64_t n, std::int64_t k) { return ((n + 31) / 32) * 32 * k + k; }

void row_times_rows(const float* a, const float* B, std::int64_t n, std::int64_t k, float* out, float* scratch) {
  const std::int64_t np = (n + 31) / 32;
  float* ap = scratch + np * 32 * k;
  gemm::host::ghr_pack_b(B, scratch, 1, n, k, k, 0, np);
  gemm::host::ghr_pack_a(a, ap, 0, 1, k, k, 0, 1);
  gemm::host::ghr_tile(ap, scratch, out, n, k, 0, 1, 0, np, false, -1);
}

void row_times_row_list(const float* a, const float* const* rows, std::int64_t n, std::int64_t k, float* out,
                        float* scratch) {
  const std::int64_t np = (n + 31) / 32;
  float* ap = scratch + np * 32 * k;
  gemm::host::ghr_pack_b_rows(rows, scratch, n, k, k, 0, np);
  gemm::host::ghr_pack_a(a, ap, 0, 1, k, k, 0, 1);
  gemm::host::ghr_tile(ap, scratch, out, n, k, 0, 1, 0, np, false, -1);
}

namespace {

// The leaves of a product over k positions that stops at real_k; `message` is the internal
// error of a shape the products do not take (more than two leaves, real_k outside [0, k],
// or `shaped` false).
detail::Leaves product_leaves(std::int64_t k, std::int64_t real_k, bool shaped, const char* message) {
  const std::int64_t leaf = gemm::host::standard_leaf_length(k), count = gemm::host::leaf_count(k, leaf);
  if (count > 2 || !shaped || real_k < 0 || real_k > k) DERUZO_ABORT(message);
  return {leaf, count, k, real_k};
}

}  // namespace

void state_product(const float* A, const float* B, float* C, std::int64_t m, std::int64_t n, std::int64_t k,
                   std::int64_t real_k) {
  const detail::Leaves lv =
      product_leaves(k, real_k, m % 8 == 0 && n % 32 == 0,
                     "state_product: at most two leaves, m a multiple of 8, n of 32, real_k in [0, k]");
  // The status flags the chains raise are dropped with the scope, as the engine's tile drops them.
  const core::FloatModeScope daz(core::read_csr() | core::kDenormalsAreZero);
  if (core::wide_kernels()) {
    detail::wide_state_product(A, B, C, m, n, lv);
  } else {
    detail::state_product_tiles<core::Lanes8, 4, 2>(A, B, C, m, n, lv);
  }
}

void scaled_state_product(const float* A, const float* const* rows, const float* s, float* C, std::int64_t m,
                          std::int64_t n, std::int64_t k, std::int64_t real_k, float* block) {
  const detail::Leaves lv =
      product_leaves(k, real_k, m % 8 == 0 && n % 32 == 0,
                     "scaled_state_product: at most two leaves, m a multiple of 8, n of 32, real_k in [0, k]");
  const core::FloatModeScope daz(core::read_csr() | core::kDenormalsAreZero);
  if (core::wide_kernels()) {
    detail::wide_scaled_state_product(A, rows, s, C, m, n, lv, block);
  } else {
    detail::scaled_state_product_tiles<core::Lanes8, 4, 2>(A, rows, s, C, m, n, lv, block);
  }
}

void row_state_product(const float* a, const float* B, float* c, std::int64_t n, std::int64_t k, std::int64_t real_k) {
  const detail::Leaves lv = product_leaves(
      k, real_k, n % 64 == 0, "row_state_product: at most two leaves, n a multiple of 64, real_k in [0, k]");
  const core::FloatModeScope daz(core::read_csr() | core::kDenormalsAreZero);
  // The row stored k × 1 is the row itself.
  if (core::wide_kernels()) {
    detail::wide_row_state_product(a, B, c, n, lv);
  } else {
    detail::state_product_tiles<core::Lanes8, 1, 4>(a, B, c, 1, n, lv);
  }
}

namespace {
gemm::host::ScannedProduct out_proj_product(const float* A, const float* W, float* outp, const float* x, float* y,
                                            std::int64_t m, std::int64_t n, std::int64_t k, AFormer former) {
  return {.A = A, .W = W, .C = outp, .m = m, .n = n, .k = k, .plus = x, .sum = y, .a_flushed = true,
          .form_a = former.form, .form_arg = former.arg};
}
}  // namespace

std::int64_t scan_tasks(std::int64_t pairs, std::int64_t m, std::int64_t n, std::int64_t k) {
  const gemm::host::ScannedProduct pr[1] = {out_proj_product(nullptr, nullptr, nullptr, nullptr, nullptr, m, n, k, {})};
  // As many tasks as the scan would take alone, or the product's, whichever is more.
  return std::clamp<std::int64_t>(std::max(gemm::host::scanned_weights_tasks(pr, {}), core::host_task_count(pairs)), 1,
                                  std::max<std::int64_t>(pairs, 1));
}

bool scan_out_proj_outputs(std::int64_t pairs, const ScanPair& pair, const float* A,
                           const float* W, float* outp, const float* x, float* y, std::int64_t m, std::int64_t n,
                           std::int64_t k, AFormer former, const StepOuts& outs) {
  const std::int64_t tasks = scan_tasks(pairs, m, n, k);
  core::ShortList<65> owner_list(tasks + 1);
  const std::span<std::int64_t> owners = owner_list.v;
  for (std::int64_t t = 0; t < tasks; ++t) owners[static_cast<std::size_t>(t)] = core::task_range(t, pairs, tasks).first;
  owners.back() = pairs;
  std::atomic<bool> refused{false};
  // Pairs whose gate columns are in place (release: their writes and verdicts with them).
  std::atomic<std::int64_t> formed{0};
  const std::function<void()> mark = [&] { formed.fetch_add(1, std::memory_order_release); };
  const core::PhaseFn run = [&](std::int64_t, std::int64_t pr) {
    if (pair(pr, mark)) refused.store(true, std::memory_order_relaxed);
  };
  core::StageParts scan(owners, run);
  const std::function<void(std::int64_t, std::int64_t)> head = [&](std::int64_t t, std::int64_t) {
    scan.take(t);
    // Every pair is taken, each by a task running it: all reach formed().
    for (core::SpinWait wait; formed.load(std::memory_order_acquire) < pairs;) wait.pause();
  };
  return out_proj_residual(A, W, outp, x, y, m, n, k, former,
                           {.outs = &outs, .head = &head, .refused = &refused, .stage = &scan, .min_tasks = tasks});
}

bool out_proj_residual(const float* A, const float* W, float* outp, const float* x, float* y, std::int64_t m,
                       std::int64_t n, std::int64_t k, AFormer former, const OutProjAround& around) {
  const gemm::host::ScannedProduct pr[1] = {out_proj_product(A, W, outp, x, y, m, n, k, former)};
  std::int64_t first[1];
  const auto stage_refused = [&] {
    return around.refused != nullptr && around.refused->load(std::memory_order_relaxed);
  };
  if (around.outs == nullptr) {
    gemm::host::scanned_weights_run(pr, {}, first, {around.head, nullptr, around.min_tasks});
    return first[0] < 0 && !stage_refused();
  }
  check_outs(*around.outs);
  // Every piece is done when a tail runs: W has been read whole, and its verdict is in (the
  // head's stage, done before any piece, has given its own).
  const std::function<void(std::int64_t, std::int64_t)> tail = [&](std::int64_t t, std::int64_t tasks) {
    if (around.stage != nullptr) around.stage->wait_done();
    if (first[0] < 0 && !stage_refused()) copy_outs_share(*around.outs, t, tasks);
  };
  gemm::host::scanned_weights_run(pr, {}, first, {around.head, &tail, around.min_tasks});
  return first[0] < 0 && !stage_refused();
}

}  // namespace deruzo::mamba::host::decode_lanes
