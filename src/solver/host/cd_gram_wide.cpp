// The AVX-512 form of the Gram tile kernel: the same eight-lane chains, with the thirty-two
// vector registers for a larger tile and a two-instruction flush.
#include "solver/host/cd_gram.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "solver/host/cd_gram_tile.hpp"

namespace deruzo::solver::host::detail {

void gram_tile_wide(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                    std::int64_t hi, float* carry, float* folded) {
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  // A lane whose exponent bits are all clear keeps only its sign bit, as in flush8.
  gram_tile_body<kTileA16, kTileB16>(a, b, base, lo, hi, carry, folded, [sign, exponent](__m256 x) {
    const __m256i xi = _mm256_castps_si256(x);
    return _mm256_castsi256_ps(_mm256_mask_and_epi32(xi, _mm256_testn_epi32_mask(xi, exponent), xi, sign));
  });
}

void gram_tile_wide_unflushed(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                              std::int64_t hi, float* carry, float* folded) {
  gram_tile_body<kTileA16, kTileB16>(a, b, base, lo, hi, carry, folded, [](__m256 x) { return x; });
}

}  // namespace deruzo::solver::host::detail

#pragma GCC pop_options
