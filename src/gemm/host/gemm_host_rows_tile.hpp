#pragma once
// Internal to gemm_host_rows: the small-m path's packing of B and its 16-lane leaf
// (gemm_host_rows_wide.cpp, run only where core::wide_kernels() holds). Not a public
// interface.
#include <cstdint>

namespace deruzo::gemm::host::ghr_detail {

using i64 = std::int64_t;

inline constexpr i64 kPanel = 32;  // columns of a packed B panel (public layout)

inline i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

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
