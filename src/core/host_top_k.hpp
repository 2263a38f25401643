#pragma once
// The host searches' top-k: a sorted list of k 64-bit keys per query, the orderable image
// of the distance in the high half and the row id in the low half, so key order is
// (distance, row id) with a total order on the distance bits. Lists start filled with
// ~0 (worse than every real key).
#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace deruzo::core {

// Inverse of the orderable image (sign set: all bits inverted; else the sign bit set),
// whose unsigned order is the numeric order of the floats.
inline float host_float_of_image(std::uint32_t img) {
  return std::bit_cast<float>((img & 0x80000000u) ? (img & 0x7fffffffu) : ~img);
}

// Offers the lanes of `dist` selected by `lanes` (bit i for lane i) with row ids id_of(i)
// to the sorted best list best[0..k-1] (k >= 1); a key enters only when below the worst.
template <class IdOf>
inline void host_top_k_offer(__m256 dist, unsigned lanes, IdOf&& id_of, std::uint64_t* best, std::int64_t k) {
  const __m256i b = _mm256_castps_si256(dist);
  const __m256i top = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  // Orderable images of the 8 distances: b ^ (sign ? 0xFFFFFFFF : 0x80000000).
  const __m256i img = _mm256_xor_si256(b, _mm256_or_si256(_mm256_srai_epi32(b, 31), top));
  const std::uint32_t worst_hi = static_cast<std::uint32_t>(best[k - 1] >> 32);
  // Unsigned img > worst_hi, through a signed compare with the top bits flipped.
  const __m256i above = _mm256_cmpgt_epi32(_mm256_xor_si256(img, top),
                                           _mm256_set1_epi32(static_cast<int>(worst_hi ^ 0x80000000u)));
  unsigned mask = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(above))) & lanes;
  if (mask == 0) return;
  alignas(32) std::uint32_t im[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(im), img);
  while (mask) {
    const int i = std::countr_zero(mask);
    mask &= mask - 1;
    const std::uint64_t key = (static_cast<std::uint64_t>(im[i]) << 32) | static_cast<std::uint32_t>(id_of(i));
    if (key >= best[k - 1]) continue;
    std::int64_t j = k - 1;
    while (j > 0 && best[j - 1] > key) {
      best[j] = best[j - 1];
      --j;
    }
    best[j] = key;
  }
}

}  // namespace deruzo::core
