// 16-lane form of the engine's register tile: up to 12 rows (two packed blocks) × 32
// columns (two packed groups). Every lane is one element's chain in position order with
// the 8-lane tile's steps (fused or unfused), so both forms give the same bits.
#include <immintrin.h>

#include "core/flush_wide.hpp"
#include "gemm/host/gemm_engine_tile.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::gemm::host::engine_detail {
namespace {

constexpr int kRows = 12;
constexpr int kGroups = 2;

inline void pin16(__m512& v) { asm volatile("" : "+v"(v)); }

// One chain step of 16 lanes, as step8 in the 8-lane form.
template <bool Flush, bool Unfused>
inline __m512 step16(__m512 x, __m512 b, __m512 z) {
  if constexpr (!Unfused) {
    z = _mm512_fmadd_ps(x, b, z);
  } else if constexpr (Flush) {
    z = _mm512_add_ps(flush16(_mm512_mul_ps(x, b)), z);
  } else {
    z = _mm512_add_ps(_mm512_mul_ps(x, b), z);
  }
  return Flush ? flush16(z) : z;
}

// Rows 0..5 at a0 (6 values per position), rows 6..11 at a1; group q of B at bq[q]. The
// chains start from the park cells, or from +0.0 when `fresh`.
template <bool Flush, bool Unfused, int MR, int NG>
inline void chains16(const float* a0, const float* a1, const float* const (&bq)[kGroups], i64 len,
                     float* const (&cells)[2][2], bool fresh, __m512 (&out)[kRows][kGroups]) {
  __m512 z[MR][NG];
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 2
    for (int g = 0; g < NG; ++g) {
      z[r][g] = fresh ? _mm512_setzero_ps() : _mm512_load_ps(cells[r / kMr][g] + (r % kMr) * kNr);
      if constexpr (!Flush) pin16(z[r][g]);
    }
  }
#pragma GCC unroll 2
  for (i64 p = 0; p < len; ++p) {
    __m512 bv[NG];
#pragma GCC unroll 2
    for (int g = 0; g < NG; ++g) bv[g] = _mm512_load_ps(bq[g] + p * kNr);
    // The two blocks in loops of their own: one loop choosing the block per row loses
    // rows of the second block under some instrumented builds (GCC 12).
#pragma GCC unroll 6
    for (int r = 0; r < (MR < kMr ? MR : kMr); ++r) {
      const __m512 x = _mm512_set1_ps(a0[p * kMr + r]);
#pragma GCC unroll 2
      for (int g = 0; g < NG; ++g) {
        z[r][g] = step16<Flush, Unfused>(x, bv[g], z[r][g]);
      }
    }
#pragma GCC unroll 6
    for (int r = kMr; r < MR; ++r) {
      const __m512 x = _mm512_set1_ps(a1[p * kMr + r - kMr]);
#pragma GCC unroll 2
      for (int g = 0; g < NG; ++g) {
        z[r][g] = step16<Flush, Unfused>(x, bv[g], z[r][g]);
      }
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 2
    for (int g = 0; g < NG; ++g) {
      if constexpr (!Flush) pin16(z[r][g]);
      out[r][g] = z[r][g];
    }
  }
}

// A whole chain's partial v[r][q] joins the element's tree as end_chain would have it from
// the park cell: flushed, +0.0 added when the chain is cut, then merged with the stack of
// the binary counter (level h at cell 1 + h, the older value on the left), `top` levels of
// it (TOP of them when TOP >= 0: the merges unrolled, so that no register's merge loop ends
// on a branch that varies from chain to chain). The rows past MR of the last block get the
// zeros that a parked cell would have held there.
template <int MR, int NG, int TOP>
inline void merge_tree16(bool cut, int top, __m512 (&v)[kRows][kGroups], float* const (&cells)[2][2]) {
  const __m512 zero = _mm512_setzero_ps();
  const int levels = TOP >= 0 ? TOP : top;
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 2
    for (int q = 0; q < NG; ++q) {
      float* cell = cells[r / kMr][q] + (r % kMr) * kNr;
      __m512 x = flush16(v[r][q]);
      if (cut) x = flush16(_mm512_add_ps(x, zero));
#pragma GCC unroll 4
      for (int h = 0; h < levels; ++h) x = flush16(_mm512_add_ps(_mm512_load_ps(cell + (1 + h) * kCell), x));
      _mm512_store_ps(cell + (1 + levels) * kCell, x);
    }
  }
  constexpr int kCover = (MR + kMr - 1) / kMr * kMr;
  for (int r = MR; r < kCover; ++r)
    for (int q = 0; q < NG; ++q) _mm512_store_ps(cells[r / kMr][q] + (r % kMr) * kNr + (1 + levels) * kCell, zero);
}

