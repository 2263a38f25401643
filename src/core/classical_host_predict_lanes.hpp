#pragma once
// Internal: the few-output rows of C = A*B^T with rows in the lanes, over a lane type
// (core/vec_lanes.hpp, core/vec_lanes_wide.hpp). Included by classical_host_predict.cpp for
// 8 lanes and by classical_host_predict_wide.cpp for 16; not a public header.
#include <immintrin.h>

#include <cstdint>

#include "common/flush.hpp"

namespace deruzo::core::detail {

// Eight rows (a, stride k) by eight features into s: feature q of row t at s[q * ld + t]. Bits
// are only moved.
inline void transpose8(const float* a, std::int64_t k, float* s, std::int64_t ld) {
  // Named registers, not arrays: an array of vectors is kept on the stack.
  const __m256 r0 = _mm256_loadu_ps(a), r1 = _mm256_loadu_ps(a + k), r2 = _mm256_loadu_ps(a + 2 * k),
               r3 = _mm256_loadu_ps(a + 3 * k), r4 = _mm256_loadu_ps(a + 4 * k), r5 = _mm256_loadu_ps(a + 5 * k),
               r6 = _mm256_loadu_ps(a + 6 * k), r7 = _mm256_loadu_ps(a + 7 * k);
  const __m256 u0 = _mm256_unpacklo_ps(r0, r1), u1 = _mm256_unpackhi_ps(r0, r1), u2 = _mm256_unpacklo_ps(r2, r3),
               u3 = _mm256_unpackhi_ps(r2, r3), u4 = _mm256_unpacklo_ps(r4, r5), u5 = _mm256_unpackhi_ps(r4, r5),
               u6 = _mm256_unpacklo_ps(r6, r7), u7 = _mm256_unpackhi_ps(r6, r7);
  // v_q holds feature q of rows 0-3 in its low half and feature q + 4 in its high half.
  const __m256 v0 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0)), v1 = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2)),
               v2 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0)), v3 = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2)),
               w0 = _mm256_shuffle_ps(u4, u6, _MM_SHUFFLE(1, 0, 1, 0)), w1 = _mm256_shuffle_ps(u4, u6, _MM_SHUFFLE(3, 2, 3, 2)),
               w2 = _mm256_shuffle_ps(u5, u7, _MM_SHUFFLE(1, 0, 1, 0)), w3 = _mm256_shuffle_ps(u5, u7, _MM_SHUFFLE(3, 2, 3, 2));
  _mm256_storeu_ps(s, _mm256_permute2f128_ps(v0, w0, 0x20));
  _mm256_storeu_ps(s + ld, _mm256_permute2f128_ps(v1, w1, 0x20));
  _mm256_storeu_ps(s + 2 * ld, _mm256_permute2f128_ps(v2, w2, 0x20));
  _mm256_storeu_ps(s + 3 * ld, _mm256_permute2f128_ps(v3, w3, 0x20));
  _mm256_storeu_ps(s + 4 * ld, _mm256_permute2f128_ps(v0, w0, 0x31));
  _mm256_storeu_ps(s + 5 * ld, _mm256_permute2f128_ps(v1, w1, 0x31));
  _mm256_storeu_ps(s + 6 * ld, _mm256_permute2f128_ps(v2, w2, 0x31));
  _mm256_storeu_ps(s + 7 * ld, _mm256_permute2f128_ps(v3, w3, 0x31));
}

// Rows [r0, r0 + G * L::W) of A (rows of k > 0) against the n rows of B: C[i*n + j] =
// flush(flush(acc) + 0), acc the chain flush(fma(flush(A), flush(B), acc)) over the features in
// order from +0. The rows are first copied feature by feature into S (G * W * k floats), so
// each lane runs its own row's chain in order: the bits are those of one scalar chain per cell.
// C lies apart from A and B.
template <class L, int G>
void lane_rows_block(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k,
                     std::int64_t r0, float* S) {
  constexpr int W = L::W;
  for (int g = 0; g < G; ++g)
    for (int t0 = 0; t0 < W; t0 += 8) {
      const float* rows = A + (r0 + g * W + t0) * k;
      float* s = S + g * k * W + t0;
      std::int64_t p = 0;
      for (; p + 8 <= k; p += 8) transpose8(rows + p, k, s + p * W, W);
      for (; p < k; ++p)
        for (int t = 0; t < 8; ++t) s[p * W + t] = rows[t * k + p];
    }
  const typename L::T zero = L::zero();
  for (std::int64_t j = 0; j < n; ++j) {
    typename L::T acc[G];
    for (int g = 0; g < G; ++g) acc[g] = zero;
    const float* bj = B + j * k;
    for (std::int64_t p = 0; p < k; ++p) {
      const typename L::T bv = L::set1(flush(bj[p]));
      for (int g = 0; g < G; ++g)
        acc[g] = L::flush(L::fma(L::flush(L::load(S + (g * k + p) * W)), bv, acc[g]));
    }
    for (int g = 0; g < G; ++g) {
      const typename L::T c = L::flush(L::add(L::flush(acc[g]), zero));
      if (n == 1) {
        L::store(C + r0 + g * W, c);
      } else {
        alignas(64) float out[W];
        L::store(out, c);
        for (int t = 0; t < W; ++t) C[(r0 + g * W + t) * n + j] = out[t];
      }
    }
  }
}

// Rows [b, b + W * floor((e - b) / W)) in blocks of G * W rows, then of W; returns the first
// row left (fewer than W), which the caller runs as scalar chains. S holds G * W * k floats.
template <class L, int G>
std::int64_t lane_rows(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k,
                       std::int64_t b, std::int64_t e, float* S) {
  constexpr int W = L::W;
  std::int64_t r = b;
  for (; r + G * W <= e; r += G * W) lane_rows_block<L, G>(A, B, C, n, k, r, S);
  for (; r + W <= e; r += W) lane_rows_block<L, 1>(A, B, C, n, k, r, S);
  return r;
}

}  // namespace deruzo::core::detail
