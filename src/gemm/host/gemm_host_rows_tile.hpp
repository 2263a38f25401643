#pragma once
// Internal to the GEMM units: the register tile's operand layouts, per-call state and the
// 16-lane forms of the tile and small-m kernels (gemm_host_rows_wide.cpp, run only where
// core::wide_kernels() holds). Not a public interface.
#include <cstdint>

namespace deruzo::gemm::host::ghr_detail {

using i64 = std::int64_t;

inline constexpr i64 kPanel = 32;       // columns of a packed B panel (public layout)
inline constexpr i64 kGroup = 16;       // columns of a register tile
inline constexpr int kMr = 6;           // rows of a register tile

// MXCSR bits: denormal-operand flag and its exception mask.
inline constexpr unsigned kDenormalFlag = 0x0002;
inline constexpr unsigned kDenormalMask = 0x0100;

inline i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

inline unsigned read_csr() {
  unsigned v;
  asm volatile("vstmxcsr %0" : "=m"(v));
  return v;
}

inline void write_csr(unsigned v) { asm volatile("vldmxcsr %0" : : "m"(v)); }

// Where a register tile finds its operands. Public: A row-major (row r at r·lda) and B in
// 32-column panels (a tile reads one half). Blocked, used inside gemm_host_rows_into: A in
// blocks of 6 rows stored position-major (element (r, p) of a block at p·6 + r) and B in
// 16-column groups, so that a tile streams two contiguous ranges.
enum class Layout { Public, Blocked };

template <Layout LY>
inline constexpr i64 b_step = LY == Layout::Blocked ? kGroup : kPanel;

// Per-call state of the tile: whether the unflushed pass may be used, and the MXCSR to
// restore. Without subnormal intermediates the per-step flush changes nothing, so the
// unflushed chain is the oracle's. We detect them with the denormal-operand flag instead
// of testing every sum: the packed inputs are free of subnormals, so the flag rises
// whenever a subnormal sum feeds the next step (a step with a NaN operand or an invalid
// product may leave it down, but gives the same result from a subnormal as from a zero),
// and a subnormal last sum is flushed with the partial. When the flag rose, the register
// tile's leaf is recomputed with per-step flushing. Under DAZ the hardware reads a
// subnormal sum as the zero of its sign, which is what flushing gives, so the flag staying
// down there is harmless. With the denormal exception unmasked we never feed a subnormal
// to the hardware and always flush per step.
struct LeafMode {
  bool fast;
  unsigned clean_csr;  // the caller's MXCSR with the denormal flag cleared
};

// Stack of one register tile: slot h (h < levels) holds 6 × 16 floats, the fold of the
// 2^h leaves that the binary counter merged there.
inline constexpr i64 kTileFloats = kMr * 16;

struct TileJob {
  const float* Ap;
  const float* Bp;
  float* C;
  i64 n, k, kr, L, nl;
  // Blocked operands are stored leaf by leaf, so that one leaf's slices of a row block (and
  // of a column block) are contiguous whatever k is, and no power-of-two stride makes
  // them compete for the same cache sets. A: rows fall into groups of group_rows rows
  // (groups start at multiples of it), each of nblk 6-row blocks; within a group, block b
  // of leaf l starts at (l·nblk + b)·L·6. B: group gi of leaf l starts at (l·ng + gi)·L·16.
  i64 group_rows, nblk, ng;
  LeafMode mode;
};

// First element of the register tile whose first row is `row` (a multiple of 6 from the
// start of its group), at inner position lo (the start of a leaf).
template <Layout LY>
inline const float* a_tile(const TileJob& j, i64 row, i64 lo) {
  if constexpr (LY == Layout::Blocked) {
    const i64 g = row / j.group_rows;
    const i64 local = row - g * j.group_rows;
    const i64 l = lo / j.L;
    return j.Ap + (g * j.nblk * j.nl + l * j.nblk + local / kMr) * j.L * kMr;
  } else {
    return j.Ap + row * j.k + lo;
  }
}

// First element of the 16 columns of group gi at inner position lo (the start of a leaf).
template <Layout LY>
inline const float* b_tile(const TileJob& j, i64 gi, i64 lo) {
  if constexpr (LY == Layout::Blocked) {
    return j.Bp + ((lo / j.L) * j.ng + gi) * j.L * kGroup;
  } else {
    return j.Bp + ((gi / 2) * j.k + lo) * kPanel + (gi % 2) * kGroup;
  }
}

// Small-m packing of B: positions [lo, lo + len) of the `width` columns from g0 (width a
// multiple of 8), flushed, position pp at bt + pp·width (64-byte aligned); columns at or
// past w read as +0.
void small_m_pack_b(const float* B, i64 op, i64 n, i64 k, i64 lo, i64 len, i64 g0, i64 w, i64 width, float* bt);

// ---- 16-lane forms; each writes exactly what its 8-lane counterpart writes. ----

// One leaf of rows [rb, re) × 16-column groups [gb, ge): every register tile's partial is
// merged into its stack (slot of group gi and 6-row tile row at
// slots + ((gi − gb)·tiles_per_group + (row − rb)/6)·levels·kTileFloats), or written to C
// when there is a single leaf.
template <Layout LY>
void wide_leaf_pass(const TileJob& j, i64 rb, i64 re, i64 gb, i64 ge, i64 leaf, float* slots,
                    i64 tiles_per_group, i64 levels);

// The small-m partials of one leaf (positions [lo, lo + len), cut: the leaf holds positions
// at or past real_k) for columns [b0, b1): the m × 8 partial of the 8-column group starting
// at column g lands at partials + (((g − b0)/8)·nl + leaf)·m·8. bt: scratch of len·32 floats.
void wide_small_m_leaf(const float* Af, i64 lda, const float* B, i64 op, i64 m, i64 n, i64 k,
                       i64 lo, i64 len, bool cut, i64 b0, i64 b1, i64 nl, i64 leaf, float* partials,
                       float* bt);

}  // namespace deruzo::gemm::host::ghr_detail
