#include "x_ann/host/ivf_scan.hpp"

#include <immintrin.h>

#include <cstdint>

#include "core/flush.hpp"
#include "core/isa.hpp"

namespace deruzo::x_ann::host {
namespace {

// Element offsets r·stride of eight rows (lanes past nb repeat row 0): as one 32-bit index
// vector when every offset + stride fits int32, else as two 4-lane 64-bit halves.
struct Lanes8 {
  bool narrow;
  __m256i idx, lo, hi;
};
Lanes8 lane_offsets(const std::int32_t* rows, int nb, std::int64_t stride) {
  alignas(32) std::int64_t o[8];
  alignas(32) std::int32_t o32[8];
  bool narrow = true;
  for (int i = 0; i < 8; ++i) {
    o[i] = static_cast<std::int64_t>(rows[i < nb ? i : 0]) * stride;
    narrow = narrow && o[i] + stride <= INT32_MAX;
    o32[i] = static_cast<std::int32_t>(o[i]);
  }
  return {narrow, _mm256_load_si256(reinterpret_cast<const __m256i*>(o32)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(o)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(o + 4))};
}

// codes[offset + s] of the eight lanes, 0 <= s < stride.
__m256i gather(const std::int32_t* codes, const Lanes8& at, std::int64_t s) {
  const int* base = reinterpret_cast<const int*>(codes);
  if (at.narrow) {
    return _mm256_i32gather_epi32(base, _mm256_add_epi32(at.idx, _mm256_set1_epi32(static_cast<int>(s))), 4);
  }
  const __m256i add = _mm256_set1_epi64x(s);
  const __m128i a = _mm256_i64gather_epi32(base, _mm256_add_epi64(at.lo, add), 4);
  const __m128i b = _mm256_i64gather_epi32(base, _mm256_add_epi64(at.hi, add), 4);
  return _mm256_set_m128i(b, a);
}

void store(__m256 acc, int nb, float* out) {
  alignas(32) float v[8];
  _mm256_store_ps(v, acc);
  for (int i = 0; i < nb; ++i) out[i] = v[i];
}

void pq8(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim, const float* lut,
         std::int64_t n_codes, float* out) {
  const Lanes8 at = lane_offsets(rows, nb, pq_dim);
  __m256 acc = _mm256_setzero_ps();
  for (std::int64_t s = 0; s < pq_dim; ++s) {
    const __m256 v = _mm256_i32gather_ps(lut + s * n_codes, gather(codes, at, s), 4);
    acc = flush8(_mm256_add_ps(acc, v));
  }
  store(acc, nb, out);
}

void sq8(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim, const float* qr,
         const float* vp, const float* dp, float* out) {
  const Lanes8 at = lane_offsets(rows, nb, dim);
  __m256 acc = _mm256_setzero_ps();
  for (std::int64_t j = 0; j < dim; ++j) {
    const __m256 c = _mm256_cvtepi32_ps(gather(codes, at, j));
    const __m256 dec = flush8(_mm256_fmadd_ps(c, _mm256_set1_ps(dp[j]), _mm256_set1_ps(vp[j])));
    const __m256 t = flush8(_mm256_sub_ps(_mm256_set1_ps(qr[j]), dec));
    acc = flush8(_mm256_fmadd_ps(t, t, acc));
  }
  store(acc, nb, out);
}

void rabitq8(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words, std::int64_t d_pad,
             const float* qr, float* out) {
  const Lanes8 at = lane_offsets(rows, nb, words);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 acc = _mm256_setzero_ps();
  for (std::int64_t w = 0; w < words; ++w) {
    __m256i word = gather(codes, at, w);
    const std::int64_t bits = d_pad - 32 * w < 32 ? d_pad - 32 * w : 32;
    for (std::int64_t b = 0; b < bits; ++b) {
      const __m256 v = _mm256_set1_ps(qr[32 * w + b]);
      // Bit b moved to the sign position picks +v, else -v.
      const __m256 pick = _mm256_castsi256_ps(_mm256_slli_epi32(word, 31));
      acc = flush8(_mm256_add_ps(acc, _mm256_blendv_ps(_mm256_xor_ps(v, sign), v, pick)));
      word = _mm256_srli_epi32(word, 1);
    }
  }
  store(acc, nb, out);
}

}  // namespace

void pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                    const float* lut, std::int64_t n_codes, float* out) {
  if (core::wide_kernels()) return wide_pq_score_batch(rows, nb, codes, pq_dim, lut, n_codes, out);
  for (int i = 0; i < nb; i += 8) pq8(rows + i, nb - i < 8 ? nb - i : 8, codes, pq_dim, lut, n_codes, out + i);
}

void sq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim,
                    const float* qr, const float* vp, const float* dp, float* out) {
  if (core::wide_kernels()) return wide_sq_score_batch(rows, nb, codes, dim, qr, vp, dp, out);
  for (int i = 0; i < nb; i += 8) sq8(rows + i, nb - i < 8 ? nb - i : 8, codes, dim, qr, vp, dp, out + i);
}

void rabitq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                        std::int64_t d_pad, const float* qr, float* out) {
  if (core::wide_kernels()) return wide_rabitq_score_batch(rows, nb, codes, words, d_pad, qr, out);
  for (int i = 0; i < nb; i += 8) rabitq8(rows + i, nb - i < 8 ? nb - i : 8, codes, words, d_pad, qr, out + i);
}

}  // namespace deruzo::x_ann::host
