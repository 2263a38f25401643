#pragma once
// Internal to the reflector products: their body written once over a column-lane type C
// (gemm_reflector.cpp: eight columns per vector, gemm_reflector_wide.cpp: sixteen). C is a
// core lane type (zero, set1, flush, fma) built from the column count, with
//   c.load(p, g), c.store(p, g, v)   columns [W·g, W·g + W) of a row, tail lanes kept out;
//   C::first(v)                      lane 0;
//   C::load_all(p), C::store_all(p, v)  C::W contiguous values, unmasked.
// Every element takes the same steps at every width, so both give the same bits. Include it
// after every other header (in a wide unit its functions take that unit's target).
#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/flush.hpp"
#include "gemm/host/gemm_reflector.hpp"

namespace deruzo::gemm::host::reflector_detail {

// out[0 .. n) = flush(in[0 .. n)), C::W values at a time.
template <class C>
inline void flushed_run(const float* in, std::int64_t n, float* out) {
  std::int64_t i = 0;
  for (; i + C::W <= n; i += C::W) C::store_all(out + i, C::flush(C::load_all(in + i)));
  for (; i < n; ++i) out[i] = flush(in[i]);
}

// Rows [r0, r0 + len) of L slices side by side (slice l starting `stride` rows after slice
// l-1): the chains of different slices are independent, so interleaving them hides the
// latency of each chain's fused step. Exact: every chain step flushed; otherwise only the
// value stored (the caller watches the denormal flag). Slice l's chains go to t[l·ldt]. The
// job's fields are read into locals once: the vector stores may alias anything, so the
// compiler would reload them on every row.
// Rows whose w and v values are flushed ahead at a time (Ahead: runs at least this long).
inline constexpr std::int64_t kRunAhead = 64;

template <class C, int G, int L, bool Update, bool Chains, bool Tap, bool Exact, bool Flushed, bool Ahead>
inline void slices(const ReflectorRows& j, const C& lanes, const typename C::T (&negu)[G], std::int64_t r0,
                   std::int64_t len, std::int64_t stride, float* t) {
  using T = typename C::T;
  const std::int64_t ldx = j.ldx, ldt = j.ldt;
  float* x = j.x + r0 * ldx;
  const float* w = j.w + (Update ? r0 : 0);
  const float* v = j.v + (Chains ? r0 : 0);
  float* tap = j.tap + (Tap ? r0 : 0);
  const std::int64_t skip = stride * ldx;
  T acc[L][G];
  for (int l = 0; l < L; ++l)
    for (int g = 0; g < G; ++g) acc[l][g] = C::zero();
  // Ahead: the rows' w and v values flushed a vector at a time, a run of rows ahead, rather
  // than one broadcast at a time in every row (a short job flushes each as it comes).
  alignas(64) float wf[L][kRunAhead], vf[L][kRunAhead];
  const std::int64_t step = Ahead ? kRunAhead : len;
  for (std::int64_t o0 = 0; o0 < len; o0 += step) {
    const std::int64_t run = std::min(step, len - o0);
    if constexpr (Ahead)
      for (int l = 0; l < L; ++l) {
        if constexpr (Update) flushed_run<C>(w + l * stride + o0, run, wf[l]);
        if constexpr (Chains) flushed_run<C>(v + l * stride + o0, run, vf[l]);
      }
    for (std::int64_t o = 0; o < run; ++o, x += ldx) {
#pragma GCC unroll 4
      for (int l = 0; l < L; ++l) {
        float* row = x + l * skip;
        T wv = C::zero(), vv = C::zero();
        if constexpr (Update) wv = Ahead ? C::set1(wf[l][o]) : C::flush(C::set1(w[l * stride + o0 + o]));
        if constexpr (Chains) vv = Ahead ? C::set1(vf[l][o]) : C::flush(C::set1(v[l * stride + o0 + o]));
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          T y = Flushed ? lanes.load(row, g) : C::flush(lanes.load(row, g));
          if constexpr (Update) {
            y = C::flush(C::fma(negu[g], wv, y));
            lanes.store(row, g, y);
          }
          if constexpr (Chains) {
            acc[l][g] = C::fma(y, vv, acc[l][g]);
            if constexpr (Exact) acc[l][g] = C::flush(acc[l][g]);
          }
          if constexpr (Tap)
            if (g == 0) tap[l * stride + o0 + o] = C::first(y);
        }
      }
    }
  }
  if constexpr (Chains)
    for (int l = 0; l < L; ++l)
      for (int g = 0; g < G; ++g) lanes.store(t + l * ldt, g, C::flush(acc[l][g]));
}

