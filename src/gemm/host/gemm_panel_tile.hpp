#pragma once
// Internal to ghr_tile's direct panel kernel: its body written once over a lane type V
// (core::Lanes8 in gemm_panel_tile.cpp, core::Lanes16 in gemm_panel_tile_wide.cpp). A
// register tile is rows × two vectors of columns; every lane is one element's chain with
// the same steps, so both widths give the same bits. Include it after the lane type's
// header and, in a wide unit, after every other header (its functions take that unit's
// target). Not a public interface.
#include <algorithm>
#include <utility>

#include "gemm/host/gemm_engine_tile.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"

namespace deruzo::gemm::host::ghr_detail {

// Rows of a register tile: as many as keep the 2·rows accumulators and the two panel
// vectors within the register file of the width.
consteval int panel_tile_rows(int lanes) { return lanes == 16 ? 12 : 6; }

// One leaf of MR rows × 2·W columns: a points at row 0, position lo (rows lda apart); b at
// the column window's position lo (positions kPanel apart). Results, flushed, to
// out[r·2W + c].
template <class V, bool Flush, int MR>
[[gnu::noinline]] void panel_chains(const float* a, i64 lda, const float* b, i64 len, float* out) {
  using T = typename V::T;
  constexpr int W = V::W;
  T z[MR][2];
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) z[r][0] = z[r][1] = V::zero();
  for (i64 p = 0; p < len; ++p) {
    const T b0 = V::load(b + p * kPanel);
    const T b1 = V::load(b + p * kPanel + W);
#pragma GCC unroll 12
    for (int r = 0; r < MR; ++r) {
      const T x = V::set1(a[r * lda + p]);
      z[r][0] = V::fma(x, b0, z[r][0]);
      z[r][1] = V::fma(x, b1, z[r][1]);
      if constexpr (Flush) {
        z[r][0] = V::flush(z[r][0]);
        z[r][1] = V::flush(z[r][1]);
      }
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
    V::store(out + r * 2 * W, V::flush(z[r][0]));
    V::store(out + r * 2 * W + W, V::flush(z[r][1]));
  }
}

// The operands are free of subnormals, so a subnormal running value raises the
// denormal-operand flag at the next step; only then is the leaf recomputed with the
// per-step flush (without one, flushing changes nothing).
template <class V, int MR>
void panel_leaf(const float* a, i64 lda, const float* b, i64 len, bool strict, unsigned clean, float* out) {
  if (!strict) engine_detail::write_csr(clean);
  core::unflushed_else_flushed(
      clean, !strict, [&] { panel_chains<V, false, MR>(a, lda, b, len, out); },
      [&] { panel_chains<V, true, MR>(a, lda, b, len, out); });
}

template <class V, int... R>
void panel_leaf_rows(int rows, const float* a, i64 lda, const float* b, i64 len, bool strict, unsigned clean,
                     float* out, std::integer_sequence<int, R...>) {
  ((rows == R + 1 ? panel_leaf<V, R + 1>(a, lda, b, len, strict, clean, out) : void()), ...);
}

// One panel's rows [r0, r1): its 32 columns in windows of 2·W, `cols` of them stored at
// C[row·n + col0 ..]. parts: nl · panel_tile_rows(W) · 2W floats.
template <class V>
void panel_rows(const float* Ap, const float* panel, float* C, i64 n, i64 k, i64 r0, i64 r1, i64 col0, i64 cols,
                i64 leaf, i64 nl, bool strict, unsigned clean, float* parts) {
  constexpr int kRows = panel_tile_rows(V::W);
  constexpr i64 kCols = 2 * V::W;
  for (i64 rb = r0; rb < r1; rb += kRows) {
    const int rows = static_cast<int>(std::min<i64>(kRows, r1 - rb));
    const i64 cell = rows * kCols;
    for (i64 h = 0; h * kCols < cols; ++h) {
      for (i64 l = 0; l < nl; ++l) {
        const i64 lo = l * leaf;
        panel_leaf_rows<V>(rows, Ap + rb * k + lo, k, panel + lo * kPanel + h * kCols, std::min(leaf, k - lo),
                           strict, clean, parts + l * cell, std::make_integer_sequence<int, kRows>{});
      }
      ghr_fold_in_place(parts, nl, cell);
      const i64 w = std::min<i64>(kCols, cols - h * kCols);
      for (int r = 0; r < rows; ++r) std::copy_n(parts + r * kCols, w, C + (rb + r) * n + col0 + h * kCols);
    }
  }
}

}  // namespace deruzo::gemm::host::ghr_detail
