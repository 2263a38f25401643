#pragma once
// The kernels of x_decomp/rr_svd_kernels.hpp written once over a lane type: included by the
// AVX2 unit with core::Lanes8 and, under the AVX-512 target, by the wide unit with
// core::Lanes16.
#include <immintrin.h>

#include <cstdint>

#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "x_decomp/rr_lane_folds.hpp"
#include "x_decomp/rr_svd_kernels.hpp"

// Everything here has internal linkage: the two units compile it for different targets, and
// neither may pick up the other's copy.
namespace deruzo::x_decomp::rr_svd_kernels::detail {
namespace {

using rr_lane_folds::fold;
using rr_lane_folds::lane_regs;
using rr_lane_folds::step;
using rr_lane_folds::tree256;

// The lanes in passes of NB·W (as many as the registers hold for the three sums), so the
// accumulators stay in registers and the rows are read in order. With 16 lanes the two
// passes are the two halves that the tree's first level joins, so the whole tree runs in
// registers; with 8 it runs in memory, strides 128 .. 8 a vector at a time. Without Steps
// the tree's levels in registers skip their flushes as the lane steps do (the next level
// reads each sum with denormals-are-zero); the fold inside the last vector flushes what it
// returns.
template <class L, bool Steps>
PairStats pair_stats_t(const float* p, const float* q, std::int64_t n) {
  using T = typename L::T;
  constexpr int W = L::W;
  if constexpr (W == 16) {
    T a[8], b[8], g[8], a1[8], b1[8], g1[8];
    lane_regs<L, 8, Steps>(p, q, n, 0, a, b, g);
    lane_regs<L, 8, Steps>(p, q, n, 128, a1, b1, g1);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      a[i] = step<L, Steps>(L::add(a[i], a1[i]));
      b[i] = step<L, Steps>(L::add(b[i], b1[i]));
      g[i] = step<L, Steps>(L::add(g[i], g1[i]));
    }
#pragma GCC unroll 4
    for (int h = 4; h >= 1; h /= 2)
#pragma GCC unroll 4
      for (int i = 0; i < h; ++i) {
        a[i] = step<L, Steps>(L::add(a[i], a[i + h]));
        b[i] = step<L, Steps>(L::add(b[i], b[i + h]));
        g[i] = step<L, Steps>(L::add(g[i], g[i + h]));
      }
    return {fold<L>(a[0]), fold<L>(b[0]), fold<L>(g[0])};
  } else {
    alignas(64) float lanes[3][256];
    for (int l0 = 0; l0 < 256; l0 += 4 * W) {
      T a[4], b[4], g[4];
      lane_regs<L, 4, Steps>(p, q, n, l0, a, b, g);
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        L::store(lanes[0] + l0 + i * W, a[i]);
        L::store(lanes[1] + l0 + i * W, b[i]);
        L::store(lanes[2] + l0 + i * W, g[i]);
      }
    }
    return {tree256<L>(lanes[0]), tree256<L>(lanes[1]), tree256<L>(lanes[2])};
  }
}

// γ alone, as pair_stats_t forms it (the same lanes, steps and tree), for pairs whose rows'
// own sums are known. With 16 lanes all 256 lanes fit in registers in one pass; with 8 the
// lanes go in passes of 64 and the tree runs in memory.
template <class L, bool Steps>
float pair_gamma_t(const float* p, const float* q, std::int64_t n) {
  using T = typename L::T;
  constexpr int W = L::W, NB = W == 16 ? 16 : 8;
  alignas(64) float lanes[256];
  T g[NB];
  for (int l0 = 0; l0 < 256; l0 += NB * W) {
    lane_regs<L, NB, Steps, false>(p, q, n, l0, nullptr, nullptr, g);
    if constexpr (NB * W < 256) {
#pragma GCC unroll 16
      for (int i = 0; i < NB; ++i) L::store(lanes + l0 + i * W, g[i]);
    }
  }
  if constexpr (NB * W == 256) {
#pragma GCC unroll 4
    for (int h = 8; h >= 1; h /= 2)
#pragma GCC unroll 8
      for (int i = 0; i < h; ++i) g[i] = step<L, Steps>(L::add(g[i], g[i + h]));
    return fold<L>(g[0]);
  } else {
    return tree256<L>(lanes);
  }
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
constexpr Kernels kTable{pair_stats_t<L, true>, pair_stats_t<L, false>, pair_gamma_t<L, true>,
                         pair_gamma_t<L, false>, rotate_pair_t<L, true>, rotate_pair_t<L, false>};

}  // namespace
}  // namespace deruzo::x_decomp::rr_svd_kernels::detail
