// The eight-lane (AVX2) forms of the Jacobi round kernels.
#include "x_decomp/rr_kernels.hpp"

#include <immintrin.h>

#include "common/flush.hpp"
#include "core/vec_lanes.hpp"
#include "x_decomp/rr_kernels_body.hpp"

namespace deruzo::x_decomp::rr_kernels {

namespace {

// The lane type of the kernels: the shared eight lanes and what these kernels add.
struct RrLanes8 : core::Lanes8 {
  using Mask = __m256i;
  static T reverse(T v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
  // Lanes [0, cnt) and [8 - cnt, 8).
  static Mask first(int cnt) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(cnt), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
  static Mask last(int cnt) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(cnt), _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  }
  // Masked-off lanes are neither read nor written, so they may lie outside the rows.
  static T load_mask(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
  static void store_mask(float* p, Mask m, T v) { _mm256_maskstore_ps(p, m, v); }
  static T select(Mask m, T yes, T no) { return _mm256_blendv_ps(no, yes, _mm256_castsi256_ps(m)); }
  static float fold(T v);  // the halving tree inside the vector: lane 0
  static T min(T x, T y) { return _mm256_min_ps(x, y); }
  static T abs(T v) { return _mm256_and_ps(v, bits(0x7FFFFFFFu)); }
  static T bits(unsigned b) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b))); }
  // (bits(v) >> 1) + k and bits(v) + d, as integers.
  static T halve_bits_add(T v, unsigned k) {
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_srli_epi32(_mm256_castps_si256(v), 1), _mm256_set1_epi32(static_cast<int>(k))));
  }
  static T add_bits(T v, int d) { return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(v), _mm256_set1_epi32(d))); }
  static Mask lt(T x, T y) { return _mm256_castps_si256(_mm256_cmp_ps(x, y, _CMP_LT_OQ)); }
  static Mask le(T x, T y) { return _mm256_castps_si256(_mm256_cmp_ps(x, y, _CMP_LE_OQ)); }
  static Mask eq(T x, T y) { return _mm256_castps_si256(_mm256_cmp_ps(x, y, _CMP_EQ_OQ)); }
  static Mask unord(T x) { return _mm256_castps_si256(_mm256_cmp_ps(x, x, _CMP_UNORD_Q)); }
  static Mask mor(Mask a, Mask b) { return _mm256_or_si256(a, b); }
  static Mask mand(Mask a, Mask b) { return _mm256_and_si256(a, b); }
  static unsigned mask_bits(Mask m) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }
};

float RrLanes8::fold(T v) { return detail::fold8(v); }

}  // namespace

void row_pair(const RoundView& rv, std::int64_t R) { detail::row_pair_any<RrLanes8>(rv, R); }

void apply_rounds(const HeldRounds& h, float* blocks, std::int64_t n, std::int64_t b0, std::int64_t b1) {
  detail::apply_rounds_t<RrLanes8>(h, blocks, n, b0, b1);
}

PairStats pair_stats(const float* p, const float* q, std::int64_t n) {
  return detail::pair_stats_steps<RrLanes8, true>(p, q, n);
}

PairStats pair_stats_unflushed(const float* p, const float* q, std::int64_t n) {
  return detail::pair_stats_steps<RrLanes8, false>(p, q, n);
}

void rotate_rows(float* rp, float* rq, std::int64_t n, float c, float s) {
  detail::rotate_rows_steps<RrLanes8, true>(rp, rq, n, c, s);
}

void rotate_rows_unflushed(float* rp, float* rq, std::int64_t n, float c, float s) {
  detail::rotate_rows_steps<RrLanes8, false>(rp, rq, n, c, s);
}

void roots(const float* x, float* out, std::int64_t count) { detail::roots_t<RrLanes8>(x, out, count); }

void schur_rotations(const float* app, const float* aqq, const float* apq, float* c, float* s,
                     std::int64_t count) {
  detail::schur_rotations_t<RrLanes8>(app, aqq, apq, c, s, count);
}

void onesided_rotations(const float* al, const float* be, const float* ga, float* c, float* s,
                        std::uint8_t* rotate, std::int64_t count) {
  detail::onesided_rotations_t<RrLanes8>(al, be, ga, c, s, rotate, count);
}

}  // namespace deruzo::x_decomp::rr_kernels
