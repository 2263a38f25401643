// 16-lane form of ghr_tile's direct panel kernel: up to 12 rows × one whole 32-column panel
// per register tile. Every lane is one element's chain with the 8-lane form's steps, so
// both forms give the same bits.
#include <immintrin.h>

#include <algorithm>

#include "core/flush_wide.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::gemm::host::ghr_detail {
namespace {

using engine_detail::kDenormalFlag;
using engine_detail::read_csr;
using engine_detail::write_csr;

constexpr int kRows = 12;

template <bool Flush, int MR>
[[gnu::noinline]] void chains16(const float* a, i64 lda, const float* b, i64 len, float* out) {
  __m512 z[MR][2];
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) z[r][0] = z[r][1] = _mm512_setzero_ps();
  for (i64 p = 0; p < len; ++p) {
    const __m512 b0 = _mm512_loadu_ps(b + p * kPanel);
    const __m512 b1 = _mm512_loadu_ps(b + p * kPanel + 16);
#pragma GCC unroll 12
    for (int r = 0; r < MR; ++r) {
      const __m512 x = _mm512_set1_ps(a[r * lda + p]);
      z[r][0] = _mm512_fmadd_ps(x, b0, z[r][0]);
      z[r][1] = _mm512_fmadd_ps(x, b1, z[r][1]);
      if constexpr (Flush) {
        z[r][0] = flush16(z[r][0]);
        z[r][1] = flush16(z[r][1]);
      }
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < MR; ++r) {
    _mm512_storeu_ps(out + r * kPanel, flush16(z[r][0]));
    _mm512_storeu_ps(out + r * kPanel + 16, flush16(z[r][1]));
  }
}

template <int MR>
void leaf16(const float* a, i64 lda, const float* b, i64 len, bool strict, unsigned clean, float* out) {
  if (!strict) {
    write_csr(clean);
    chains16<false, MR>(a, lda, b, len, out);
    if (!(read_csr() & kDenormalFlag)) return;
  }
  write_csr(clean);
  chains16<true, MR>(a, lda, b, len, out);
}

template <int... R>
void leaf16_rows(int rows, const float* a, i64 lda, const float* b, i64 len, bool strict, unsigned clean,
                 float* out, std::integer_sequence<int, R...>) {
  ((rows == R + 1 ? leaf16<R + 1>(a, lda, b, len, strict, clean, out) : void()), ...);
}

}  // namespace

void wide_panel_rows(const float* Ap, const float* panel, float* C, i64 n, i64 k, i64 r0, i64 r1, i64 col0,
                     i64 cols, i64 leaf, i64 nl, bool strict, unsigned clean, float* parts) {
  for (i64 rb = r0; rb < r1; rb += kRows) {
    const int rows = static_cast<int>(std::min<i64>(kRows, r1 - rb));
    const i64 cell = rows * kPanel;
    for (i64 l = 0; l < nl; ++l) {
      const i64 lo = l * leaf;
      leaf16_rows(rows, Ap + rb * k + lo, k, panel + lo * kPanel, std::min(leaf, k - lo), strict, clean,
                  parts + l * cell, std::make_integer_sequence<int, kRows>{});
    }
    ghr_fold_in_place(parts, nl, cell);
    for (int r = 0; r < rows; ++r) std::copy_n(parts + r * kPanel, cols, C + (rb + r) * n + col0);
  }
}

}  // namespace deruzo::gemm::host::ghr_detail

#pragma GCC pop_options