template <int MR, int NG>
inline void fold_tree16(const Job& j, i64 t, __m512 (&v)[kRows][kGroups], float* const (&cells)[2][2]) {
  const Segment s = segment_of(j, t);
  int top = 0;
  for (i64 done = s.chain; done & 1; done >>= 1) ++top;
  switch (top) {
    case 0: merge_tree16<MR, NG, 0>(s.cut, top, v, cells); break;
    case 1: merge_tree16<MR, NG, 1>(s.cut, top, v, cells); break;
    case 2: merge_tree16<MR, NG, 2>(s.cut, top, v, cells); break;
    case 3: merge_tree16<MR, NG, 3>(s.cut, top, v, cells); break;
    default: merge_tree16<MR, NG, -1>(s.cut, top, v, cells); break;
  }
}

template <bool Unfused, int MR, int NG, bool Tree>
void tile16(const Job& j, i64 t, i64 len, i64 b, i64 g, float* const (&cells)[2][2]) {
  const float* a0 = a_slice(j, t, b);
  const float* a1 = MR > kMr ? a_slice(j, t, b + 1) : a0;
  const float* const bq[kGroups] = {b_slice(j, t, g), b_slice(j, t, NG > 1 ? g + 1 : g)};
  __m512 v[kRows][kGroups];
  // A tree tile's chain starts from +0.0, unless it is the first and starts from the output
  // (parked by start_chain); its chains are one segment each, so segment t is chain t.
  const bool fresh = Tree && !(j.accumulate && t == 0);
  core::unflushed_else_flushed(
      j.clean_csr, j.fast, [&] { chains16<false, Unfused, MR, NG>(a0, a1, bq, len, cells, fresh, v); },
      [&] { chains16<true, Unfused, MR, NG>(a0, a1, bq, len, cells, fresh, v); });
  if constexpr (Tree) {
    fold_tree16<MR, NG>(j, t, v, cells);
    return;
  }
  for (int r = 0; r < MR; ++r)
    for (int q = 0; q < NG; ++q) _mm512_store_ps(cells[r / kMr][q] + (r % kMr) * kNr, flush16(v[r][q]));
}

template <bool Unfused, int NG, bool Tree>
void tile16_rows(const Job& j, i64 t, i64 len, i64 b, i64 g, int rows, float* const (&cells)[2][2]) {
  switch (rows) {
    case 12: tile16<Unfused, 12, NG, Tree>(j, t, len, b, g, cells); break;
    case 11: tile16<Unfused, 11, NG, Tree>(j, t, len, b, g, cells); break;
    case 10: tile16<Unfused, 10, NG, Tree>(j, t, len, b, g, cells); break;
    case 9: tile16<Unfused, 9, NG, Tree>(j, t, len, b, g, cells); break;
    case 8: tile16<Unfused, 8, NG, Tree>(j, t, len, b, g, cells); break;
    case 7: tile16<Unfused, 7, NG, Tree>(j, t, len, b, g, cells); break;
    case 6: tile16<Unfused, 6, NG, Tree>(j, t, len, b, g, cells); break;
    case 5: tile16<Unfused, 5, NG, Tree>(j, t, len, b, g, cells); break;
    case 4: tile16<Unfused, 4, NG, Tree>(j, t, len, b, g, cells); break;
    case 3: tile16<Unfused, 3, NG, Tree>(j, t, len, b, g, cells); break;
    case 2: tile16<Unfused, 2, NG, Tree>(j, t, len, b, g, cells); break;
    default: tile16<Unfused, 1, NG, Tree>(j, t, len, b, g, cells); break;
  }
}

template <bool Tree>
void wide_tile_as(const Job& j, i64 t, i64 len, i64 b, i64 g, int rows, int groups, float* const (&cells)[2][2]) {
  if (j.unfused) {
    if (groups == 2) {
      tile16_rows<true, 2, Tree>(j, t, len, b, g, rows, cells);
    } else {
      tile16_rows<true, 1, Tree>(j, t, len, b, g, rows, cells);
    }
  } else if (groups == 2) {
    tile16_rows<false, 2, Tree>(j, t, len, b, g, rows, cells);
  } else {
    tile16_rows<false, 1, Tree>(j, t, len, b, g, rows, cells);
  }
}

}  // namespace

void wide_tile(const Job& j, i64 t, i64 len, i64 b, i64 g, int rows, int groups, float* const (&cells)[2][2],
               bool whole_chain_tree) {
  if (whole_chain_tree) {
    wide_tile_as<true>(j, t, len, b, g, rows, groups, cells);
  } else {
    wide_tile_as<false>(j, t, len, b, g, rows, groups, cells);
  }
}

}  // namespace deruzo::gemm::host::engine_detail

#pragma GCC pop_options
