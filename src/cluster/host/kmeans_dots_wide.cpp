// 16 panel columns per vector, several rows side by side; each lane is one (row, centroid)
// chain over the features in order, as in the 8-lane form.
#include "cluster/host/kmeans_dots_wide.hpp"

#include <immintrin.h>

#include <algorithm>

#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::cluster::host {
namespace {

constexpr int kVectors = 4;  // 64 panel columns per pass

template <bool Flush, int R, int NZ>
void chunk(const float* xf, std::int64_t d, const float* col, std::int64_t kp, __mmask16 last, float* dots) {
  __m512 a[R][NZ];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) a[r][z] = _mm512_setzero_ps();
  for (std::int64_t t = 0; t < d; ++t, col += kp) {
    __m512 c[NZ];
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) c[z] = z + 1 < NZ ? _mm512_loadu_ps(col + 16 * z) : _mm512_maskz_loadu_ps(last, col + 16 * z);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512 xb = _mm512_set1_ps(xf[r * d + t]);
#pragma GCC unroll 4
      for (int z = 0; z < NZ; ++z) {
        a[r][z] = _mm512_fmadd_ps(xb, c[z], a[r][z]);
        if constexpr (Flush) a[r][z] = flush16(a[r][z]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) _mm512_mask_storeu_ps(dots + r * kp + 16 * z, z + 1 < NZ ? 0xFFFF : last, a[r][z]);
}

template <bool Flush, int R>
void rows_pass(const float* xf, std::int64_t d, const float* ct, std::int64_t kp, float* dots) {
  for (std::int64_t col0 = 0; col0 < kp; col0 += 16 * kVectors) {
    const std::int64_t cols = std::min<std::int64_t>(16 * kVectors, kp - col0);
    const int nz = static_cast<int>((cols + 15) / 16);
    const __mmask16 last = cols % 16 == 0 ? 0xFFFF : 0x00FF;
    switch (nz) {
      case 4: chunk<Flush, R, 4>(xf, d, ct + col0, kp, last, dots + col0); break;
      case 3: chunk<Flush, R, 3>(xf, d, ct + col0, kp, last, dots + col0); break;
      case 2: chunk<Flush, R, 2>(xf, d, ct + col0, kp, last, dots + col0); break;
      default: chunk<Flush, R, 1>(xf, d, ct + col0, kp, last, dots + col0); break;
    }
  }
}

template <bool Flush>
void rows_any(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, float* dots) {
  switch (rows) {
    case 4: rows_pass<Flush, 4>(xf, d, ct, kp, dots); break;
    case 3: rows_pass<Flush, 3>(xf, d, ct, kp, dots); break;
    case 2: rows_pass<Flush, 2>(xf, d, ct, kp, dots); break;
    default: rows_pass<Flush, 1>(xf, d, ct, kp, dots); break;
  }
}

}  // namespace

void wide_panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                     float* dots) {
  if (flush_steps) {
    rows_any<true>(xf, rows, d, ct, kp, dots);
  } else {
    rows_any<false>(xf, rows, d, ct, kp, dots);
  }
}

}  // namespace deruzo::cluster::host

#pragma GCC pop_options
