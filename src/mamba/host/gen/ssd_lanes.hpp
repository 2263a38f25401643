#pragma once
// Internal to the Mamba-2 chunked scan, forward (ssd_minimal.cpp) and backward
// (mamba2_ssd_backward.cpp): the shapes of the scan and the lane product both directions
// share. Lanes run across independent outputs, each keeping its own chain.
#include <immintrin.h>

#include <cstdint>

#include "common/flush.hpp"

namespace deruzo::mamba::host::gen::ssd_lanes {

// Chunks of Q positions, heads of P channels, states of N columns per channel.
inline constexpr std::int64_t Q = 256, P = 64, N = 128;

// out[p·N + n] (p < P, n < N) = flush(h0 + h1), where h0 and h1 sum x[s·P + p]·w[s·N + n]
// over the offsets s < s_end of the chunk's two halves, [0, Q/2) and [Q/2, Q), each a chain
// of flushed FMAs in ascending s. 4 channels × 16 states at a time, the states as lanes.
inline void half_sums_outer(float* out, const float* x, const float* w, std::int64_t s_end) {
  constexpr std::int64_t PB = 4, NV = 2;
  for (std::int64_t p0 = 0; p0 < P; p0 += PB)
    for (std::int64_t n0 = 0; n0 < N; n0 += 8 * NV) {
      __m256 half[2][PB][NV];
      for (std::int64_t hi = 0; hi < 2; ++hi) {
        auto& acc = half[hi];
        for (std::int64_t a = 0; a < PB; ++a)
          for (std::int64_t v = 0; v < NV; ++v) acc[a][v] = _mm256_setzero_ps();
        const std::int64_t s1 = (hi + 1) * (Q / 2) < s_end ? (hi + 1) * (Q / 2) : s_end;
        for (std::int64_t s = hi * (Q / 2); s < s1; ++s) {
          __m256 wv[NV];
          for (std::int64_t v = 0; v < NV; ++v) wv[v] = _mm256_loadu_ps(w + s * N + n0 + 8 * v);
          for (std::int64_t a = 0; a < PB; ++a) {
            const __m256 xv = _mm256_set1_ps(x[s * P + p0 + a]);
            for (std::int64_t v = 0; v < NV; ++v) acc[a][v] = flush8(_mm256_fmadd_ps(xv, wv[v], acc[a][v]));
          }
        }
      }
      for (std::int64_t a = 0; a < PB; ++a)
        for (std::int64_t v = 0; v < NV; ++v)
          _mm256_storeu_ps(out + (p0 + a) * N + n0 + 8 * v, flush8(_mm256_add_ps(half[0][a][v], half[1][a][v])));
    }
}

}  // namespace deruzo::mamba::host::gen::ssd_lanes
