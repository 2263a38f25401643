// 16-lane form of the Cholesky's panel step on the rows below a panel: one row per lane,
// the same flushed steps as the 8-lane form (chol_blocked.cpp), so both give the same bits.
#include <immintrin.h>

#include <algorithm>

#include "cholesky/host/chol_blocked.hpp"
#include "core/flush.hpp"
#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::cholesky::host::blocked {

void trsm_rows_wide(float* w, i64 n, i64 p0, i64 m, i64 r0, i64 r1) {
  constexpr int kL = 16;
  alignas(64) float x[kPanel * kL];
  for (i64 g0 = r0; g0 < r1; g0 += kL) {
    const int lanes = static_cast<int>(std::min<i64>(kL, r1 - g0));
    for (i64 k = 0; k < m; ++k)
      for (int l = 0; l < kL; ++l) x[k * kL + l] = l < lanes ? w[(g0 + l) * n + p0 + k] : 0.0f;
    for (i64 j = 0; j < m; ++j) {
      const float* lj = w + (p0 + j) * n + p0;
      __m512 s = flush16(_mm512_load_ps(x + j * kL));
      for (i64 k = 0; k < j; ++k)
        s = flush16(_mm512_fnmadd_ps(_mm512_load_ps(x + k * kL), _mm512_set1_ps(flush(lj[k])), s));
      _mm512_store_ps(x + j * kL, flush16(_mm512_div_ps(flush16(s), _mm512_set1_ps(flush(lj[j])))));
    }
    for (int l = 0; l < lanes; ++l)
      for (i64 k = 0; k < m; ++k) w[(g0 + l) * n + p0 + k] = x[k * kL + l];
  }
}

}  // namespace deruzo::cholesky::host::blocked

#pragma GCC pop_options
