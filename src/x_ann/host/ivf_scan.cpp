#include "x_ann/host/ivf_scan.hpp"

#include <immintrin.h>

#include <cstdint>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "x_ann/host/ivf_pq_host.hpp"
#include "x_ann/host/ivf_scan_tile.hpp"

namespace deruzo::x_ann::host {
namespace {

// Eight rows, one per lane (the row-lane type of ivf_scan_tile.hpp).
struct ScanLanes8 : core::Lanes8 {
  using I = __m256i;
  using Offsets = scan_detail::RowOffsets<ScanLanes8>;
  static Offsets offsets_of(bool narrow, const std::int32_t* o32, const std::int64_t* o) {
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
  static I bytes(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
};

}  // namespace

void pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                    const float* lut, std::int64_t n_codes, float* out) {
  if (core::wide_kernels()) return wide_pq_score_batch(rows, nb, codes, pq_dim, lut, n_codes, out);
  scan_detail::pq_batch<ScanLanes8>(rows, nb, codes, pq_dim, lut, n_codes, out);
}

void pq_tables(const float* qr, const float* bt, std::int64_t pq_dim, std::int64_t len, std::int64_t stride,
               float* tab) {
  if (core::wide_kernels()) return wide_pq_tables(qr, bt, pq_dim, len, stride, tab);
  scan_detail::pq_tables<ScanLanes8>(qr, bt, pq_dim, len, stride, tab);
}

void pq_scan_packed(const std::uint8_t* blocks, const std::uint16_t* admit, std::int64_t size, std::int64_t pq_dim,
                    const float* tab, std::int64_t stride, const std::int32_t* slot_ids, float* od, std::int32_t* oi,
                    std::int64_t k, std::int64_t& count) {
  if (core::wide_kernels()) {
    return wide_pq_scan_packed(blocks, admit, size, pq_dim, tab, stride, slot_ids, od, oi, k, count);
  }
  scan_detail::pq_scan_packed<ScanLanes8>(blocks, admit, size, pq_dim, tab, stride, slot_ids, od, oi, k, count);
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
