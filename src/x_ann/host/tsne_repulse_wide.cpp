// 16-lane repulsion block: the 16 rows of a block in one vector, each lane's 64 interleaved
// partial sums in the order of the 8-lane form.
#include <immintrin.h>

#include "core/flush_wide.hpp"
#include "x_ann/host/tsne_host.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::x_ann::host {

void wide_repulse_block(const float* xs, const float* ys, std::int64_t n, std::int64_t b, float* z, float* rx,
                        float* ry) {
  const std::int64_t i0 = b * 16;
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 x = _mm512_loadu_ps(xs + i0), y = _mm512_loadu_ps(ys + i0);
  __m512 tz = _mm512_setzero_ps(), tx = tz, ty = tz;
  for (int r = 0; r < 64; ++r) {
    __m512 sz = _mm512_setzero_ps(), sx = sz, sy = sz;
    for (std::int64_t j = r; j < n; j += 64) {
      const __m512 dx = flush16(_mm512_sub_ps(x, _mm512_set1_ps(xs[j])));
      const __m512 dy = flush16(_mm512_sub_ps(y, _mm512_set1_ps(ys[j])));
      const __m512 d2 = flush16(_mm512_fmadd_ps(dy, dy, flush16(_mm512_mul_ps(dx, dx))));
      const __m512 q = flush16(_mm512_div_ps(one, _mm512_add_ps(one, d2)));
      const __m512 q2 = flush16(_mm512_mul_ps(q, q));
      // The row itself (lane j - i0 when j lies in the block) is skipped.
      const __mmask16 keep = static_cast<std::uint64_t>(j - i0) < 16 ? static_cast<__mmask16>(~(1u << (j - i0)))
                                                                       : static_cast<__mmask16>(0xFFFF);
      sz = _mm512_mask_add_ps(sz, keep, sz, q);
      sx = _mm512_mask_mov_ps(sx, keep, flush16(_mm512_add_ps(sx, flush16(_mm512_mul_ps(dx, q2)))));
      sy = _mm512_mask_mov_ps(sy, keep, flush16(_mm512_add_ps(sy, flush16(_mm512_mul_ps(dy, q2)))));
    }
    tz = flush16(_mm512_add_ps(sz, tz));
    tx = flush16(_mm512_add_ps(sx, tx));
    ty = flush16(_mm512_add_ps(sy, ty));
  }
  _mm512_storeu_ps(z, tz);
  _mm512_storeu_ps(rx, tx);
  _mm512_storeu_ps(ry, ty);
}

}  // namespace deruzo::x_ann::host

#pragma GCC pop_options
