#pragma once
// Internal to gemm_host_rows' small-m path: the partials of one leaf written once over a
// lane type V with NV vectors per packed column group (gemm_host_rows.cpp: eight lanes, one
// vector; gemm_host_rows_wide.cpp: sixteen lanes, two). V is a core lane type with
// V::part8(v, h), the 8 lanes [8h, 8h + 8) of v. Every output element keeps the same fused
// chain per leaf and the same flushes at every width, so both give the same bits. Include it
// after every other header (in a wide unit its functions take that unit's target).
#include <immintrin.h>

#include <algorithm>

#include "gemm/host/gemm_host_rows_tile.hpp"

namespace deruzo::gemm::host::ghr_detail {

// m = M rows × NV vectors of one leaf from the packed columns bt (position pp at
// bt + pp·NV·W), per-step flushing; cut: -0.0 becomes +0.0, nothing else changes.
template <class V, int NV, int M>
void small_chunk(const float* Af, i64 lda, i64 lo, i64 len, bool cut, const float* bt,
                 typename V::T (&acc)[4][NV]) {
  using T = typename V::T;
  constexpr int G = NV * V::W;
  T z[M][NV];
  for (int r = 0; r < M; ++r)
    for (int h = 0; h < NV; ++h) z[r][h] = V::zero();
  for (i64 pp = 0; pp < len; ++pp) {
    T b[NV];
    for (int h = 0; h < NV; ++h) b[h] = V::load(bt + pp * G + h * V::W);
#pragma GCC unroll 4
    for (int r = 0; r < M; ++r) {
      const T x = V::set1(Af[r * lda + lo + pp]);
      for (int h = 0; h < NV; ++h) z[r][h] = V::flush(V::fma(x, b[h], z[r][h]));
    }
  }
  for (int r = 0; r < M; ++r)
    for (int h = 0; h < NV; ++h) acc[r][h] = cut ? V::flush(V::add(z[r][h], V::zero())) : z[r][h];
}

// The small-m partials of one leaf (positions [lo, lo + len), cut: the leaf holds positions
// at or past real_k) for columns [b0, b1), in groups of NV·W: the m × 8 partial of the
// 8-column group starting at column g lands at partials + (((g − b0)/8)·nl + leaf)·m·8.
// bt: scratch of len·NV·W floats, 64-byte aligned.
template <class V, int NV>
void small_m_leaf_lanes(const float* Af, i64 lda, const float* B, i64 op, i64 m, i64 n, i64 k, i64 lo, i64 len,
                        bool cut, i64 b0, i64 b1, i64 nl, i64 leaf, float* partials, float* bt) {
  constexpr int G = NV * V::W;
  const i64 cell = m * 8;
  for (i64 g0 = b0; g0 < b1; g0 += G) {
    const i64 w = std::min<i64>(G, b1 - g0);
    typename V::T acc[4][NV];
    if (len <= 0) {
      for (int r = 0; r < 4; ++r)
        for (int h = 0; h < NV; ++h) acc[r][h] = V::zero();
    } else {
      small_m_pack_b(B, op, n, k, lo, len, g0, w, G, bt);
      switch (m) {
        case 4: small_chunk<V, NV, 4>(Af, lda, lo, len, cut, bt, acc); break;
        case 3: small_chunk<V, NV, 3>(Af, lda, lo, len, cut, bt, acc); break;
        case 2: small_chunk<V, NV, 2>(Af, lda, lo, len, cut, bt, acc); break;
        default: small_chunk<V, NV, 1>(Af, lda, lo, len, cut, bt, acc); break;
      }
    }
    // Each 8-column group's partial goes to its own cell.
    for (i64 q = 0; q < G / 8 && g0 + 8 * q < b1; ++q) {
      float* out = partials + (((g0 + 8 * q - b0) / 8) * nl + leaf) * cell;
      for (i64 r = 0; r < m; ++r) _mm256_storeu_ps(out + r * 8, V::part8(acc[r][8 * q / V::W], (8 * q % V::W) / 8));
    }
  }
}

}  // namespace deruzo::gemm::host::ghr_detail
