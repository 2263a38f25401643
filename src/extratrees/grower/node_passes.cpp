// 8-lane passes and the per-process choice of form.
#include "extratrees/grower/node_passes.hpp"

#include <immintrin.h>

#include <limits>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/grower/node_passes_tile.hpp"

namespace deruzo::extratrees::grower::node_passes {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The eight-lane type of the passes (node_passes_tile.hpp): the comparison masks are
// vectors of all-ones lanes, so a count subtracts them.
struct PassLanes8 : core::Lanes8 {
  using I = __m256i;
  static I loadi(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void storei(std::int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static I set1i(std::int32_t v) { return _mm256_set1_epi32(v); }
  static I count_where(I n, Mask le) { return _mm256_sub_epi32(n, le); }
  // The mask is all ones or all zeros in a lane, so the AND yields y or 0 and the sum needs no
  // branch. With s = 10 and y = -3, a lane that passes the comparison gives 7 and one that fails
  // stays at 10.
  static I add_where(I s, Mask le, I y) { return _mm256_add_epi32(s, _mm256_and_si256(le, y)); }
};

// Low 64 bits of a * b, four lanes (AVX2 has no 64-bit multiply).
__m256i mul64(__m256i a, __m256i b) {
  // With a = ah * 2^32 + al and b likewise, the product is al*bl + (ah*bl + al*bh) * 2^32; the
  // ah*bh term is a multiple of 2^64 and drops out. Carries out of the cross sum are lost in the
  // shift as well.
  const __m256i lo = _mm256_mul_epu32(a, b);
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b), _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
  return _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32));
}

// The first PCG32 output of the streams (seed, h) for four 64-bit lanes of h, in the low
// 32 bits of each lane.
__m256i pcg_first(__m256i h, __m256i seed) {
  const __m256i mult = _mm256_set1_epi64x(static_cast<long long>(ensemble::host::kHostPcgMult));
  // The increment 2h + 1 is odd for every h, which PCG needs for a full period.
  const __m256i inc = _mm256_add_epi64(_mm256_add_epi64(h, h), _mm256_set1_epi64x(1));
  // Seeding from state 0 takes a step, which leaves inc, then adds the seed and steps again.
  // Written out, that is one multiply: (seed + inc) * mult + inc.
  const __m256i st = _mm256_add_epi64(mul64(_mm256_add_epi64(seed, inc), mult), inc);
  const __m256i x = _mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(st, 18), st), 27);
  // The top five bits of the state give a rotation from 0 to 31.
  const __m256i rot = _mm256_srli_epi64(st, 59);
  const __m256i mask = _mm256_set1_epi64x(0xFFFFFFFFll);
  const __m256i xl = _mm256_and_si256(x, mask);
  // rotr32 on the low words; a rotate by 0 keeps x (the left shift by 32 gives 0).
  const __m256i left = _mm256_and_si256(_mm256_sllv_epi64(xl, _mm256_sub_epi64(_mm256_set1_epi64x(32), rot)), mask);
  return _mm256_or_si256(_mm256_srlv_epi64(xl, rot), left);
}

}  // namespace

