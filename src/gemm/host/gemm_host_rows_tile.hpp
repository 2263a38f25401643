#pragma once
// Internal to gemm_host_rows: the small-m path's packing of B and its 16-lane leaf
// (gemm_host_rows_wide.cpp, run only where core::wide_kernels() holds). Not a public
// interface.
#include <immintrin.h>

#include <cstdint>

namespace deruzo::gemm::host::ghr_detail {

using i64 = std::int64_t;

inline constexpr i64 kPanel = 32;  // columns of a packed B panel (public layout)

inline i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

// dst row i (i < 8, rows ld_dst apart) = lane i of r[0..7]: the 8 × 8 block r turned.
inline void store_turned8(const __m256 r[8], float* dst, i64 ld_dst) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(dst + 0 * ld_dst, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(dst + 1 * ld_dst, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(dst + 2 * ld_dst, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(dst + 3 * ld_dst, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(dst + 4 * ld_dst, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(dst + 5 * ld_dst, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(dst + 6 * ld_dst, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(dst + 7 * ld_dst, _mm256_permute2f128_ps(u3, u7, 0x31));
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
