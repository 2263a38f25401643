// 16-lane tile of the engine's short-chain path (gemm_engine_fold.cpp): 6 rows × 32
// columns, the running chains and the fold both in registers. Same steps per lane as the
// 8-lane tile, so both give the same bits.
#include <immintrin.h>

#include "core/flush_wide.hpp"
#include "gemm/host/gemm_engine_tile.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::gemm::host::engine_detail {
namespace {

// `len` steps of every chain of the tile; with L > 0 exactly L steps, unrolled, so that a
// short chain's end costs no mispredicted loop exit.
template <bool Flush, int NG, int L>
[[gnu::always_inline]] inline void steps16(const float* a, const float* const (&bq)[2], i64 len,
                                           __m512 (&z)[kMr][NG]) {
  const i64 count = L > 0 ? L : len;
#pragma GCC unroll 32
  for (i64 p = 0; p < count; ++p) {
    if constexpr (L == 0) asm("");  // keeps the loop of unknown length rolled
    __m512 bv[NG];
#pragma GCC unroll 2
    for (int q = 0; q < NG; ++q) bv[q] = _mm512_load_ps(bq[q] + p * kNr);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      const __m512 x = _mm512_set1_ps(a[p * kMr + r]);
#pragma GCC unroll 2
      for (int q = 0; q < NG; ++q) {
        z[r][q] = _mm512_fmadd_ps(x, bv[q], z[r][q]);
        if constexpr (Flush) z[r][q] = flush16(z[r][q]);
      }
    }
  }
}

// Every chain of the tile, unflushed or flushed at every step. The unflushed pass stores
// nothing when a subnormal fed one of its steps (the denormal-operand flag rose), so a
// tile whose start and results share memory (the output in place) can be run again.
template <bool Flush, int NG>
[[gnu::noinline]] void fold16(const Job& j, i64 b, i64 g, const float* start, i64 ss, float* out, i64 os) {
  __m512 f[kMr][NG], z[kMr][NG];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 2
    for (int q = 0; q < NG; ++q)
      f[r][q] = j.subtract ? flush16(_mm512_loadu_ps(start + r * ss + q * kNr)) : _mm512_setzero_ps();
  // Every chain is one segment here: chain t covers [t·chain, min((t + 1)·chain, k)).
  for (i64 t = 0; t < j.nseg; ++t) {
    const i64 len = t + 1 < j.nseg ? j.chain : j.k - t * j.chain;
    const float* a = a_slice(j, t, b);
    const float* const bq[2] = {b_slice(j, t, g), b_slice(j, t, g + NG - 1)};
    const bool from_start = t == 0 && j.accumulate;
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 2
      for (int q = 0; q < NG; ++q)
        z[r][q] = from_start ? flush16(_mm512_loadu_ps(start + r * ss + q * kNr)) : _mm512_setzero_ps();
    if (len == 32) {
      steps16<Flush, NG, 32>(a, bq, len, z);
    } else {
      steps16<Flush, NG, 0>(a, bq, len, z);
    }
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 2
      for (int q = 0; q < NG; ++q) {
        f[r][q] = j.subtract ? _mm512_sub_ps(f[r][q], z[r][q]) : _mm512_add_ps(f[r][q], z[r][q]);
        if constexpr (Flush) f[r][q] = flush16(f[r][q]);
      }
  }
  if (!Flush && (read_csr() & kDenormalFlag) != 0) return;
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 2
    for (int q = 0; q < NG; ++q) _mm512_storeu_ps(out + r * os + q * kNr, flush16(f[r][q]));
}

template <int NG>
void fold16_checked(const Job& j, i64 b, i64 g, const float* start, i64 ss, float* out, i64 os) {
  // The unflushed fold stores nothing when the flag rose.
  core::unflushed_else_flushed(
      j.clean_csr, j.fast, [&] { fold16<false, NG>(j, b, g, start, ss, out, os); },
      [&] { fold16<true, NG>(j, b, g, start, ss, out, os); });
}

}  // namespace

void wide_fold_tile(const Job& j, i64 b, i64 g, int groups, const float* start, i64 ss, float* out, i64 os) {
  if (groups == 2) {
    fold16_checked<2>(j, b, g, start, ss, out, os);
  } else {
    fold16_checked<1>(j, b, g, start, ss, out, os);
  }
}

}  // namespace deruzo::gemm::host::engine_detail

#pragma GCC pop_options
