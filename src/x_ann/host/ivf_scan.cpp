#include "x_ann/host/ivf_scan.hpp"

#include <immintrin.h>

#include <cstdint>

#include "core/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "x_ann/host/ivf_scan_tile.hpp"

namespace deruzo::x_ann::host {
namespace {

// Eight rows, one per lane (the row-lane type of ivf_scan_tile.hpp).
struct ScanLanes8 : core::Lanes8 {
  using I = __m256i;
  // Offsets as one 32-bit index vector when every offset + stride fits int32, else as two
  // 4-lane 64-bit halves.
  struct Offsets {
    bool narrow;
    __m256i idx, lo, hi;
  };
  static Offsets offsets(const std::int32_t* rows, int nb, std::int64_t stride) {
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
  static I gather(const std::int32_t* codes, const Offsets& at, std::int64_t s) {
    const int* base = reinterpret_cast<const int*>(codes);
    if (at.narrow) {
      return _mm256_i32gather_epi32(base, _mm256_add_epi32(at.idx, _mm256_set1_epi32(static_cast<int>(s))), 4);
    }
    const __m256i add = _mm256_set1_epi64x(s);
    const __m128i a = _mm256_i64gather_epi32(base, _mm256_add_epi64(at.lo, add), 4);
    const __m128i b = _mm256_i64gather_epi32(base, _mm256_add_epi64(at.hi, add), 4);
    return _mm256_set_m128i(b, a);
  }
  static T lookup(I at, const float* table) { return _mm256_i32gather_ps(table, at, 4); }
  static T to_float(I c) { return _mm256_cvtepi32_ps(c); }
  // Bit 0 moved to the sign position picks v, else -v.
  static T pick(I word, T v) {
    return _mm256_blendv_ps(neg(v), v, _mm256_castsi256_ps(_mm256_slli_epi32(word, 31)));
  }
  static I shift1(I word) { return _mm256_srli_epi32(word, 1); }
  static void store_first(T acc, int nb, float* out) {
    alignas(32) float v[8];
    _mm256_store_ps(v, acc);
    for (int i = 0; i < nb; ++i) out[i] = v[i];
  }
};

}  // namespace

void pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                    const float* lut, std::int64_t n_codes, float* out) {
  if (core::wide_kernels()) return wide_pq_score_batch(rows, nb, codes, pq_dim, lut, n_codes, out);
  scan_detail::pq_batch<ScanLanes8>(rows, nb, codes, pq_dim, lut, n_codes, out);
}

void sq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim,
                    const float* qr, const float* vp, const float* dp, float* out) {
  if (core::wide_kernels()) return wide_sq_score_batch(rows, nb, codes, dim, qr, vp, dp, out);
  scan_detail::sq_batch<ScanLanes8>(rows, nb, codes, dim, qr, vp, dp, out);
}

void rabitq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                        std::int64_t d_pad, const float* qr, float* out) {
  if (core::wide_kernels()) return wide_rabitq_score_batch(rows, nb, codes, words, d_pad, qr, out);
  scan_detail::rabitq_batch<ScanLanes8>(rows, nb, codes, words, d_pad, qr, out);
}

}  // namespace deruzo::x_ann::host
