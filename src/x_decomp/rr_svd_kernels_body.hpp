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
constexpr Kernels kTable{rotate_pair_t<L, true>, rotate_pair_t<L, false>};

}  // namespace
}  // namespace deruzo::x_decomp::rr_svd_kernels::detail
