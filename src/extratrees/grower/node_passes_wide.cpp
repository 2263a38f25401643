// 16-lane passes: the range and count passes of node_passes_tile.hpp with one vector per 16
// columns and the comparison masks straight from the mask registers, and the threshold
// draw; the same rules, lane by lane, as the 8-lane forms.
#include <immintrin.h>

#include <limits>

#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/grower/node_passes.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "extratrees/grower/node_passes_tile.hpp"

namespace deruzo::extratrees::grower::node_passes {

namespace {

// The sixteen-lane type of the passes (node_passes_tile.hpp): the comparison masks are
// mask registers.
struct PassLanes16 : core::Lanes16 {
  using I = __m512i;
  // Counts are read and written unaligned, so n_left and the rows of acc may start at any int32.
  static I loadi(const std::int32_t* p) { return _mm512_loadu_si512(p); }
  static void storei(std::int32_t* p, I v) { _mm512_storeu_si512(p, v); }
  static I set1i(std::int32_t v) { return _mm512_set1_epi32(v); }
  // Lanes with a clear mask bit take the first argument, which is n itself, so they come through
  // unchanged.
  static I count_where(I n, Mask le) { return _mm512_mask_add_epi32(n, le, n, _mm512_set1_epi32(1)); }
  static I add_where(I s, Mask le, I y) { return _mm512_mask_add_epi32(s, le, s, y); }
};

}  // namespace

// Each block of 16 columns goes from hash to one generator output, to a fraction in [0, 1), to a
// point in the column's range. No state passes between blocks or nodes. Each block reads and
// writes 16 whole entries, so the width must be a multiple of 16.
void wide_draw_thresholds(const Ranges& r, std::int64_t width, const std::uint32_t* key_prefix, std::uint32_t node_id,
                          std::uint64_t seed, std::uint64_t candidates, float* thr) {
  // (The zero-masking forms with every lane set: GCC 12 warns on the unmasked ones'
  // undefined source.)
  const __m512i sd = _mm512_set1_epi64(static_cast<long long>(seed));
  const __m512i mult = _mm512_set1_epi64(static_cast<long long>(ensemble::host::kHostPcgMult));
  const __m512i one = _mm512_set1_epi64(1);
  const std::uint64_t usable = candidates & ~r.nan;
  for (std::int64_t j = 0; j < width; j += 16) {
    // The hash continues from the prefix over the node id's four bytes, low byte first, keeping
    // the low 32 bits of each product.
    __m512i h = _mm512_loadu_si512(key_prefix + j);
    for (int b = 0; b < 4; ++b)
      h = _mm512_mullo_epi32(_mm512_xor_si512(h, _mm512_set1_epi32(static_cast<int>((node_id >> (8 * b)) & 0xFFu))),
                             _mm512_set1_epi32(0x01000193));
    // The two halves' words meet through memory (an insert warns like the unmasked forms).
    alignas(64) std::uint32_t words[16];
    // The generator state is 64 bits wide, so the 16 hashes are handled eight at a time.
    for (int half = 0; half < 2; ++half) {
      const __m256i h8 =
          half == 0 ? _mm512_maskz_extracti64x4_epi64(0xFF, h, 0) : _mm512_maskz_extracti64x4_epi64(0xFF, h, 1);
      const __m512i h64 = _mm512_maskz_cvtepu32_epi64(0xFF, h8);
      // Doubling and adding one makes the increment odd, which the generator needs for its full
      // period.
      const __m512i inc = _mm512_add_epi64(_mm512_add_epi64(h64, h64), one);
      // Seeding from state 0 in closed form: one step leaves inc, the seed is added, and a second
      // step multiplies and adds inc.
      const __m512i st = _mm512_add_epi64(_mm512_mullo_epi64(_mm512_add_epi64(sd, inc), mult), inc);
      // The output is the low 32 bits of this xorshift, rotated right by the top five bits of the
      // state.
      const __m512i x = _mm512_maskz_srli_epi64(0xFF, _mm512_xor_si512(_mm512_maskz_srli_epi64(0xFF, st, 18), st), 27);
      const __m256i rot = _mm512_maskz_cvtepi64_epi32(0xFF, _mm512_maskz_srli_epi64(0xFF, st, 59));
      _mm256_store_si256(reinterpret_cast<__m256i*>(words + 8 * half),
                         _mm256_maskz_rorv_epi32(0xFF, _mm512_maskz_cvtepi64_epi32(0xFF, x), rot));
    }
    const __m512i w = _mm512_load_si512(words);
    // The top 24 bits convert to float exactly, so u is at most 1 - 2^-24. A range of 2 to 6 with
    // u = 0.25 gives t = 3.
    const __m512 u = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, w, 8)),
                                   _mm512_set1_ps(0x1p-24f));
    const __m512 mn = _mm512_load_ps(r.mn + j), mx = _mm512_load_ps(r.mx + j);
    const __m512 lo = flush16(mn), hi = flush16(mx);
    const __m512 d = flush16(_mm512_sub_ps(hi, lo));
    __m512 t = flush16(_mm512_fmadd_ps(u, d, lo));
    // Rounding can land t on hi, where x <= t would send every row left; lo still leaves the
    // maximum's rows on the right.
    t = _mm512_mask_mov_ps(t, _mm512_cmp_ps_mask(t, hi, _CMP_EQ_OQ), lo);
    // A column with no numbers has -inf <= +inf and is flat too. At mn = 4 the sum rounds back to
    // 4, so the next float above already counts as a range.
    const __mmask16 flat = _mm512_cmp_ps_mask(mx, _mm512_add_ps(mn, _mm512_set1_ps(1e-7f)), _CMP_LE_OQ);
    const auto keep = static_cast<__mmask16>(static_cast<__mmask16>(usable >> j) & static_cast<__mmask16>(~flat));
    // Dropped columns still need a NaN written, because the count pass compares all columns of the
    // width.
    _mm512_storeu_ps(thr + j, _mm512_mask_mov_ps(_mm512_set1_ps(std::numeric_limits<float>::quiet_NaN()), keep, t));
  }
}

void wide_range_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, std::int64_t p0, std::int64_t p1,
                     std::int64_t p_fetch, Ranges& ranges, bool nan_free) {
  by_width<16>(width, [&](auto nv) {
    // The choice is made outside the row loop; without the check, ranges.nan keeps the bits it
    // had.
    if (nan_free) detail::range_rows<PassLanes16, nv(), false>(x_rm, width, ids, p0, p1, p_fetch, ranges);
    else detail::range_rows<PassLanes16, nv(), true>(x_rm, width, ids, p0, p1, p_fetch, ranges);
  });
}

void wide_count_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, const std::int32_t* lab,
                     std::int64_t p0, std::int64_t p1, std::int64_t p_fetch, const float* thr, std::int64_t n_classes,
                     std::int32_t* n_left, std::int32_t* acc, std::uint64_t* masks, std::int64_t mask_base) {
  // Only the vector count is fixed here, as 3 for a width of 48. Results add to what n_left and
  // acc already hold, so the caller clears them before a node's first rows.
  by_width<16>(width, [&](auto nv) {
    detail::count_rows<PassLanes16, nv()>(x_rm, width, ids, lab, p0, p1, p_fetch, thr, n_classes, n_left, acc, masks,
                                          mask_base);
  });
}

}  // namespace deruzo::extratrees::grower::node_passes

#pragma GCC pop_options