// Writes one threshold per column, uniform between the column's min and max, or NaN where the
// column must not be split. The draw depends only on the seed, the column's key prefix and
// node_id, so neither the order of nodes nor the number of tasks changes it. Eight floats are
// stored at a time, so width must be a multiple of 8 and thr must hold the padding columns too.
void draw_thresholds(const Ranges& r, std::int64_t width, const std::uint32_t* key_prefix, std::uint32_t node_id,
                     std::uint64_t seed, std::uint64_t candidates, float* thr) {
  // Both forms have to give identical bits, or the tree would depend on the CPU it was grown on.
  if (core::wide_kernels()) {
    wide_draw_thresholds(r, width, key_prefix, node_id, seed, candidates, thr);
    return;
  }
  const __m256i sd = _mm256_set1_epi64x(static_cast<long long>(seed));
  for (std::int64_t j = 0; j < width; j += 8) {
    __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key_prefix + j));
    // Continues a 32-bit FNV-1a hash from each column's prefix with the four bytes of node_id,
    // lowest first. For node 0x0102 these are 2, 1, 0, 0; the zero bytes still multiply, so they
    // cannot be skipped.
    for (int b = 0; b < 4; ++b)
      h = _mm256_mullo_epi32(_mm256_xor_si256(h, _mm256_set1_epi32(static_cast<int>((node_id >> (8 * b)) & 0xFFu))),
                             _mm256_set1_epi32(0x01000193));
    const __m256i lo = pcg_first(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(h)), sd);
    const __m256i hi = pcg_first(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(h, 1)), sd);
    // The low words of the eight lanes, in column order.
    const __m256i words = _mm256_permutevar8x32_epi32(
        _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), 0x88)),
        _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    // The shift leaves 24 bits, which a float holds exactly, so u lies in [0, 1) and never rounds
    // up to 1. The word 0x80000000 becomes 2^23 and then 0.5.
    const __m256 u = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(words, 8)), _mm256_set1_ps(0x1p-24f));
    // These are aligned loads: mn and mx must sit on 32-byte boundaries.
    const __m256 mn = _mm256_load_ps(r.mn + j), mx = _mm256_load_ps(r.mx + j);
    const __m256 lo_v = flush8(mn), hi_v = flush8(mx);
    const __m256 d = flush8(_mm256_sub_ps(hi_v, lo_v));
    __m256 t = flush8(_mm256_fmadd_ps(u, d, lo_v));
    // Rounding can lift t to the max, and every value would then be at or below it. With min
    // 16777216, max 16777218 and u = 0.75, the sum 16777217.5 rounds to the max, so t falls back
    // to the min.
    t = _mm256_blendv_ps(t, lo_v, _mm256_cmp_ps(t, hi_v, _CMP_EQ_OQ));
    // Splittable: no NaN and not max <= min + 1e-7f; and a candidate.
    const __m256 flat = _mm256_cmp_ps(mx, _mm256_add_ps(mn, _mm256_set1_ps(1e-7f)), _CMP_LE_OQ);
    // Bit c of both masks stands for column c. At j = 8, candidate column 10 becomes bit 2, and
    // the compare below turns it into an all-ones lane 2.
    const auto lane_bits = static_cast<std::uint32_t>((candidates & ~r.nan) >> j) & 0xFFu;
    const __m256i sel = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lane_bits)),
                                                            _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128)),
                                           _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128));
    const __m256 keep = _mm256_andnot_ps(flat, _mm256_castsi256_ps(sel));
    _mm256_storeu_ps(thr + j, _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::quiet_NaN()), t, keep));
  }
}

// Must run before the first rows are taken in. A column that receives no value keeps min = +inf
// and max = -inf, which the flat test in draw_thresholds rejects.
void Ranges::reset() {
  for (std::int64_t c = 0; c < kMaxWidth; ++c) {
    mn[c] = kInf;
    mx[c] = -kInf;
  }
  nan = 0;
}

// Merges the range of another run of rows into this one. On a tie the value already here stays, so
// where 0.0 meets -0.0 the order of the folds decides the sign.
void Ranges::fold(const Ranges& later, std::int64_t width) {
  for (std::int64_t c = 0; c < width; ++c) {
    mn[c] = later.mn[c] < mn[c] ? later.mn[c] : mn[c];
    mx[c] = later.mx[c] > mx[c] ? later.mx[c] : mx[c];
  }
  nan |= later.nan;
}

// Takes the rows ids[p0, p1) into ranges. Pass nan_free as true only if the matrix holds no NaN.
void range_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, std::int64_t p0, std::int64_t p1,
                std::int64_t p_fetch, Ranges& ranges, bool nan_free) {
  if (core::wide_kernels()) {
    wide_range_pass(x_rm, width, ids, p0, p1, p_fetch, ranges, nan_free);
    return;
  }
  // nv carries its value in its type, so nv() can be a template argument; width and NaN handling
  // are thus chosen once per pass, not per row.
  by_width<8>(width, [&](auto nv) {
    if (nan_free) detail::range_rows<PassLanes8, nv(), false>(x_rm, width, ids, p0, p1, p_fetch, ranges);
    else detail::range_rows<PassLanes8, nv(), true>(x_rm, width, ids, p0, p1, p_fetch, ranges);
  });
}

void count_pass(const float* x_rm, std::int64_t width, const std::int32_t* ids, const std::int32_t* lab,
                std::int64_t p0, std::int64_t p1, std::int64_t p_fetch, const float* thr, std::int64_t n_classes,
                std::int32_t* n_left, std::int32_t* acc, std::uint64_t* masks, std::int64_t mask_base) {
  if (core::wide_kernels()) {
    wide_count_pass(x_rm, width, ids, lab, p0, p1, p_fetch, thr, n_classes, n_left, acc, masks, mask_base);
    return;
  }
  // The labels and n_classes go through unchanged; only the width picks the instantiation here.
  by_width<8>(width, [&](auto nv) {
    detail::count_rows<PassLanes8, nv()>(x_rm, width, ids, lab, p0, p1, p_fetch, thr, n_classes, n_left, acc, masks,
                                         mask_base);
  });
}

}  // namespace deruzo::extratrees::grower::node_passes
