// The AVX-512 form of the Gram tile kernel: the same eight-lane chains, two cells to a
// 16-lane register. A cell (i, 2h) takes the low half and (i, 2h + 1) the high half: the
// a column's eight values are broadcast to both halves, the two b columns' values sit
// side by side, so one fma steps both cells' leaf chains.
#include "solver/host/cd_gram.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include <immintrin.h>

#include "core/flush_wide.hpp"

namespace deruzo::solver::host::detail {
namespace {

// Paired: the columns of a natural slice (base unused), each pointer at position lo, a
// position's values every sixteen floats, and the b pointers of even places at the start of
// a pair of columns, whose sixteen values are one load.
template <bool Flushed, bool Paired = false>
inline void tile_body(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                      std::int64_t hi, float* carry, float* folded) {
  constexpr int TA = kTileA16, TH = kTileB16 / 2;
  // A chain taken up again resumes from the value stored: the float is exact, so the
  // split of a leaf's positions changes no bit. The two cells of a register are adjacent
  // slots, so their carries are one 16-float run.
  __m512 z[TA][TH];
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i)
#pragma GCC unroll 8
    for (int h = 0; h < TH; ++h)
      z[i][h] = lo == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(carry + (i * kTileB16 + 2 * h) * 8);
  const float* pa[TA];
  const float* pb[2 * TH];
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i) pa[i] = a[i] + (Paired ? 0 : base + 8 * lo);
#pragma GCC unroll 8
  for (int j = 0; j < 2 * TH; ++j) pb[j] = b[j] + (Paired ? 0 : base + 8 * lo);
  constexpr int Step = Paired ? 16 : 8;
  for (std::int64_t p = 0; p < Step * (hi - lo); p += Step) {
    __m512 u[TA];
#pragma GCC unroll 8
    for (int i = 0; i < TA; ++i) u[i] = _mm512_maskz_broadcast_f32x8(0xFFFF, _mm256_loadu_ps(pa[i] + p));
#pragma GCC unroll 8
    for (int h = 0; h < TH; ++h) {
      const __m512 v = Paired ? _mm512_loadu_ps(pb[2 * h] + p)
                              : join8(_mm256_loadu_ps(pb[2 * h] + p), _mm256_loadu_ps(pb[2 * h + 1] + p));
#pragma GCC unroll 8
      for (int i = 0; i < TA; ++i) {
        z[i][h] = _mm512_fmadd_ps(u[i], v, z[i][h]);
        if constexpr (Flushed) z[i][h] = flush16(z[i][h]);
      }
    }
  }
  if (folded == nullptr) {
#pragma GCC unroll 8
    for (int i = 0; i < TA; ++i)
#pragma GCC unroll 8
      for (int h = 0; h < TH; ++h) _mm512_storeu_ps(carry + (i * kTileB16 + 2 * h) * 8, z[i][h]);
    return;
  }
  // The first three fold levels of each half's cell, as in the eight-lane form: adjacent
  // lanes, then pairs, then the two quarters of the half, each sum flushed.
#pragma GCC unroll 8
  for (int i = 0; i < TA; ++i)
#pragma GCC unroll 8
    for (int h = 0; h < TH; ++h) {
      __m512 x = z[i][h];
      x = flush16(_mm512_add_ps(x, _mm512_maskz_permute_ps(0xFFFF, x, 0xB1)));
      x = flush16(_mm512_add_ps(x, _mm512_maskz_permute_ps(0xFFFF, x, 0x4E)));
      x = flush16(_mm512_add_ps(x, _mm512_maskz_shuffle_f32x4(0xFFFF, x, x, 0xB1)));
      folded[i * kTileB16 + 2 * h] = _mm512_cvtss_f32(x);
      folded[i * kTileB16 + 2 * h + 1] = _mm256_cvtss_f32(high8(x));
    }
}

}  // namespace

void gram_tile_wide(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                    std::int64_t hi, float* carry, float* folded) {
  tile_body<true>(a, b, base, lo, hi, carry, folded);
}

void gram_tile_wide_unflushed(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                              std::int64_t hi, float* carry, float* folded) {
  tile_body<false>(a, b, base, lo, hi, carry, folded);
}

void gram_tile_wide_paired(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                           std::int64_t hi, float* carry, float* folded) {
  tile_body<true, true>(a, b, base, lo, hi, carry, folded);
}

void gram_tile_wide_paired_unflushed(const float* const* a, const float* const* b, std::int64_t base,
                                     std::int64_t lo, std::int64_t hi, float* carry, float* folded) {
  tile_body<false, true>(a, b, base, lo, hi, carry, folded);
}

void axpy_rows_wide(const float* x, float w, float* r, std::int64_t n) {
  const __m512 wv = _mm512_set1_ps(w);
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(r + i, flush16(_mm512_fmadd_ps(_mm512_loadu_ps(x + i), wv, _mm512_loadu_ps(r + i))));
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_storeu_ps(r + i, m,
                          flush16(_mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x + i), wv, _mm512_maskz_loadu_ps(m, r + i))));
  }
}

}  // namespace deruzo::solver::host::detail

#pragma GCC pop_options
