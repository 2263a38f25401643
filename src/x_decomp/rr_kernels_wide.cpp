// The sixteen-lane (AVX-512) forms of the Jacobi round kernels, run only where
// core::wide_kernels() holds.
#include "x_decomp/rr_kernels.hpp"

#include <immintrin.h>

#include "common/flush.hpp"
#include "core/vec_lanes_wide.hpp"
#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_decomp/rr_kernels_body.hpp"

namespace deruzo::x_decomp::rr_kernels {

namespace {

// The lane type of the kernels: the shared sixteen lanes and what these kernels add.
struct RrLanes16 : core::Lanes16 {
  using Mask = __mmask16;
  // (The masked forms with every lane set here and in min and halve_bits_add: GCC 12 warns
  // on the unmasked ones' undefined source.)
  static T reverse(T v) {
    return _mm512_mask_permutexvar_ps(v, 0xFFFF, _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
  }
  static Mask first(int cnt) { return static_cast<Mask>((1u << cnt) - 1u); }
  static Mask last(int cnt) { return static_cast<Mask>(~((1u << (16 - cnt)) - 1u)); }
  // Masked-off lanes are neither read nor written, so they may lie outside the rows.
  static T load_mask(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static void store_mask(float* p, Mask m, T v) { _mm512_mask_storeu_ps(p, m, v); }
  static T select(Mask m, T yes, T no) { return _mm512_mask_mov_ps(no, m, yes); }
  static float fold(T v);  // the halving tree inside the vector: lane 0
  static T min(T x, T y) { return _mm512_mask_min_ps(x, 0xFFFF, x, y); }
  static T abs(T v) { return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF))); }
  static T bits(unsigned b) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b))); }
  // (bits(v) >> 1) + k and bits(v) + d, as integers.
  static T halve_bits_add(T v, unsigned k) {
    const __m512i b = _mm512_castps_si512(v);
    return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_mask_srli_epi32(b, 0xFFFF, b, 1), _mm512_set1_epi32(static_cast<int>(k))));
  }
  static T add_bits(T v, int d) { return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(v), _mm512_set1_epi32(d))); }
  static Mask lt(T x, T y) { return _mm512_cmp_ps_mask(x, y, _CMP_LT_OQ); }
  static Mask le(T x, T y) { return _mm512_cmp_ps_mask(x, y, _CMP_LE_OQ); }
  static Mask eq(T x, T y) { return _mm512_cmp_ps_mask(x, y, _CMP_EQ_OQ); }
  static Mask unord(T x) { return _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q); }
  static Mask mor(Mask a, Mask b) { return static_cast<Mask>(a | b); }
  static Mask mand(Mask a, Mask b) { return static_cast<Mask>(a & b); }
  static unsigned mask_bits(Mask m) { return m; }
};

float RrLanes16::fold(T v) { return detail::fold8(flush8(_mm256_add_ps(low8(v), high8(v)))); }

}  // namespace

void row_pair_wide(const RoundView& rv, std::int64_t R) { detail::row_pair_any<RrLanes16>(rv, R); }

void apply_rounds_wide(const HeldRounds& h, float* blocks, std::int64_t n, std::int64_t b0, std::int64_t b1) {
  detail::apply_rounds_t<RrLanes16>(h, blocks, n, b0, b1);
}

PairStats pair_stats_wide(const float* p, const float* q, std::int64_t n) {
  return detail::pair_stats_steps<RrLanes16, true>(p, q, n);
}

PairStats pair_stats_unflushed_wide(const float* p, const float* q, std::int64_t n) {
  return detail::pair_stats_steps<RrLanes16, false>(p, q, n);
}

void rotate_rows_wide(float* rp, float* rq, std::int64_t n, float c, float s) {
  detail::rotate_rows_steps<RrLanes16, true>(rp, rq, n, c, s);
}

void rotate_rows_unflushed_wide(float* rp, float* rq, std::int64_t n, float c, float s) {
  detail::rotate_rows_steps<RrLanes16, false>(rp, rq, n, c, s);
}

void roots_wide(const float* x, float* out, std::int64_t count) { detail::roots_t<RrLanes16>(x, out, count); }

void schur_rotations_wide(const float* app, const float* aqq, const float* apq, float* c, float* s,
                     std::int64_t count) {
  detail::schur_rotations_t<RrLanes16>(app, aqq, apq, c, s, count);
}

void onesided_rotations_wide(const float* al, const float* be, const float* ga, float* c, float* s,
                        std::uint8_t* rotate, std::int64_t count) {
  detail::onesided_rotations_t<RrLanes16>(al, be, ga, c, s, rotate, count);
}

}  // namespace deruzo::x_decomp::rr_kernels

#pragma GCC pop_options
