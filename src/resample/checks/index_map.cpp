#include "resample/checks/index_map.hpp"

#include <immintrin.h>

#include <string>

#include "core/fnv1a.hpp"
#include "core/refusal.hpp"
#include "core/text.hpp"

namespace deruzo::resample::checks::index_map {

std::uint64_t stream_key(std::uint64_t seed, std::uint64_t tag) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
  }
  return core::fnv1a64(bytes, sizeof bytes);
}

namespace {

// Low and high 32-bit halves of the eight products a[i] · m.
inline void mulhilo8(__m256i a, __m256i m, __m256i& lo, __m256i& hi) {
  const __m256i even = _mm256_mul_epu32(a, m);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
  lo = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  hi = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// First blocks of positions p0 .. p0+7 of replicate r: counter (0, 0, p, r) per lane.
inline void first_blocks8(std::uint32_t k0, std::uint32_t k1, std::uint32_t r, std::uint32_t p0, __m256i& o0,
                          __m256i& o1, __m256i& o2, __m256i& o3) {
  const __m256i m0 = _mm256_set1_epi32(static_cast<int>(0xD2511F53u));
  const __m256i m1 = _mm256_set1_epi32(static_cast<int>(0xCD9E8D57u));
  __m256i c0 = _mm256_setzero_si256();
  __m256i c1 = _mm256_setzero_si256();
  __m256i c2 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(p0)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  __m256i c3 = _mm256_set1_epi32(static_cast<int>(r));
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    __m256i lo0, hi0, lo1, hi1;
    mulhilo8(c0, m0, lo0, hi0);
    mulhilo8(c2, m1, lo1, hi1);
    const __m256i n0 = _mm256_xor_si256(_mm256_xor_si256(hi1, c1), _mm256_set1_epi32(static_cast<int>(k0)));
    const __m256i n2 = _mm256_xor_si256(_mm256_xor_si256(hi0, c3), _mm256_set1_epi32(static_cast<int>(k1)));
    c0 = n0;
    c1 = lo1;
    c2 = n2;
    c3 = lo0;
  }
  o0 = c0;
  o1 = c1;
  o2 = c2;
  o3 = c3;
}

}  // namespace

void position_blocks8(std::uint64_t key, std::uint32_t r, std::uint32_t p0, __m256i out[4]) {
  first_blocks8(static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32), r, p0, out[0], out[1], out[2],
                out[3]);
}

void replicate_rows_into(std::uint64_t key, std::int64_t r, std::int64_t n, std::int64_t* rows, std::int64_t count) {
  const auto rr = static_cast<std::uint32_t>(static_cast<std::uint64_t>(r));
  const auto nn = static_cast<std::uint32_t>(n);
  const auto k0 = static_cast<std::uint32_t>(key);
  const auto k1 = static_cast<std::uint32_t>(key >> 32);
  std::int64_t j = 0;
  alignas(32) std::uint32_t w[4][8];
  for (; j + 8 <= count; j += 8) {
    __m256i o[4];
    first_blocks8(k0, k1, rr, static_cast<std::uint32_t>(j), o[0], o[1], o[2], o[3]);
    for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(w[k]), o[k]);
    for (int lane = 0; lane < 8; ++lane) {
      const std::uint64_t m = std::uint64_t{w[0][lane]} * nn;
      if (static_cast<std::uint32_t>(m) < nn) {
        // Possible rejection: replay this lane's stream from its first block.
        PositionStream s(key, rr, static_cast<std::uint32_t>(j + lane),
                         {w[0][lane], w[1][lane], w[2][lane], w[3][lane]});
        rows[j + lane] = bounded_index(s, nn);
      } else {
        rows[j + lane] = static_cast<std::int64_t>(m >> 32);
      }
    }
  }
  for (; j < count; ++j) {
    PositionStream s(key, rr, static_cast<std::uint32_t>(j));
    rows[j] = bounded_index(s, nn);
  }
}

std::vector<std::int64_t> _replicate_rows(std::uint64_t key, std::int64_t r, std::int64_t n) {
  std::vector<std::int64_t> rows(static_cast<std::size_t>(n > 0 ? n : 0));
  if (n > 0) replicate_rows_into(key, r, n, rows.data(), n);
  return rows;
}

void validate_positions(__int128 n_resamples, __int128 n) {
  constexpr __int128 kLimit = __int128{1} << 32;
  if (n_resamples < 1)
    throw Refusal("resample: n_resamples must be positive; got " + fmt_i128(n_resamples) +
                  ". A zero-resample run has no bootstrap distribution, no standard error and no interval, and "
                  "SciPy's n_resamples=0 arm exists only to re-interval an EXISTING bootstrap_result, which this "
                  "surface does not carry.");
  if (n < 1) throw Refusal("resample: the sample must have at least one observation; got n=" + fmt_i128(n));
  if (n_resamples >= kLimit)
    throw Refusal("resample: n_resamples must be below 2^32 (4294967296); got " + fmt_i128(n_resamples) +
                  ". The replicate index occupies the HIGH 32 bits of the Philox subsequence "
                  "(index_map::position_subsequence), so a larger one would alias replicate r - 2^32 and return a "
                  "uniform, wrong answer. To close this refusal, widen the subsequence packing to use the offset "
                  "word as well and re-gate check_index_map_is_positional.");
  if (n >= kLimit)
    throw Refusal("resample: the sample length must be below 2^32 (4294967296); got n=" + fmt_i128(n) +
                  ". The position index occupies the LOW 32 bits of the Philox subsequence; see n_resamples above "
                  "for the closure.");
}

}  // namespace deruzo::resample::checks::index_map
