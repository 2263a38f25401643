#pragma once
// The body of the Gram tile kernel, included by each width's file under its target. A cell's
// eight lanes are its group's eight leaf chains, each its own ascending fma chain, flushed
// by flush_lanes; the tile only shares each column load among the cells that read it.
#include <immintrin.h>

#include <cstdint>

#include "common/flush.hpp"

namespace deruzo::solver::host::detail {

// Step 16: the columns of a natural slice, each pointer at position lo and a position's
// eight values every sixteen floats (base unused).
template <int TA, int TB, int Step = 8, class Flush>
inline void gram_tile_body(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                           std::int64_t hi, float* carry, float* folded, Flush flush_lanes) {
  // A chain taken up again resumes from the value stored: the float is exact, so the
  // split of a leaf's positions changes no bit.
  __m256 z[TA][TB];
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < TB; ++j)
      z[i][j] = lo == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(carry + (i * TB + j) * 8);
  const float* pa[TA];
  const float* pb[TB];
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i) pa[i] = a[i] + (Step == 8 ? base + 8 * lo : 0);
#pragma GCC unroll 8
  for (int j = 0; j < TB; ++j) pb[j] = b[j] + (Step == 8 ? base + 8 * lo : 0);
  for (std::int64_t p = 0; p < Step * (hi - lo); p += Step) {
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
  if (folded == nullptr) {
#pragma GCC unroll 8
    for (int i = 0; i < TA; ++i)
#pragma GCC unroll 8
      for (int j = 0; j < TB; ++j) _mm256_storeu_ps(carry + (i * TB + j) * 8, z[i][j]);
    return;
  }
  // The first three levels of the cell's balanced fold, whose nodes over the eight leaves
  // of a whole group are that group's alone: adjacent lanes, then pairs, then halves, each
  // sum flushed. A sum and its mirror have the same bits, so every lane of a pair holds it.
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < TB; ++j) {
      __m256 x = z[i][j];
      x = flush8(_mm256_add_ps(x, _mm256_permute_ps(x, 0xB1)));
      x = flush8(_mm256_add_ps(x, _mm256_permute_ps(x, 0x4E)));
      x = flush8(_mm256_add_ps(x, _mm256_permute2f128_ps(x, x, 1)));
      folded[i * TB + j] = _mm256_cvtss_f32(x);
    }
}

}  // namespace deruzo::solver::host::detail
