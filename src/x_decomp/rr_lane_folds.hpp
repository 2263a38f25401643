#pragma once
// The lane steps and halving trees that the eigen-solver's and the SVD's kernels share,
// written once over a lane type (core::Lanes8 or core::Lanes16).
#include <immintrin.h>

#include <cstdint>

#include "core/flush_wide.hpp"

// Internal linkage: the AVX2 and AVX-512 units compile these for different targets, and
// neither may pick up the other's copy.
namespace deruzo::x_decomp::rr_lane_folds {
namespace {

// A value flushed when Steps, else left as it is: without Steps every such value is read
// next by arithmetic run with denormals-are-zero (core/mxcsr.hpp), which reads it as its flush.
template <class L, bool Steps, class T>
[[gnu::always_inline]] inline T step(T v) {
  if constexpr (Steps)
    return L::flush(v);
  else
    return v;
}

// The three sums of the statistics on lanes [l0, l0 + NB·W), NB vectors of each side by side
// in registers (a, b, g); for every k ≡ lane (mod 256), in increasing order, with
// bp = flush(p[k]) and bq = flush(q[k]): γ = fma(bq, bp, γ), α = fma(bp, bp, α),
// β = fma(bq, bq, β), each flushed. Without Own only γ (a and b untouched).
template <class L, int NB, bool Steps, bool Own = true>
[[gnu::always_inline]] inline void lane_regs(const float* p, const float* q, std::int64_t n, int l0, typename L::T* a,
                                             typename L::T* b, typename L::T* g) {
  using T = typename L::T;
  constexpr int W = L::W;
#pragma GCC unroll 16
  for (int i = 0; i < NB; ++i) {
    g[i] = L::zero();
    if constexpr (Own) a[i] = b[i] = L::zero();
  }
  std::int64_t k = l0;
  for (; k + NB * W <= n; k += 256) {
#pragma GCC unroll 16
    for (int i = 0; i < NB; ++i) {
      const T x = step<L, Steps>(L::load(p + k + i * W)), y = step<L, Steps>(L::load(q + k + i * W));
      g[i] = step<L, Steps>(L::fma(y, x, g[i]));
      if constexpr (Own) {
        a[i] = step<L, Steps>(L::fma(x, x, a[i]));
        b[i] = step<L, Steps>(L::fma(y, y, b[i]));
      }
    }
  }
  if (k < n) {  // the last, partial step: lanes past n take none
#pragma GCC unroll 16
    for (int i = 0; i < NB; ++i) {
      const std::int64_t j = k + i * W;
      const auto live = L::head(n - j >= W ? W : n > j ? static_cast<int>(n - j) : 0);
      const T x = step<L, Steps>(L::load_mask(p + j, live)), y = step<L, Steps>(L::load_mask(q + j, live));
      g[i] = L::select(live, step<L, Steps>(L::fma(y, x, g[i])), g[i]);
      if constexpr (Own) {
        a[i] = L::select(live, step<L, Steps>(L::fma(x, x, a[i])), a[i]);
        b[i] = L::select(live, step<L, Steps>(L::fma(y, y, b[i])), b[i]);
      }
    }
  }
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

// The halving tree on 256 lanes in memory: strides 128 .. W a vector at a time, the rest
// inside the first vector.
template <class L>
[[gnu::always_inline]] inline float tree256(float* x) {
#pragma GCC unroll 5
  for (int h = 128; h >= L::W; h /= 2)
#pragma GCC unroll 16
    for (int i = 0; i < h; i += L::W) L::store(x + i, L::flush(L::add(L::load(x + i), L::load(x + i + h))));
  return fold<L>(L::load(x));
}

}  // namespace
}  // namespace deruzo::x_decomp::rr_lane_folds
