#pragma once
// The least few of a short list of distinct 64-bit keys, in ascending order: what a sort of
// the list would put first, found with no branch on the keys' values but the loop ends. A
// walk starts from the least of its seeds' keys, and a selection that branches on each
// comparison mispredicts about half of them.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace deruzo::x_ann::host::least_keys {

// The most keys least_sorted takes, and the most it keeps.
inline constexpr int kMostKeys = 256, kMostKept = 64;

// out[r] = key[i] for every key whose rank r among key[0, m) is below k (m <= kMostKept,
// k <= m, the keys distinct): each rank counted four keys at a time.
inline void place_by_rank(const std::uint64_t* key, int m, int k, std::uint64_t* out) {
  // Signed lane comparisons order the keys as unsigned ones once their top bits are flipped.
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  alignas(32) long long flipped[kMostKept];
  const int vectors = (m + 3) / 4;
  for (int i = 0; i < m; ++i) flipped[i] = static_cast<long long>(key[i] ^ kTop);
  // The lanes past m hold the greatest value, below which every key lies.
  for (int i = m; i < vectors * 4; ++i) flipped[i] = static_cast<long long>(~kTop);
  for (int i = 0; i < m; ++i) {
    const __m256i x = _mm256_set1_epi64x(flipped[i]);
    __m256i below = _mm256_setzero_si256();
    for (int j = 0; j < vectors; ++j)
      below = _mm256_sub_epi64(
          below, _mm256_cmpgt_epi64(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + 4 * j))));
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(below), _mm256_extracti128_si256(below, 1));
    const long long rank = _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
    if (rank < k) out[rank] = key[i];
  }
}

// The k least of the c distinct keys at `in`, in ascending order, into out (c <= kMostKeys,
// k <= min(c, kMostKept)): the first k of the sorted list. Partitions around a pivot drawn
// from a spread sample until the keys still in question are few, then places those by rank.
// Each pivot leaves the pass, so every pass takes at least one key off.
inline void least_sorted(const std::uint64_t* in, int c, int k, std::uint64_t* out) {
  constexpr int kFew = 48;  // candidates placed by rank without another pass
  // The candidates in one buffer (or still at `in`, where at = -1), a pass's two sides into
  // the other two.
  std::uint64_t buf[3][kMostKeys];
  std::uint64_t taken[kMostKept];  // keys below every candidate left, in no order
  int n_taken = 0, need = k, n = c, at = -1;
  const std::uint64_t* cur = in;
  while (n > kFew && need > 0) {
    // A sample of eight spread over the keys, in order; the pivot is the sample key whose
    // share of the sample is a little over the share of the keys still needed.
    std::uint64_t sample[8], ordered[8];
    for (int i = 0; i < 8; ++i) sample[i] = cur[(2 * i + 1) * n / 16];
    place_by_rank(sample, 8, 8, ordered);
    const std::uint64_t pivot = ordered[std::min(7, (need * 8 + n - 1) / n)];
    const int lo_at = (at + 1) % 3, hi_at = (at + 2) % 3;
    std::uint64_t* lo = buf[lo_at];
    std::uint64_t* hi = buf[hi_at];
    int n_lo = 0, n_hi = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t v = cur[i];
      lo[n_lo] = v;
      hi[n_hi] = v;
      n_lo += v < pivot;
      n_hi += v > pivot;
    }
    if (n_lo >= need) {
      cur = lo;
      n = n_lo;
      at = lo_at;
    } else {
      // Every key below the pivot, and the pivot, is among the k; the rest come from above it.
      std::copy_n(lo, n_lo, taken + n_taken);
      n_taken += n_lo;
      taken[n_taken++] = pivot;
      need -= n_lo + 1;
      cur = hi;
      n = n_hi;
      at = hi_at;
    }
  }
  place_by_rank(taken, n_taken, n_taken, out);
  if (need > 0) place_by_rank(cur, n, need, out + n_taken);
}

}  // namespace deruzo::x_ann::host::least_keys
