// The 16-lane instantiation of the IVF batch scoring (ivf_scan_tile.hpp): one lane per row.
#include <immintrin.h>

#include <cstdint>

#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "x_ann/host/ivf_pq_host.hpp"
#include "x_ann/host/ivf_scan.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_ann/host/ivf_scan_tile.hpp"

namespace deruzo::x_ann::host {
namespace {

// Sixteen rows, one per lane. (The masked forms with every lane set: GCC 12 warns on the
// unmasked ones' undefined source; the two 64-bit halves meet through memory for the same
// reason.)
struct ScanLanes16 : core::Lanes16 {
  using I = __m512i;
  using Offsets = scan_detail::RowOffsets<ScanLanes16>;
  // Fills all three index vectors whatever narrow says; when narrow is false, idx holds truncated
  // offsets, so gather has to test the flag before using it. Lanes 0 to 7 go to lo and 8 to 15 to
  // hi. The loads are aligned ones, so both arrays need 64-byte alignment, which offsets() gives
  // them.
  static Offsets offsets_of(bool narrow, const std::int32_t* o32, const std::int64_t* o) {
    return {narrow, _mm512_load_si512(o32), _mm512_load_si512(o), _mm512_load_si512(o + 8)};
  }
  // One lane too far out sends all sixteen down the 64-bit path. With a stride of 96, row 22369620
  // ends at 2147483616 and still fits int32, while row 22369621 would end at 2147483712 and does
  // not.
  static I gather(const std::int32_t* codes, const Offsets& at, std::int64_t s) {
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
  // Reads table[at] with no range check, so a code outside the sub-space's row would read foreign
  // memory.
  static T lookup(I at, const float* table) {
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, at, table, 4);
  }
  static T to_float(I c) { return _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), 0xFFFF, c); }
  // Only bit 0 counts: the word 2 (binary 10) gives neg(v) now and v after one shift1.
  static T pick(I word, T v) {
    return _mm512_mask_blend_ps(_mm512_test_epi32_mask(word, _mm512_set1_epi32(1)), neg(v), v);
  }
  // Zeros enter from the top, and 31 shifts bring bit 31 down to where pick tests it.
  static I shift1(I word) { return _mm512_mask_srli_epi32(word, 0xFFFF, word, 1); }
};

}  // namespace

// A batch shorter than 16 still runs every lane, the spare ones repeating its first row, but only
// nb floats reach out.
void wide_pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                         const float* lut, std::int64_t n_codes, float* out) {
  scan_detail::pq_batch<ScanLanes16>(rows, nb, codes, pq_dim, lut, n_codes, out);
}

// Entries are computed 16 codes at a step, so a stride that is no multiple of 16 would make the
// last step run into the next sub-space.
void wide_pq_tables(const float* qr, const float* bt, std::int64_t s0, std::int64_t s1, std::int64_t len,
                    std::int64_t stride, float* tab, bool plain) {
  scan_detail::pq_tables<ScanLanes16>(qr, bt, s0, s1, len, stride, tab, plain);
}

