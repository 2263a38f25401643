// Columns of a leaf row four vectors at a time, each chain kept in a register across the
// leaf; every lane runs the same steps in the same order as the 8-lane row.
#include "cluster/host/host_gemm_cells_wide.hpp"

#include <immintrin.h>

#include <algorithm>

#include "core/flush.hpp"
#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::cluster::host {

void wide_leaf_row(const float* A, const float* B, std::int64_t op, std::int64_t m, std::int64_t n, std::int64_t K,
                   std::int64_t i, std::int64_t lo, std::int64_t hi, float* acc) {
  constexpr int kVectors = 4;
  for (std::int64_t j0 = 0; j0 < n; j0 += 16 * kVectors) {
    __mmask16 mask[kVectors];
    __m512 z[kVectors];
    for (int v = 0; v < kVectors; ++v) {
      const std::int64_t left = std::clamp<std::int64_t>(n - j0 - 16 * v, 0, 16);
      mask[v] = static_cast<__mmask16>((1u << left) - 1u);
      z[v] = _mm512_setzero_ps();
    }
    for (std::int64_t p = lo; p < hi; ++p) {
      const __m512 a16 = _mm512_set1_ps(flush(op == 2 ? A[p * m + i] : A[i * K + p]));
      const float* b = B + p * n + j0;
#pragma GCC unroll 4
      for (int v = 0; v < kVectors; ++v) {
        z[v] = flush16(_mm512_fmadd_ps(a16, flush16(_mm512_maskz_loadu_ps(mask[v], b + 16 * v)), z[v]));
      }
    }
    for (int v = 0; v < kVectors; ++v) _mm512_mask_storeu_ps(acc + j0 + 16 * v, mask[v], z[v]);
  }
}

}  // namespace deruzo::cluster::host

#pragma GCC pop_options
