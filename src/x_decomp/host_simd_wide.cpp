// The 6 × 16 tile of the 8-lane kernel widened to 6 × 32 with the same per-element steps:
// every lane is still one element's chain in inner-index order, so the bits are those of
// the 8-lane form.
#include "x_decomp/host_simd_wide.hpp"

#include <immintrin.h>

#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::x_decomp::host_simd {
namespace {

constexpr unsigned kTinyFlags = 0x02u | 0x10u;  // denormal operand, underflow
constexpr int kAcc = 12;                        // 6 rows × 2 column groups

inline void pin(__m512 (&c)[kAcc]) {
  for (auto& v : c) asm volatile("" : "+v"(v));
}

inline bool any_subnormal(const __m512 (&c)[kAcc]) {
  __mmask16 differ = 0;
  for (const auto& v : c)
    differ |= _mm512_cmpneq_epi32_mask(_mm512_castps_si512(flush16(v)), _mm512_castps_si512(v));
  return differ != 0;
}

template <bool Flush>
inline __m512 step(__m512 a, __m512 b, __m512 acc) {
  const __m512 r = _mm512_fmadd_ps(a, b, acc);
  if constexpr (Flush) return flush16(r);
  return r;
}

template <bool Flush>
inline void micro(const float* ap, const float* bp0, const float* bp1, std::int64_t len, __m512 (&c)[kAcc]) {
  __m512 c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4], c5 = c[5];
  __m512 c6 = c[6], c7 = c[7], c8 = c[8], c9 = c[9], c10 = c[10], c11 = c[11];
  for (std::int64_t p = 0; p < len; ++p) {
    const __m512 b0 = _mm512_loadu_ps(bp0 + 16 * p);
    const __m512 b1 = _mm512_loadu_ps(bp1 + 16 * p);
    const float* a = ap + 6 * p;
    __m512 av = _mm512_set1_ps(a[0]);
    c0 = step<Flush>(av, b0, c0);
    c1 = step<Flush>(av, b1, c1);
    av = _mm512_set1_ps(a[1]);
    c2 = step<Flush>(av, b0, c2);
    c3 = step<Flush>(av, b1, c3);
    av = _mm512_set1_ps(a[2]);
    c4 = step<Flush>(av, b0, c4);
    c5 = step<Flush>(av, b1, c5);
    av = _mm512_set1_ps(a[3]);
    c6 = step<Flush>(av, b0, c6);
    c7 = step<Flush>(av, b1, c7);
    av = _mm512_set1_ps(a[4]);
    c8 = step<Flush>(av, b0, c8);
    c9 = step<Flush>(av, b1, c9);
    av = _mm512_set1_ps(a[5]);
    c10 = step<Flush>(av, b0, c10);
    c11 = step<Flush>(av, b1, c11);
  }
  c[0] = c0, c[1] = c1, c[2] = c2, c[3] = c3, c[4] = c4, c[5] = c5;
  c[6] = c6, c[7] = c7, c[8] = c8, c[9] = c9, c[10] = c10, c[11] = c11;
}

}  // namespace

void wide_tile_6x32(const float* ap, const float* bp0, const float* bp1, std::int64_t len, float* tile,
                    unsigned clean) {
  __m512 acc[kAcc];
  for (int i = 0; i < kAcc; ++i) acc[i] = _mm512_load_ps(tile + 16 * i);
  pin(acc);
  micro<false>(ap, bp0, bp1, len, acc);
  pin(acc);
  // A subnormal met anywhere in the tile (flag raised, or left at the end): the flushed
  // form again from the start, as the 8-lane tile does.
  if ((_mm_getcsr() & kTinyFlags) != 0 || any_subnormal(acc)) {
    for (int i = 0; i < kAcc; ++i) acc[i] = _mm512_load_ps(tile + 16 * i);
    micro<true>(ap, bp0, bp1, len, acc);
    pin(acc);
    _mm_setcsr(clean);
  }
  for (int i = 0; i < kAcc; ++i) _mm512_store_ps(tile + 16 * i, acc[i]);
}

}  // namespace deruzo::x_decomp::host_simd

#pragma GCC pop_options
