// 16-lane forms of the GEMM tile and small-m kernels. Every output element keeps the
// 8-lane kernels' operations in the same order (the same fused chain per leaf, the same
// flushes, the same fold), so both forms give the same bits; only the lane count differs.
#include <immintrin.h>

#include <algorithm>

#include "core/flush.hpp"
#include "core/flush_wide.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::gemm::host::ghr_detail {
namespace {

// Register tile: up to kRows rows (two 6-row blocks of the blocked layout) × kGroups
// 16-column groups, one accumulator vector each.
constexpr int kRows = 12;
constexpr int kGroups = 2;

inline void pin16(__m512& v) { asm volatile("" : "+v"(v)); }

// acc[r][g]: the leaf chains of row r over the columns of group g, one lane per element,
// in ascending position order; flushed after every step when Flush.
// Blocked: rows 0..5 in the block at a0, rows 6..11 in the block at a0 + stride. Public:
// row r at a0 + r·stride.
template <bool Flush, int MR, int NG, Layout LY>
inline void leaf_chains(const float* a0, i64 stride, const float* const (&b)[kGroups], i64 len,
                        __m512 (&acc)[kRows][kGroups]) {
  __m512 z[MR][NG];
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 2
    for (int g = 0; g < NG; ++g) {
      z[r][g] = _mm512_setzero_ps();
      if constexpr (!Flush) pin16(z[r][g]);
    }
  }
#pragma GCC unroll 2
  for (i64 p = 0; p < len; ++p) {
    __m512 bv[NG];
#pragma GCC unroll 2
    for (int g = 0; g < NG; ++g) bv[g] = _mm512_loadu_ps(b[g] + p * b_step<LY>);
#pragma GCC unroll 12
    for (int r = 0; r < MR; ++r) {
      __m512 x;
      if constexpr (LY == Layout::Blocked) {
        x = _mm512_set1_ps(a0[(r / kMr) * stride + p * kMr + r % kMr]);
      } else {
        x = _mm512_set1_ps(a0[r * stride + p]);
      }
#pragma GCC unroll 2
      for (int g = 0; g < NG; ++g) {
        z[r][g] = _mm512_fmadd_ps(x, bv[g], z[r][g]);
        if constexpr (Flush) z[r][g] = flush16(z[r][g]);
      }
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 2
    for (int g = 0; g < NG; ++g) {
      if constexpr (!Flush) pin16(z[r][g]);
      acc[r][g] = z[r][g];
    }
  }
}

// Merges one 6-row stack tile (rows v[0..rows)) as leaf number `done`, as stack_push does.
inline void push16(float* slots, i64 done, __m512* v, int rows) {
  int h = 0;
  for (i64 c = done; c & 1; c >>= 1, ++h) {
    const float* s = slots + h * kTileFloats;
    for (int r = 0; r < rows; ++r) v[r] = flush16(_mm512_add_ps(_mm512_load_ps(s + r * 16), v[r]));
  }
  float* d = slots + h * kTileFloats;
  for (int r = 0; r < rows; ++r) _mm512_store_ps(d + r * 16, v[r]);
}

template <int MR, int NG, Layout LY>
void tile16(const TileJob& j, i64 row, i64 gi, i64 leaf, float* slots, i64 tiles_per_group, i64 levels,
            i64 gb, i64 rb) {
  const i64 lo = leaf * j.L;
  const i64 e = std::min(lo + j.L, j.k);
  const i64 ec = std::min(e, j.kr);
  const i64 len = ec - lo;
  const float* a0 = a_tile<LY>(j, row, lo);
  const i64 stride = LY == Layout::Public ? j.k : MR > kMr ? a_tile<LY>(j, row + kMr, lo) - a0 : 0;
  const float* b[kGroups];
  for (int g = 0; g < kGroups; ++g) b[g] = b_tile<LY>(j, gi + (g < NG ? g : 0), lo);
  __m512 acc[kRows][kGroups];
  if (len <= 0) {
    for (int r = 0; r < MR; ++r)
      for (int g = 0; g < NG; ++g) acc[r][g] = _mm512_setzero_ps();
  } else if (j.mode.fast) {
    leaf_chains<false, MR, NG, LY>(a0, stride, b, len, acc);
    if (read_csr() & kDenormalFlag) {
      write_csr(j.mode.clean_csr);
      leaf_chains<true, MR, NG, LY>(a0, stride, b, len, acc);
    }
  } else {
    leaf_chains<true, MR, NG, LY>(a0, stride, b, len, acc);
  }
  const bool cut = ec < e;
  const __m512 zero = _mm512_setzero_ps();
  for (int r = 0; r < MR; ++r) {
    for (int g = 0; g < NG; ++g) {
      acc[r][g] = flush16(acc[r][g]);
      // A leaf cut short by real_k: -0.0 becomes +0.0, nothing else changes.
      if (cut) acc[r][g] = flush16(_mm512_add_ps(acc[r][g], zero));
    }
  }
  for (int g = 0; g < NG; ++g) {
    const i64 col = (gi + g) * kGroup;
    if (j.nl == 1) {
      const i64 width = std::min<i64>(j.n - col, 16);
      const __mmask16 keep = static_cast<__mmask16>((1u << width) - 1u);
      for (int r = 0; r < MR; ++r) _mm512_mask_storeu_ps(j.C + (row + r) * j.n + col, keep, acc[r][g]);
      continue;
    }
    for (int h = 0; h * kMr < MR; ++h) {
      const i64 half_row = row + h * kMr;
      float* s = slots + ((gi + g - gb) * tiles_per_group + (half_row - rb) / kMr) * levels * kTileFloats;
      __m512 v[kMr];
      const int rows = std::min(kMr, MR - h * kMr);
      for (int r = 0; r < rows; ++r) v[r] = acc[h * kMr + r][g];
      push16(s, leaf, v, rows);
    }
  }
}

template <int NG, Layout LY>
void tile16_rows(int rows, const TileJob& j, i64 row, i64 gi, i64 leaf, float* slots, i64 tpg, i64 levels,
                 i64 gb, i64 rb) {
  switch (rows) {
    case 12: tile16<12, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 11: tile16<11, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 10: tile16<10, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 9: tile16<9, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 8: tile16<8, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 7: tile16<7, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 6: tile16<6, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 5: tile16<5, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 4: tile16<4, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 3: tile16<3, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    case 2: tile16<2, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
    default: tile16<1, NG, LY>(j, row, gi, leaf, slots, tpg, levels, gb, rb); break;
  }
}

// Small-m: m rows × 32 columns (two vectors) of one leaf, per-step flushing.
template <int M>
void small_chunk(const float* Af, i64 lda, i64 lo, i64 len, bool cut, const float* bt, __m512 (&acc)[4][2]) {
  __m512 z[M][2];
  for (int r = 0; r < M; ++r) z[r][0] = z[r][1] = _mm512_setzero_ps();
  for (i64 pp = 0; pp < len; ++pp) {
    const __m512 b0 = _mm512_load_ps(bt + pp * 32);
    const __m512 b1 = _mm512_load_ps(bt + pp * 32 + 16);
#pragma GCC unroll 4
    for (int r = 0; r < M; ++r) {
      const __m512 x = _mm512_set1_ps(Af[r * lda + lo + pp]);
      z[r][0] = flush16(_mm512_fmadd_ps(x, b0, z[r][0]));
      z[r][1] = flush16(_mm512_fmadd_ps(x, b1, z[r][1]));
    }
  }
  const __m512 zero = _mm512_setzero_ps();
  for (int r = 0; r < M; ++r) {
    for (int h = 0; h < 2; ++h) {
      // A leaf cut short by real_k: -0.0 becomes +0.0, nothing else changes.
      acc[r][h] = cut ? flush16(_mm512_add_ps(z[r][h], zero)) : z[r][h];
    }
  }
}

}  // namespace