namespace {

// The table row of one sub-space (NT vectors of 16 entries) looked up at each lane's code,
// in registers: a two-register permute per 32 entries, then a select on the code's higher
// bits.
template <int NT>
[[gnu::always_inline]] inline __m512 row_lookup(const __m512 (&t)[NT], __m512i idx) {
  // Sixteen entries fit one register, and the permute reads just the low four bits of each code.
  if constexpr (NT == 1) {
    return _mm512_maskz_permutexvar_ps(0xFFFF, idx, t[0]);
  } else {
    __m512 r[NT / 2];
#pragma GCC unroll 8
    // Each r[i] is the answer if the code lay in entries 32i to 32i + 31: bits 0 to 3 choose the
    // entry and bit 4 the register of the pair.
    for (int i = 0; i < NT / 2; ++i) r[i] = _mm512_permutex2var_ps(t[2 * i], idx, t[2 * i + 1]);
#pragma GCC unroll 3
    // Halves the candidates once per higher bit, from bit 5 up. Code 200 with NT = 16 has low five
    // bits 8 and belongs to r[6]: bit 32 is clear and keeps r[6], bit 64 is set and moves it to
    // r[4], bit 128 is set and moves it to r[0]. This needs NT to be a power of two.
    for (int w = 1, bit = 32; w < NT / 2; w *= 2, bit *= 2) {
      const __mmask16 hi = _mm512_test_epi32_mask(idx, _mm512_set1_epi32(bit));
#pragma GCC unroll 4
      for (int i = 0; i + w < NT / 2; i += 2 * w) r[i] = _mm512_mask_blend_ps(hi, r[i], r[i + w]);
    }
    return r[0];
  }
}

template <int NT>
void heads(const std::uint8_t* blocks, std::int64_t pq_dim, std::int64_t n_blocks, const float* tab,
           std::int64_t head, float* part, const std::int32_t* subs) {
  // The sums live in part between sub-spaces, so they must start from +0 here; a head of 0 leaves
  // them so.
  for (std::int64_t b = 0; b < n_blocks; ++b) _mm512_storeu_ps(part + b * 16, _mm512_setzero_ps());
  // Sub-spaces are the outer loop and blocks the inner one, so a table row is loaded once and
  // serves every block. Each lane still receives its adds in the order of subs.
  for (std::int64_t i = 0; i < head; ++i) {
    const std::int64_t s = subs != nullptr ? subs[i] : i;
    __m512 t[NT];
#pragma GCC unroll 16
    for (int v = 0; v < NT; ++v) t[v] = _mm512_loadu_ps(tab + s * 16 * NT + 16 * v);
    const std::uint8_t* codes = blocks + s * 16;
    for (std::int64_t b = 0; b < n_blocks; ++b) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + b * 16 * pq_dim));
      const __m512i idx = _mm512_maskz_cvtepu8_epi32(0xFFFF, bytes);
      float* p = part + b * 16;
      // No flush is needed: the entries are zeros, positive normals, infinity or NaN, and a sum of
      // such values cannot become subnormal.
      _mm512_storeu_ps(p, _mm512_add_ps(_mm512_loadu_ps(p), row_lookup<NT>(t, idx)));
    }
  }
}

}  // namespace

bool wide_pq_heads(const std::uint8_t* blocks, std::int64_t pq_dim, std::int64_t n_blocks, const float* tab,
                   std::int64_t stride, std::int64_t head, float* part, const std::int32_t* subs) {
  // NT is stride / 16. Any other stride, such as 48, returns false before part is touched, and the
  // caller has to form the sums another way.
  switch (stride) {
    case 16: heads<1>(blocks, pq_dim, n_blocks, tab, head, part, subs); return true;
    case 32: heads<2>(blocks, pq_dim, n_blocks, tab, head, part, subs); return true;
    case 64: heads<4>(blocks, pq_dim, n_blocks, tab, head, part, subs); return true;
    case 128: heads<8>(blocks, pq_dim, n_blocks, tab, head, part, subs); return true;
    case 256: heads<16>(blocks, pq_dim, n_blocks, tab, head, part, subs); return true;
    default: return false;
  }
}

void wide_sq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim,
                         const float* qr, const float* vp, const float* dp, float* out) {
  scan_detail::sq_batch<ScanLanes16>(rows, nb, codes, dim, qr, vp, dp, out);
}

// The last word may be used in part: a d_pad of 40 over 2 words takes 32 bits of the first and 8
// of the second.
void wide_rabitq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                             std::int64_t d_pad, const float* qr, float* out) {
  scan_detail::rabitq_batch<ScanLanes16>(rows, nb, codes, words, d_pad, qr, out);
}

}  // namespace deruzo::x_ann::host

#pragma GCC pop_options
