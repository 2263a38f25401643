// The eight-lane (AVX2) forms of the Jacobi round kernels.
#include "x_decomp/rr_kernels.hpp"

#include <immintrin.h>

#include "core/flush.hpp"
#include "x_decomp/rr_kernels_body.hpp"

namespace deruzo::x_decomp::rr_kernels {

namespace {

struct RrLanes8 {
  using T = __m256;
  using Mask = __m256i;
  static constexpr int W = 8;
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T set1(float x) { return _mm256_set1_ps(x); }
  static T zero() { return _mm256_setzero_ps(); }
  static T flush(T v) { return flush8(v); }
  static T neg(T v) { return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)); }
  static T add(T x, T y) { return _mm256_add_ps(x, y); }
  static T mul(T x, T y) { return _mm256_mul_ps(x, y); }
  static T fma(T x, T y, T z) { return _mm256_fmadd_ps(x, y, z); }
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
};

float RrLanes8::fold(T v) { return detail::fold8(v); }

}  // namespace

void row_pair(const RoundView& rv, std::int64_t R) { detail::row_pair_any<RrLanes8>(rv, R); }

void apply_rounds(const HeldRounds& h, float* blocks, std::int64_t n, std::int64_t b0, std::int64_t b1) {
  detail::apply_rounds_t<RrLanes8>(h, blocks, n, b0, b1);
}

PairStats pair_stats(const float* p, const float* q, std::int64_t n) {
  return detail::pair_stats_t<RrLanes8>(p, q, n);
}

void rotate_rows(float* rp, float* rq, std::int64_t n, float c, float s) {
  detail::rotate_rows_t<RrLanes8>(rp, rq, n, c, s);
}

}  // namespace deruzo::x_decomp::rr_kernels
