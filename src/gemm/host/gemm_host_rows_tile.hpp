#pragma once
// Internal to gemm_host_rows: the small-m path's packing of B and its 16-lane leaf
// (gemm_host_rows_wide.cpp, run only where core::wide_kernels() holds). Not a public
// interface.
#include <immintrin.h>

#include <cstdint>

#include "core/transpose8.hpp"

namespace deruzo::gemm::host::ghr_detail {

using i64 = std::int64_t;

inline constexpr i64 kPanel = 32;  // columns of a packed B panel (public layout)

inline i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

// dst row i (i < 8, rows ld_dst apart) = lane i of r[0..7]: the 8 × 8 block r turned.
inline void store_turned8(const __m256 r[8], float* dst, i64 ld_dst) {
  __m256 t[8] = {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
  core::transpose8x8(t);
  for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + i * ld_dst, t[i]);
}

// Small-m packing of B: positions [lo, lo + len) of the `width` columns from g0 (width a
// multiple of 8), flushed, position pp at bt + pp·width (64-byte aligned); columns at or
// past w read as +0.
void small_m_pack_b(const float* B, i64 op, i64 n, i64 k, i64 lo, i64 len, i64 g0, i64 w, i64 width, float* bt);

// The small-m partials of one leaf (positions [lo, lo + len), cut: the leaf holds positions
// at or past real_k) for columns [b0, b1): the m × 8 partial of the 8-column group starting
// at column g lands at partials + (((g − b0)/8)·nl + leaf)·m·8. bt: scratch of len·32 floats.
// Its 16-lane steps are those of the 8-lane kernel, lane by lane.
void wide_small_m_leaf(const float* Af, i64 lda, const float* B, i64 op, i64 m, i64 n, i64 k,
                       i64 lo, i64 len, bool cut, i64 b0, i64 b1, i64 nl, i64 leaf, float* partials,
                       float* bt);

}  // namespace deruzo::gemm::host::ghr_detail

namespace deruzo::gemm::host::ghr_detail {

// ghr_tile over whole k (no real_k cut), reading the flushed rows Ap and the panels Bp in
// place: rows [r0, r1) × the columns of panels [q0, q1) below n, the standard leaves as
// chains, the pairwise tree as fold. k >= 1. Runs under the caller's MXCSR and restores it.
void panel_tile(const float* Ap, const float* Bp, float* C, i64 n, i64 k, i64 r0, i64 r1, i64 q0, i64 q1,
                bool strict);

// The 16-lane form of one panel's rows [r0, r1) (full 32 columns computed, `cols` stored),
// for hosts where core::wide_kernels() holds; same bits.
void wide_panel_rows(const float* Ap, const float* panel, float* C, i64 n, i64 k, i64 r0, i64 r1, i64 col0,
                     i64 cols, i64 leaf, i64 nl, bool strict, unsigned clean_csr, float* parts);

}  // namespace deruzo::gemm::host::ghr_detail
