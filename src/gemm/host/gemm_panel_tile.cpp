// ghr_tile's direct form: the caller's flushed rows and 32-column panels are read where
// they lie, so nothing is repacked per panel (the engine's packing of both operands cost
// more than the products for the narrow panels this entry serves). Every element is the
// engine's: a flushed fma chain per standard leaf from +0, the leaf partials folded by the
// pairwise tree.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "core/flush.hpp"
#include "core/isa.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"
#include "gemm/host/gemm_oracle.hpp"

namespace deruzo::gemm::host::ghr_detail {
namespace {

using engine_detail::kDenormalFlag;
using engine_detail::kDenormalMask;
using engine_detail::read_csr;
using engine_detail::write_csr;

constexpr int kRows = 6;   // rows of the 8-lane tile
constexpr int kHalf = 16;  // columns of the 8-lane tile: one half of a panel

// One leaf of MR rows × 16 columns: a points at row 0, position lo (rows lda apart); b at
// the half panel's position lo (positions 32 apart). Results, flushed, to out[r·16 + c].
template <bool Flush, int MR>
[[gnu::noinline]] void chains8(const float* a, i64 lda, const float* b, i64 len, float* out) {
  __m256 z[MR][2];
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) z[r][0] = z[r][1] = _mm256_setzero_ps();
  for (i64 p = 0; p < len; ++p) {
    const __m256 b0 = _mm256_loadu_ps(b + p * kPanel);
    const __m256 b1 = _mm256_loadu_ps(b + p * kPanel + 8);
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + r * lda + p);
      z[r][0] = _mm256_fmadd_ps(x, b0, z[r][0]);
      z[r][1] = _mm256_fmadd_ps(x, b1, z[r][1]);
      if constexpr (Flush) {
        z[r][0] = flush8(z[r][0]);
        z[r][1] = flush8(z[r][1]);
      }
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    _mm256_storeu_ps(out + r * kHalf, flush8(z[r][0]));
    _mm256_storeu_ps(out + r * kHalf + 8, flush8(z[r][1]));
  }
}

// The operands are free of subnormals, so a subnormal running value raises the
// denormal-operand flag at the next step; only then is the leaf recomputed with the
// per-step flush (without one, flushing changes nothing).
template <int MR>
void leaf8(const float* a, i64 lda, const float* b, i64 len, bool strict, unsigned clean, float* out) {
  if (!strict) {
    write_csr(clean);
    chains8<false, MR>(a, lda, b, len, out);
    if (!(read_csr() & kDenormalFlag)) return;
  }
  write_csr(clean);
  chains8<true, MR>(a, lda, b, len, out);
}

void leaf8_rows(int rows, const float* a, i64 lda, const float* b, i64 len, bool strict, unsigned clean,
                float* out) {
  switch (rows) {
    case 6: leaf8<6>(a, lda, b, len, strict, clean, out); break;
    case 5: leaf8<5>(a, lda, b, len, strict, clean, out); break;
    case 4: leaf8<4>(a, lda, b, len, strict, clean, out); break;
    case 3: leaf8<3>(a, lda, b, len, strict, clean, out); break;
    case 2: leaf8<2>(a, lda, b, len, strict, clean, out); break;
    default: leaf8<1>(a, lda, b, len, strict, clean, out); break;
  }
}

void panel_rows8(const float* Ap, const float* panel, float* C, i64 n, i64 k, i64 r0, i64 r1, i64 col0, i64 cols,
                 i64 leaf, i64 nl, bool strict, unsigned clean, float* parts) {
  for (i64 rb = r0; rb < r1; rb += kRows) {
    const int rows = static_cast<int>(std::min<i64>(kRows, r1 - rb));
    const i64 cell = rows * kHalf;
    for (i64 h = 0; h * kHalf < cols; ++h) {
      for (i64 l = 0; l < nl; ++l) {
        const i64 lo = l * leaf;
        leaf8_rows(rows, Ap + rb * k + lo, k, panel + lo * kPanel + h * kHalf, std::min(leaf, k - lo), strict, clean,
                   parts + l * cell);
      }
      ghr_fold_in_place(parts, nl, cell);
      const i64 w = std::min<i64>(kHalf, cols - h * kHalf);
      for (int r = 0; r < rows; ++r) std::copy_n(parts + r * kHalf, w, C + (rb + r) * n + col0 + h * kHalf);
    }
  }
}

}  // namespace

void panel_tile(const float* Ap, const float* Bp, float* C, i64 n, i64 k, i64 r0, i64 r1, i64 q0, i64 q1,
                bool strict) {
  const unsigned saved = read_csr();
  const unsigned clean = saved & ~kDenormalFlag;
  // With the denormal exception unmasked an unflushed pass could trap: flush every step.
  strict = strict || (saved & kDenormalMask) == 0;
  const i64 leaf = standard_leaf_length(k);
  const i64 nl = leaf_count(k, leaf);
  const bool wide = core::wide_kernels();
  std::vector<float> parts(static_cast<std::size_t>(nl * (wide ? 12 * kPanel : kRows * kHalf)));
  for (i64 q = q0; q < q1 && q * kPanel < n; ++q) {
    const i64 col0 = q * kPanel;
    const i64 cols = std::min(kPanel, n - col0);
    const float* panel = Bp + q * k * kPanel;
    if (wide) {
      wide_panel_rows(Ap, panel, C, n, k, r0, r1, col0, cols, leaf, nl, strict, clean, parts.data());
    } else {
      panel_rows8(Ap, panel, C, n, k, r0, r1, col0, cols, leaf, nl, strict, clean, parts.data());
    }
  }
  write_csr(saved);
}

}  // namespace deruzo::gemm::host::ghr_detail
