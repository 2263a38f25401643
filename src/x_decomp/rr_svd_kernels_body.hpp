#pragma once
// The kernels of x_decomp/rr_svd_kernels.hpp written once over a lane type: included by the
// AVX2 unit with core::Lanes8 and, under the AVX-512 target, by the wide unit with
// core::Lanes16.
#include <immintrin.h>

#include <cstdint>

#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "x_decomp/rr_svd_kernels.hpp"

// Everything here has internal linkage: the two units compile it for different targets, and
// neither may pick up the other's copy.
namespace deruzo::x_decomp::rr_svd_kernels::detail {
namespace {

// Flushed when Steps, else left as it is (read next under denormals-are-zero, which reads it
// as its flush).
template <class L, bool Steps, class T>
[[gnu::always_inline]] inline T step(T v) {
  if constexpr (Steps)
    return L::flush(v);
  else
    return v;
}

// The halving tree inside eight lanes (strides 4, 2, 1, the lower lane on the left);
// returns lane 0.
[[gnu::always_inline]] inline float fold8(__m256 v) {
  v = flush8(_mm256_add_ps(v, _mm256_permute2f128_ps(v, v, 1)));
  v = flush8(_mm256_add_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(3, 2, 3, 2))));
  v = flush8(_mm256_add_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(1, 1, 1, 1))));
  return _mm256_cvtss_f32(v);
}

// The halving tree inside the vector: lane 0.
template <class L>
[[gnu::always_inline]] inline float fold(typename L::T v) {
  if constexpr (L::W == 16)
    return fold8(flush8(_mm256_add_ps(low8(v), high8(v))));
  else
    return fold8(v);
}

// The 256 lanes of a sum are 256 / W vectors; the tree's levels of vector strides 128 / W
// down to G join only vectors whose indices agree mod G. So the lanes go in G groups, group
// g the P = 256 / (W·G) vectors g, g + G, ...: their sums stay in registers while the rows
// are read, and those levels fold them there. The G group results then take the tree's last
// levels. (P vectors of three sums fill most of the registers.)
template <class L>
struct Groups {
  static constexpr int P = L::W == 16 ? 8 : 4;
  static constexpr int G = 256 / (L::W * P);
};

template <class L, bool Steps>
PairStats pair_stats_t(const float* p, const float* q, std::int64_t n) {
  using T = typename L::T;
  constexpr int W = L::W, P = Groups<L>::P, G = Groups<L>::G;
  T ra[G], rb[G], rg[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    T a[P], b[P], c[P];
#pragma GCC unroll 8
    for (int i = 0; i < P; ++i) a[i] = b[i] = c[i] = L::zero();
    std::int64_t k = 0;
    for (; k + 256 <= n; k += 256) {
#pragma GCC unroll 8
      for (int i = 0; i < P; ++i) {
        const std::int64_t j = k + (g + G * i) * W;
        const T x = step<L, Steps>(L::load(p + j)), y = step<L, Steps>(L::load(q + j));
        c[i] = step<L, Steps>(L::fma(y, x, c[i]));
        a[i] = step<L, Steps>(L::fma(x, x, a[i]));
        b[i] = step<L, Steps>(L::fma(y, y, b[i]));
      }
    }
    // The last, partial step: lanes past n take none.
#pragma GCC unroll 8
    for (int i = 0; i < P; ++i) {
      const std::int64_t j = k + (g + G * i) * W;
      if (j + W <= n) {
        const T x = step<L, Steps>(L::load(p + j)), y = step<L, Steps>(L::load(q + j));
        c[i] = step<L, Steps>(L::fma(y, x, c[i]));
        a[i] = step<L, Steps>(L::fma(x, x, a[i]));
        b[i] = step<L, Steps>(L::fma(y, y, b[i]));
      } else if (j < n) {
        const auto live = L::head(static_cast<int>(n - j));
        const T x = step<L, Steps>(L::load_mask(p + j, live)), y = step<L, Steps>(L::load_mask(q + j, live));
        c[i] = L::select(live, step<L, Steps>(L::fma(y, x, c[i])), c[i]);
        a[i] = L::select(live, step<L, Steps>(L::fma(x, x, a[i])), a[i]);
        b[i] = L::select(live, step<L, Steps>(L::fma(y, y, b[i])), b[i]);
      }
    }
#pragma GCC unroll 4
    for (int h = P / 2; h >= 1; h /= 2)
#pragma GCC unroll 4
      for (int i = 0; i < h; ++i) {
        a[i] = L::flush(L::add(a[i], a[i + h]));
        b[i] = L::flush(L::add(b[i], b[i + h]));
        c[i] = L::flush(L::add(c[i], c[i + h]));
      }
    ra[g] = a[0], rb[g] = b[0], rg[g] = c[0];
  }
#pragma GCC unroll 4
  for (int h = G / 2; h >= 1; h /= 2)
#pragma GCC unroll 4
    for (int i = 0; i < h; ++i) {
      ra[i] = L::flush(L::add(ra[i], ra[i + h]));
      rb[i] = L::flush(L::add(rb[i], rb[i + h]));
      rg[i] = L::flush(L::add(rg[i], rg[i + h]));
    }
  return {fold<L>(ra[0]), fold<L>(rb[0]), fold<L>(rg[0])};
}

template <class L, bool Steps>
[[gnu::always_inline]] inline void rotate_at(float* rp, float* rq, std::int64_t k, typename L::T vc,
                                             typename L::T vs) {
  using T = typename L::T;
  const T x = L::load(rp + k), y = L::load(rq + k);
  const T sy = L::neg(step<L, Steps>(L::mul(vs, y))), cy = step<L, Steps>(L::mul(vc, y));
  L::store(rp + k, step<L, Steps>(L::fma(vc, x, sy)));
  L::store(rq + k, step<L, Steps>(L::fma(vs, x, cy)));
}

template <class L, bool Steps>
[[gnu::always_inline]] inline void rotate_tail(float* rp, float* rq, std::int64_t k, typename L::Mask live,
                                               typename L::T vc, typename L::T vs) {
  using T = typename L::T;
  const T x = L::load_mask(rp + k, live), y = L::load_mask(rq + k, live);
  const T sy = L::neg(step<L, Steps>(L::mul(vs, y))), cy = step<L, Steps>(L::mul(vc, y));
  L::store_mask(rp + k, live, step<L, Steps>(L::fma(vc, x, sy)));
  L::store_mask(rq + k, live, step<L, Steps>(L::fma(vs, x, cy)));
}

template <class L, bool Steps>
void rotate_pair_t(float* bp, float* bq, float* wp, float* wq, std::int64_t n, float c, float s) {
  using T = typename L::T;
  constexpr int W = L::W;
  const T vc = L::set1(c), vs = L::set1(s);
  std::int64_t k = 0;
  for (; k + W <= n; k += W) {
    rotate_at<L, Steps>(bp, bq, k, vc, vs);
    rotate_at<L, Steps>(wp, wq, k, vc, vs);
  }
  if (k < n) {
    const auto live = L::head(static_cast<int>(n - k));
    rotate_tail<L, Steps>(bp, bq, k, live, vc, vs);
    rotate_tail<L, Steps>(wp, wq, k, live, vc, vs);
  }
}

// The table of one lane width, filled straight from the bodies above.
template <class L>
constexpr Kernels kTable{pair_stats_t<L, true>, pair_stats_t<L, false>, rotate_pair_t<L, true>,
                         rotate_pair_t<L, false>};

}  // namespace
}  // namespace deruzo::x_decomp::rr_svd_kernels::detail
