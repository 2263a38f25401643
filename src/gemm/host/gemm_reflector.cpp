#include "gemm/host/gemm_reflector.hpp"

#include <immintrin.h>

#include <algorithm>

#include "core/flush.hpp"
#include "core/isa.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::gemm::host {

namespace {

using i64 = std::int64_t;

// Groups of eight columns: plain loads and stores for the full ones; the last, partial one
// loads masked and stores its live lanes one by one (a masked store is slower than that on
// the processors we run on).
struct Lanes8 {
  i64 full;
  int live;
  __m256i tail;
  explicit Lanes8(i64 cols)
      : full(cols / 8), live(static_cast<int>(cols % 8)),
        tail(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols % 8)),
                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))) {}
  __m256 load(const float* p, int g) const {
    return g < full ? _mm256_loadu_ps(p + 8 * g) : _mm256_maskload_ps(p + 8 * g, tail);
  }
  void store(float* p, int g, __m256 v) const {
    if (g < full) {
      _mm256_storeu_ps(p + 8 * g, v);
      return;
    }
    alignas(32) float s[8];
    _mm256_store_ps(s, v);
    for (int l = 0; l < live; ++l) p[8 * g + l] = s[l];
  }
};

// Rows [r0, r0 + len) of L slices side by side (slice l starting `stride` rows after slice
// l-1): the chains of different slices are independent, so interleaving them hides the
// latency of each chain's fused step. Exact: every chain step flushed; otherwise only the
// value stored (the caller watches the denormal flag). Slice l's chains go to t[l·ldt]. The job's
// fields are read into locals once: the vector stores may alias anything, so the compiler
// would reload them on every row.
template <int G, int L, bool Update, bool Chains, bool Tap, bool Exact>
inline void slices8(const ReflectorRows& j, const Lanes8& lanes, const __m256 (&negu)[G], i64 r0, i64 len,
                    i64 stride, float* t) {
  const i64 ldx = j.ldx, ldt = j.ldt;
  float* x = j.x + r0 * ldx;
  const float* w = j.w + (Update ? r0 : 0);
  const float* v = j.v + (Chains ? r0 : 0);
  float* tap = j.tap + (Tap ? r0 : 0);
  const i64 skip = stride * ldx;
  __m256 acc[L][G];
  for (int l = 0; l < L; ++l)
    for (int g = 0; g < G; ++g) acc[l][g] = _mm256_setzero_ps();
  for (i64 o = 0; o < len; ++o, x += ldx) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
      float* row = x + l * skip;
      __m256 wv = _mm256_setzero_ps(), vv = _mm256_setzero_ps();
      if constexpr (Update) wv = flush8(_mm256_broadcast_ss(w + l * stride + o));
      if constexpr (Chains) vv = flush8(_mm256_broadcast_ss(v + l * stride + o));
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        __m256 y = flush8(lanes.load(row, g));
        if constexpr (Update) {
          y = flush8(_mm256_fmadd_ps(negu[g], wv, y));
          lanes.store(row, g, y);
        }
        if constexpr (Chains) {
          acc[l][g] = _mm256_fmadd_ps(y, vv, acc[l][g]);
          if constexpr (Exact) acc[l][g] = flush8(acc[l][g]);
        }
        if constexpr (Tap)
          if (g == 0) tap[l * stride + o] = _mm256_cvtss_f32(y);
      }
    }
  }
  if constexpr (Chains)
    for (int l = 0; l < L; ++l)
      for (int g = 0; g < G; ++g) lanes.store(t + l * ldt, g, flush8(acc[l][g]));
}

template <int G, bool Update, bool Chains, bool Tap, bool Exact>
void rows8(const ReflectorRows& j) {
  const Lanes8 lanes(j.cols);
  __m256 negu[G];
  for (int g = 0; g < G; ++g) negu[g] = Update ? lanes.load(j.negu, g) : _mm256_setzero_ps();
  if constexpr (!Chains) {
    slices8<G, 1, Update, false, Tap, true>(j, lanes, negu, 0, j.rows, 0, nullptr);
  } else {
    // Full slices four (or two) at a time while the chains are few, then one by one.
    constexpr int L = G <= 1 ? 4 : G <= 2 ? 2 : 1;
    const i64 slice = std::max<i64>(j.slice, 1), full = j.rows / slice;
    i64 s = 0;
    if constexpr (L > 1)
      for (; s + L <= full; s += L) slices8<G, L, Update, true, Tap, Exact>(j, lanes, negu, s * slice, slice, slice, j.t + s * j.ldt);
    for (; s * slice < j.rows; ++s)
      slices8<G, 1, Update, true, Tap, Exact>(j, lanes, negu, s * slice, std::min(slice, j.rows - s * slice), 0, j.t + s * j.ldt);
  }
}

template <int G, bool Exact>
void rows8_flags(const ReflectorRows& j) {
  const bool u = j.negu != nullptr, c = j.v != nullptr, t = j.tap != nullptr;
  if (u && c) return t ? rows8<G, true, true, true, Exact>(j) : rows8<G, true, true, false, Exact>(j);
  if (u) return t ? rows8<G, true, false, true, true>(j) : rows8<G, true, false, false, true>(j);
  if (c) return t ? rows8<G, false, true, true, Exact>(j) : rows8<G, false, true, false, Exact>(j);
  if (t) rows8<G, false, false, true, true>(j);
}

}  // namespace

void reflector_rows(const ReflectorRows& job) {
  if (job.cols > kReflectorCols) DERUZO_ABORT("reflector_rows: more columns than one call takes");
  if (job.rows <= 0 || job.cols <= 0) return;
  const bool wide = core::wide_kernels();
  auto run = [&](const ReflectorRows& j, bool exact) {
    if (wide) return reflector_detail::reflector_rows_wide(j, exact);
    switch ((j.cols + 7) / 8) {
      case 1: return exact ? rows8_flags<1, true>(j) : rows8_flags<1, false>(j);
      case 2: return exact ? rows8_flags<2, true>(j) : rows8_flags<2, false>(j);
      case 3: return exact ? rows8_flags<3, true>(j) : rows8_flags<3, false>(j);
      default: return exact ? rows8_flags<4, true>(j) : rows8_flags<4, false>(j);
    }
  };
  // The chains' values are flushed only on the way out: their other inputs are flushed, so
  // a subnormal running value is the one way the denormal flag can rise, and only then do
  // the chains run again with every step flushed, from the rows as the update left them.
  // (Under DAZ the hardware reads such a value as the zero of its sign, which is what the
  // flush gives; with the denormal exception unmasked every step is flushed at once.)
  const unsigned saved = engine_detail::read_csr();
  if (job.v == nullptr || (saved & engine_detail::kDenormalMask) == 0) {
    run(job, true);
    engine_detail::write_csr(saved);
    return;
  }
  const unsigned clean = saved & ~engine_detail::kDenormalFlag;
  engine_detail::write_csr(clean);
  run(job, false);
  if (engine_detail::read_csr() & engine_detail::kDenormalFlag) {
    ReflectorRows again = job;
    again.negu = nullptr;
    again.w = nullptr;
    again.tap = nullptr;
    engine_detail::write_csr(clean);
    run(again, true);
  }
  engine_detail::write_csr(saved);
}

}  // namespace deruzo::gemm::host
