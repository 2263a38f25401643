// 16-lane batch scoring: one lane per row, each row's sum in the order of the 8-lane form.
#include <immintrin.h>

#include <cstdint>

#include "core/flush_wide.hpp"
#include "x_ann/host/ivf_scan.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::x_ann::host {
namespace {

// Element offsets r·stride of sixteen rows (lanes past nb repeat row 0): as one 32-bit index
// vector when every offset + stride fits int32, else as two 64-bit halves.
struct Lanes16 {
  bool narrow;
  __m512i idx, lo, hi;
};
Lanes16 lane_offsets(const std::int32_t* rows, int nb, std::int64_t stride) {
  alignas(64) std::int64_t o[16];
  alignas(64) std::int32_t o32[16];
  bool narrow = true;
  for (int i = 0; i < 16; ++i) {
    o[i] = static_cast<std::int64_t>(rows[i < nb ? i : 0]) * stride;
    narrow = narrow && o[i] + stride <= INT32_MAX;
    o32[i] = static_cast<std::int32_t>(o[i]);
  }
  return {narrow, _mm512_load_si512(o32), _mm512_load_si512(o), _mm512_load_si512(o + 8)};
}

// codes[offset + s] of the sixteen lanes, 0 <= s < stride. (The masked forms with every lane
// set: GCC 12 warns on the unmasked ones' undefined source; the two 64-bit halves meet
// through memory for the same reason.)
__m512i gather(const std::int32_t* codes, const Lanes16& at, std::int64_t s) {
  if (at.narrow) {
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF,
                                       _mm512_add_epi32(at.idx, _mm512_set1_epi32(static_cast<int>(s))), codes, 4);
  }
  const __m512i add = _mm512_set1_epi64(s);
  alignas(64) std::int32_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), 0xFF, _mm512_add_epi64(at.lo, add), codes, 4));
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8),
                     _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), 0xFF, _mm512_add_epi64(at.hi, add), codes, 4));
  return _mm512_load_si512(lanes);
}

__m512 lookup(__m512i at, const float* table) {
  return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, at, table, 4);
}

void store(__m512 acc, int nb, float* out) {
  alignas(64) float v[16];
  _mm512_store_ps(v, acc);
  for (int i = 0; i < nb; ++i) out[i] = v[i];
}

}  // namespace

void wide_pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                         const float* lut, std::int64_t n_codes, float* out) {
  const Lanes16 at = lane_offsets(rows, nb, pq_dim);
  __m512 acc = _mm512_setzero_ps();
  for (std::int64_t s = 0; s < pq_dim; ++s) {
    const __m512 v = lookup(gather(codes, at, s), lut + s * n_codes);
    acc = flush16(_mm512_add_ps(acc, v));
  }
  store(acc, nb, out);
}

void wide_sq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim,
                         const float* qr, const float* vp, const float* dp, float* out) {
  const Lanes16 at = lane_offsets(rows, nb, dim);
  __m512 acc = _mm512_setzero_ps();
  for (std::int64_t j = 0; j < dim; ++j) {
    const __m512 c = _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), 0xFFFF, gather(codes, at, j));
    const __m512 dec = flush16(_mm512_fmadd_ps(c, _mm512_set1_ps(dp[j]), _mm512_set1_ps(vp[j])));
    const __m512 t = flush16(_mm512_sub_ps(_mm512_set1_ps(qr[j]), dec));
    acc = flush16(_mm512_fmadd_ps(t, t, acc));
  }
  store(acc, nb, out);
}

void wide_rabitq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                             std::int64_t d_pad, const float* qr, float* out) {
  const Lanes16 at = lane_offsets(rows, nb, words);
  const __m512i one = _mm512_set1_epi32(1);
  __m512 acc = _mm512_setzero_ps();
  for (std::int64_t w = 0; w < words; ++w) {
    __m512i word = gather(codes, at, w);
    const std::int64_t bits = d_pad - 32 * w < 32 ? d_pad - 32 * w : 32;
    for (std::int64_t b = 0; b < bits; ++b) {
      const __m512 v = _mm512_set1_ps(qr[32 * w + b]);
      const __mmask16 set = _mm512_test_epi32_mask(word, one);
      const __m512 neg = _mm512_castsi512_ps(
          _mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
      acc = flush16(_mm512_add_ps(acc, _mm512_mask_blend_ps(set, neg, v)));
      word = _mm512_mask_srli_epi32(word, 0xFFFF, word, 1);
    }
  }
  store(acc, nb, out);
}

}  // namespace deruzo::x_ann::host

#pragma GCC pop_options
