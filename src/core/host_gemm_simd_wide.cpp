// Two packed panels share one vector: each lane is still one element's chain in position
// order, with the steps of the 8-lane kernel.
#include "core/host_gemm_simd_wide.hpp"

#include <immintrin.h>

#include "core/flush.hpp"
#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::core {

void wide_cols_leaf(const float* A, std::int64_t op, std::int64_t m, std::int64_t k, std::int64_t i0, int rows,
                    const float* bq0, const float* bq1, std::int64_t lo, std::int64_t hi, float* const* out0,
                    float* const* out1) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  for (std::int64_t p = lo; p < hi; ++p) {
    const __m512 b = join8(_mm256_loadu_ps(bq0 + p * 8), _mm256_loadu_ps(bq1 + p * 8));
    for (int r = 0; r < rows; ++r) {
      const float a = flush(op == 2 ? A[p * m + i0 + r] : A[(i0 + r) * k + p]);
      acc[r] = flush16(_mm512_fmadd_ps(_mm512_set1_ps(a), b, acc[r]));
    }
  }
  for (int r = 0; r < rows; ++r) {
    const __m512 v = flush16(acc[r]);
    _mm256_storeu_ps(out0[r], low8(v));
    _mm256_storeu_ps(out1[r], high8(v));
  }
}

}  // namespace deruzo::core

#pragma GCC pop_options
