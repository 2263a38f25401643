#pragma once
// Internal: the float-float Gram cells over lanes, instantiated with eight lanes
// (gram_solve_host.cpp) and sixteen (gff_gram_wide.cpp). Each lane is one cell (i, j) with
// the scalar fit's steps: per chunk of rows, part += (x_i − m_i)(x_j − m_j) in float-float,
// the chunk partials added in chunk order. Every value entering an operation here is
// either flushed on entry or the flushed result of an earlier one, so flushing only
// results gives the bits of the flushed-operand scalar operations.
#include <algorithm>
#include <cstdint>

#include "common/flush.hpp"
#include "x_linear/ff.hpp"

namespace deruzo::glm::host::detail {

template <class V>
struct FFv {
  typename V::T hi, lo;
};

template <class V>
struct FFLanes {
  using T = typename V::T;
  static T add(T a, T b) { return V::flush(V::add(a, b)); }
  static T sub(T a, T b) { return V::flush(V::sub(a, b)); }
  static FFv<V> two_sum(T a, T b) {
    const T s = add(a, b), v = sub(s, a);
    return {s, add(sub(a, sub(s, v)), sub(b, v))};
  }
  static FFv<V> fast_two_sum(T a, T b) {
    const T s = add(a, b);
    return {s, sub(b, sub(s, a))};
  }
  static FFv<V> ff_add(FFv<V> a, FFv<V> b) {
    FFv<V> s = two_sum(a.hi, b.hi);
    const FFv<V> t = two_sum(a.lo, b.lo);
    s.lo = add(s.lo, t.hi);
    s = fast_two_sum(s.hi, s.lo);
    s.lo = add(s.lo, t.lo);
    return fast_two_sum(s.hi, s.lo);
  }
  static FFv<V> ff_mul(FFv<V> a, FFv<V> b) {
    const T p = V::flush(V::mul(a.hi, b.hi));
    T e = V::flush(V::fma(a.hi, b.hi, V::neg(p)));
    e = V::flush(V::fma(a.hi, b.lo, e));
    e = V::flush(V::fma(a.lo, b.hi, e));
    return fast_two_sum(p, e);
  }
  // x − A for a flushed x.
  static FFv<V> f_sub_ff(T x, FFv<V> a) {
    const FFv<V> s = two_sum(x, V::neg(a.hi));
    return fast_two_sum(s.hi, sub(s.lo, a.lo));
  }
};

// Cells (i0 + a, js + b), a < NI, b < W, of the float-float Gram of the n x d row-major X
// about the means (mhi, mlo: d values each), rows in chunks of L; cell (i0 + a, js + b)
// goes to out[(i0 + a) * d + js + b] for skip <= b < skip + keep.
template <class V, int NI>
void gff_gram_tile(const float* X, const float* mhi, const float* mlo, std::int64_t n, std::int64_t d,
                   std::int64_t L, std::int64_t chunks, std::int64_t i0, std::int64_t js, std::int64_t skip,
                   std::int64_t keep, x_linear::FF* out) {
  using F = FFLanes<V>;
  constexpr int W = V::W;
  const FFv<V> mj{V::flush(V::load(mhi + js)), V::flush(V::load(mlo + js))};
  x_linear::FF mi[NI];
  for (int a = 0; a < NI; ++a) mi[a] = {flush(mhi[i0 + a]), flush(mlo[i0 + a])};
  FFv<V> acc[NI];
  for (int a = 0; a < NI; ++a) acc[a] = {V::zero(), V::zero()};
  for (std::int64_t k = 0; k < chunks; ++k) {
    FFv<V> part[NI];
    for (int a = 0; a < NI; ++a) part[a] = {V::zero(), V::zero()};
    for (std::int64_t r = k * L; r < std::min(k * L + L, n); ++r) {
      const float* xr = X + r * d;
      const FFv<V> dj = F::f_sub_ff(V::flush(V::load(xr + js)), mj);
      for (int a = 0; a < NI; ++a) {
        const x_linear::FF di = x_linear::f_sub_ff(flush(xr[i0 + a]), mi[a]);
        part[a] = F::ff_add(part[a], F::ff_mul(FFv<V>{V::set1(di.hi), V::set1(di.lo)}, dj));
      }
    }
    for (int a = 0; a < NI; ++a) acc[a] = F::ff_add(acc[a], part[a]);
  }
  for (int a = 0; a < NI; ++a) {
    alignas(64) float hi[W], lo[W];
    V::store(hi, acc[a].hi);
    V::store(lo, acc[a].lo);
    for (std::int64_t b = skip; b < skip + keep; ++b) out[(i0 + a) * d + js + b] = {hi[b], lo[b]};
  }
}

// Rows i0 .. i0 + ni − 1 (ni <= 4) against the columns from i0 on, in windows of W that
// start earlier where they would pass the row's end. Needs d >= W.
template <class V>
void gff_gram_rows(const float* X, const float* mhi, const float* mlo, std::int64_t n, std::int64_t d,
                   std::int64_t L, std::int64_t chunks, std::int64_t i0, std::int64_t ni, x_linear::FF* out) {
  constexpr int W = V::W;
  for (std::int64_t j = i0; j < d;) {
    const std::int64_t js = std::min(j, d - W), keep = std::min<std::int64_t>(d - j, W - (j - js));
    switch (ni) {
      case 4: gff_gram_tile<V, 4>(X, mhi, mlo, n, d, L, chunks, i0, js, j - js, keep, out); break;
      case 3: gff_gram_tile<V, 3>(X, mhi, mlo, n, d, L, chunks, i0, js, j - js, keep, out); break;
      case 2: gff_gram_tile<V, 2>(X, mhi, mlo, n, d, L, chunks, i0, js, j - js, keep, out); break;
      default: gff_gram_tile<V, 1>(X, mhi, mlo, n, d, L, chunks, i0, js, j - js, keep, out); break;
    }
    j += keep;
  }
}

}  // namespace deruzo::glm::host::detail
