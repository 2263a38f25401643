// One vector holds a whole tile row, so a step covers eight rows against one load of B.
#include "decomposition/host/gram_tile_wide.hpp"

#include <immintrin.h>

#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::decomposition::host {

void wide_gram_leaf(const float* Ap, const float* Bp, std::int64_t rows, float* out) {
  for (int half = 0; half < 16; half += 8) {
    __m512 acc[8];
    for (int r = 0; r < 8; ++r) acc[r] = _mm512_setzero_ps();
    for (std::int64_t p = 0; p < rows; ++p) {
      const __m512 b = _mm512_load_ps(Bp + p * 16);
      for (int r = 0; r < 8; ++r)
        acc[r] = flush16(_mm512_fmadd_ps(_mm512_set1_ps(Ap[p * 16 + half + r]), b, acc[r]));
    }
    for (int r = 0; r < 8; ++r) _mm512_storeu_ps(out + (half + r) * 16, acc[r]);
  }
}

}  // namespace deruzo::decomposition::host

#pragma GCC pop_options