template <class C, int G, bool Update, bool Chains, bool Tap, bool Exact, bool Flushed = false>
void rows(const ReflectorRows& j) {
  const C lanes(j.cols);
  typename C::T negu[G];
  for (int g = 0; g < G; ++g) negu[g] = Update ? lanes.load(j.negu, g) : C::zero();
  // Slices of len rows from r0, L side by side `stride` rows apart.
  auto run = [&]<int L, bool Ch, bool Ex>(std::int64_t r0, std::int64_t len, std::int64_t stride, float* t) {
    if (len >= kRunAhead) slices<C, G, L, Update, Ch, Tap, Ex, Flushed, true>(j, lanes, negu, r0, len, stride, t);
    else slices<C, G, L, Update, Ch, Tap, Ex, Flushed, false>(j, lanes, negu, r0, len, stride, t);
  };
  if constexpr (!Chains) {
    run.template operator()<1, false, true>(0, j.rows, 0, nullptr);
  } else {
    // Full slices four (or two) at a time while the chains are few, then one by one. (Rows a
    // page or more apart wait on address translation rather than on the chains: there fewer
    // slices side by side, the short last one among them, measured slower, and prefetching
    // rows ahead won alone but lost once other workers walked the rows beside.)
    constexpr int L = G <= 1 ? 4 : G <= 2 ? 2 : 1;
    const std::int64_t slice = std::max<std::int64_t>(j.slice, 1), full = j.rows / slice;
    std::int64_t s = 0;
    if constexpr (L > 1)
      for (; s + L <= full; s += L) run.template operator()<L, true, Exact>(s * slice, slice, slice, j.t + s * j.ldt);
    for (; s * slice < j.rows; ++s)
      run.template operator()<1, true, Exact>(s * slice, std::min(slice, j.rows - s * slice), 0, j.t + s * j.ldt);
  }
}

template <class C, int G, bool Exact>
void rows_flags(const ReflectorRows& j) {
  const bool u = j.negu != nullptr, c = j.v != nullptr, t = j.tap != nullptr;
  if (u && c && !t && j.x_flushed) return rows<C, G, true, true, false, Exact, true>(j);
  if (u && c) return t ? rows<C, G, true, true, true, Exact>(j) : rows<C, G, true, true, false, Exact>(j);
  if (u) return t ? rows<C, G, true, false, true, true>(j) : rows<C, G, true, false, false, true>(j);
  if (c) return t ? rows<C, G, false, true, true, Exact>(j) : rows<C, G, false, true, false, Exact>(j);
  if (t) rows<C, G, false, false, true, true>(j);
}

// The job in groups of C::W columns (cols in [1, kReflectorCols]).
template <class C>
void reflector_rows_lanes(const ReflectorRows& j, bool exact) {
  constexpr int kGroups = static_cast<int>(kReflectorCols / C::W);
  const int groups = static_cast<int>((j.cols + C::W - 1) / C::W);
  [&]<int... G>(std::integer_sequence<int, G...>) {
    ((groups == G + 1 ? (exact ? rows_flags<C, G + 1, true>(j) : rows_flags<C, G + 1, false>(j)) : void()), ...);
  }(std::make_integer_sequence<int, kGroups>{});
}

}  // namespace deruzo::gemm::host::reflector_detail
