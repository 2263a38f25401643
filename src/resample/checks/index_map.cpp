/*
 * Turns a key, a replicate number and a position into bootstrap row indices, eight positions at a
 * time with AVX2. The rows functions feed batches of positions to bounded_indices8, which gets its
 * random words from position_blocks8 and scales them into [0, n). Lanes whose first word might be
 * rejected, and the positions left over after the last full batch, go through the scalar
 * PositionStream and bounded_index, so both routes must agree bit for bit. No state is kept
 * between calls.
 */
#include "resample/checks/index_map.hpp"

#include <immintrin.h>

#include <string>

#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/fnv1a.hpp"

namespace deruzo::resample::checks::index_map {

std::uint64_t stream_key(std::uint64_t seed, std::uint64_t tag) {
  std::uint8_t bytes[16];
  // Shifting the bytes out one by one fixes their order, so the key does not depend on the host's
  // endianness.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
  }
  return core::fnv1a64(bytes, sizeof bytes);
}

namespace {

// Four positions per vector, one per 64-bit lane with its 32-bit word in the low half: a
// 32 x 32 -> 64 product is then one instruction, and the high halves, which hold junk
// after the exclusive ors, are never read (the products read low halves only).
struct Lanes4 {
  __m256i c0, c1, c2, c3;
};

inline Lanes4 philox_first4(std::uint32_t k0, std::uint32_t k1, std::uint32_t r, __m256i p) {
  const __m256i m0 = _mm256_set1_epi64x(0xD2511F53);
  const __m256i m1 = _mm256_set1_epi64x(0xCD9E8D57);
  // Round 0 on (0, 0, p, r): the product of c0 = 0 vanishes.
  const __m256i p1 = _mm256_mul_epu32(p, m1);
  // With c0 and c1 both zero, the general round below reduces to these four words: only the high
  // half of p1, the two key words and r survive.
  Lanes4 c{_mm256_xor_si256(_mm256_srli_epi64(p1, 32), _mm256_set1_epi64x(k0)), p1,
           _mm256_set1_epi64x(static_cast<std::uint32_t>(r ^ k1)), _mm256_setzero_si256()};
  // Round 0 used the key as given, so the key is bumped before each of the nine remaining rounds;
  // both additions wrap modulo 2^32.
  for (int round = 1; round < 10; ++round) {
    k0 += 0x9E3779B9u;
    k1 += 0xBB67AE85u;
    const __m256i q0 = _mm256_mul_epu32(c.c0, m0);
    const __m256i q1 = _mm256_mul_epu32(c.c2, m1);
    c = {_mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(q1, 32), c.c1), _mm256_set1_epi64x(k0)), q1,
         _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(q0, 32), c.c3), _mm256_set1_epi64x(k1)), q0};
  }
  return c;
}

// Low halves of the even-position lanes a and odd-position lanes b, in position order.
inline __m256i interleave_low(__m256i a, __m256i b) {
  // The shift drops b's junk high half and moves its low half up, while mask 0xAA replaces a's
  // junk with it.
  return _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
}

}  // namespace

void position_blocks8(std::uint64_t key, std::uint32_t r, std::uint32_t p0, __m256i out[4]) {
  const auto k0 = static_cast<std::uint32_t>(key);
  const auto k1 = static_cast<std::uint32_t>(key >> 32);
  const __m256i base = _mm256_set1_epi64x(p0);
  // The additions are 64-bit, but a carry past 2^32 lands in the unread high half, so positions
  // wrap like 32-bit integers.
  const Lanes4 even = philox_first4(k0, k1, r, _mm256_add_epi64(base, _mm256_setr_epi64x(0, 2, 4, 6)));
  const Lanes4 odd = philox_first4(k0, k1, r, _mm256_add_epi64(base, _mm256_setr_epi64x(1, 3, 5, 7)));
  out[0] = interleave_low(even.c0, odd.c0);
  out[1] = interleave_low(even.c1, odd.c1);
  out[2] = interleave_low(even.c2, odd.c2);
  out[3] = interleave_low(even.c3, odd.c3);
}

void bounded_indices8(std::uint64_t key, std::uint32_t r, std::uint32_t n, std::uint32_t p0, std::uint32_t* idx) {
  const __m256i nv = _mm256_set1_epi32(static_cast<int>(n));
  __m256i o[4];
  position_blocks8(key, r, p0, o);
  const __m256i even = _mm256_mul_epu32(o[0], nv);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(o[0], 32), nv);
  const __m256i lo = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  const __m256i hi = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
  // AVX2 has no unsigned 32-bit compare, hence the max. The test is stricter than needed:
  // bounded_index rejects only below t = 2^32 mod n, which is less than n. For n = 6, t is 4, so a
  // low half of 4 fails here yet keeps its index in the scalar path.
  const __m256i accepted = _mm256_cmpeq_epi32(_mm256_max_epu32(lo, nv), lo);  // lo >= n
  const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(accepted));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx), hi);
  if (mask == 0xFF) return;
  alignas(32) std::uint32_t w[4][8];
  for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(w[k]), o[k]);
  for (int lane = 0; lane < 8; ++lane) {
    if (mask & (1 << lane)) continue;
    // The stream starts from the block already computed and reads its word 0 again, so the lane
    // repeats its first draw and moves on to word 1 only on a rejection.
    PositionStream s(key, r, p0 + lane, {w[0][lane], w[1][lane], w[2][lane], w[3][lane]});
    idx[lane] = bounded_index(s, n);
  }
}

void replicate_rows_into(std::uint64_t key, std::int64_t r, std::int64_t n, std::int64_t* rows, std::int64_t count) {
  // Going through the unsigned type makes the reduction modulo 2^32 explicit: r = -1 becomes
  // 4294967295.
  const auto rr = static_cast<std::uint32_t>(static_cast<std::uint64_t>(r));
  const auto nn = static_cast<std::uint32_t>(n);
  std::int64_t j = 0;
  std::uint32_t idx[8];
  for (; j + 8 <= count; j += 8) {
    bounded_indices8(key, rr, nn, static_cast<std::uint32_t>(j), idx);
    for (int lane = 0; lane < 8; ++lane) rows[j + lane] = idx[lane];
  }
  // Takes the last count mod 8 positions. For count = 19, two batches cover 0 to 15 and this loop
  // covers 16 to 18.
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
  // The sample length must stay below this limit because it is later narrowed to 32 bits, where
  // 2^32 itself would become 0.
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
