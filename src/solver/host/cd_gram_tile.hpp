#pragma once
// The body of the Gram tile kernel, included by each width's file under its target. A cell's
// eight lanes are its group's eight leaf chains, each its own ascending flushed fma chain;
// the tile only shares each column load among the cells that read it.
#include <immintrin.h>

#include <cstdint>

namespace deruzo::solver::host::detail {

template <int TA, int TB, class Flush>
inline void gram_tile_body(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                           std::int64_t hi, float* out, Flush flush_lanes) {
  // A chain taken up again resumes from the value stored: the float is exact, so the
  // split of a leaf's positions changes no bit.
  __m256 z[TA][TB];
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < TB; ++j)
      z[i][j] = lo == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(out + (i * TB + j) * 8);
  const float* pa[TA];
  const float* pb[TB];
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i) pa[i] = a[i] + base;
#pragma GCC unroll 8
  for (int j = 0; j < TB; ++j) pb[j] = b[j] + base;
  for (std::int64_t p = 8 * lo; p < 8 * hi; p += 8) {
    __m256 u[TA];
#pragma GCC unroll 8
    for (int i = 0; i < TA; ++i) u[i] = _mm256_loadu_ps(pa[i] + p);
#pragma GCC unroll 8
    for (int j = 0; j < TB; ++j) {
      const __m256 v = _mm256_loadu_ps(pb[j] + p);
#pragma GCC unroll 8
      for (int i = 0; i < TA; ++i) z[i][j] = flush_lanes(_mm256_fmadd_ps(u[i], v, z[i][j]));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < TB; ++j) _mm256_storeu_ps(out + (i * TB + j) * 8, z[i][j]);
}

}  // namespace deruzo::solver::host::detail