template <Layout LY>
void wide_leaf_pass(const TileJob& j, i64 rb, i64 re, i64 gb, i64 ge, i64 leaf, float* slots,
                    i64 tiles_per_group, i64 levels) {
  for (i64 gi = gb; gi < ge; gi += kGroups) {
    const bool pair = ge - gi >= 2;
    for (i64 row = rb; row < re; row += kRows) {
      const int rows = static_cast<int>(std::min<i64>(kRows, re - row));
      if (pair) {
        tile16_rows<2, LY>(rows, j, row, gi, leaf, slots, tiles_per_group, levels, gb, rb);
      } else {
        tile16_rows<1, LY>(rows, j, row, gi, leaf, slots, tiles_per_group, levels, gb, rb);
      }
    }
  }
}

template void wide_leaf_pass<Layout::Public>(const TileJob&, i64, i64, i64, i64, i64, float*, i64, i64);
template void wide_leaf_pass<Layout::Blocked>(const TileJob&, i64, i64, i64, i64, i64, float*, i64, i64);

void wide_small_m_leaf(const float* Af, i64 lda, const float* B, i64 op, i64 m, i64 n, i64 k, i64 lo,
                       i64 len, bool cut, i64 b0, i64 b1, i64 nl, i64 leaf, float* partials, float* bt) {
  const i64 cell = m * 8;
  for (i64 g0 = b0; g0 < b1; g0 += 32) {
    const i64 w = std::min<i64>(32, b1 - g0);
    __m512 acc[4][2];
    if (len <= 0) {
      for (int r = 0; r < 4; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    } else {
      small_m_pack_b(B, op, n, k, lo, len, g0, w, 32, bt);
      switch (m) {
        case 4: small_chunk<4>(Af, lda, lo, len, cut, bt, acc); break;
        case 3: small_chunk<3>(Af, lda, lo, len, cut, bt, acc); break;
        case 2: small_chunk<2>(Af, lda, lo, len, cut, bt, acc); break;
        default: small_chunk<1>(Af, lda, lo, len, cut, bt, acc); break;
      }
    }
    // Each 8-column group's partial goes to its own cell, as the 8-lane kernel lays them.
    for (i64 q = 0; q < 4 && g0 + 8 * q < b1; ++q) {
      float* out = partials + (((g0 + 8 * q - b0) / 8) * nl + leaf) * cell;
      for (i64 r = 0; r < m; ++r) {
        const __m512 v = acc[r][q / 2];
        _mm256_storeu_ps(out + r * 8, q % 2 == 0 ? low8(v) : high8(v));
      }
    }
  }
}

}  // namespace deruzo::gemm::host::ghr_detail

#pragma GCC pop_options
