// The 16-lane walk of compact forest records (forest_walk_wide.hpp).
#include <immintrin.h>

#include <algorithm>

#include "core/flush_wide.hpp"
#include "ensemble/forest_walk_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::ensemble::wide_walk {
namespace {

constexpr std::uint32_t kLeafBit = 0x80000000u;
// Vectors of sixteen rows stepped together, so that one vector's gathers overlap another's.
constexpr int kGroups = 4;
constexpr std::int64_t kSpan = 16 * kGroups;

// (The masked forms throughout: GCC 12 warns on the unmasked ones' undefined source.)
inline __m256i low_half(__m512i v) { return _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), 0xFF, v, 0); }
inline __m256i high_half(__m512i v) { return _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), 0xFF, v, 1); }

}  // namespace

template <bool kFlush>
std::int64_t walk16(const Records& forest, const float* rows, std::int64_t n_rows, float* acc) {
  const std::int64_t spans = n_rows / kSpan, k_out = forest.k_out, n_cols = forest.n_cols;
  const __m512i col_mask = _mm512_set1_epi32(static_cast<int>((std::uint32_t{1} << forest.col_bits) - 1u));
  const __m512i slot_mask = _mm512_set1_epi32(static_cast<int>(~kLeafBit));
  const __m128i shift = _mm_cvtsi32_si128(forest.col_bits);
  const __m512i one = _mm512_set1_epi32(1);
  // Threshold and word of each record from the two halves' 64-bit loads.
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_add_epi32(evens, one);
  const __m512i lane_offsets = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(static_cast<int>(n_cols)));
  for (std::int64_t t = 0; t < forest.n_trees && spans > 0; ++t) {
    const long long* records = reinterpret_cast<const long long*>(forest.records + forest.node_start[t]);
    const float* leaves = forest.leaves + forest.leaf_start[t] * k_out;
    // The first 32 records (those the tree has) in registers: the leading steps look them
    // up there.
    const std::int64_t size = forest.node_start[t + 1] - forest.node_start[t];
    __m512i quarter[4];
    for (int q = 0; q < 4; ++q) {
      const std::int64_t in = std::clamp<std::int64_t>(size - 8 * q, 0, 8);
      quarter[q] = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << in) - 1u), records + 8 * q);
    }
    const __m512 top_lo = _mm512_castsi512_ps(_mm512_permutex2var_epi32(quarter[0], evens, quarter[1]));
    const __m512 top_hi = _mm512_castsi512_ps(_mm512_permutex2var_epi32(quarter[2], evens, quarter[3]));
    const __m512i word_lo = _mm512_permutex2var_epi32(quarter[0], odds, quarter[1]);
    const __m512i word_hi = _mm512_permutex2var_epi32(quarter[2], odds, quarter[3]);
    const std::int32_t top_steps = forest.top_steps[t];
    for (std::int64_t span = 0; span < spans; ++span) {
      const std::int64_t first = span * kSpan;
      __m512i at[kGroups], offset[kGroups], word[kGroups];
      for (int j = 0; j < kGroups; ++j) {
        at[j] = _mm512_setzero_si512();
        offset[j] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>((first + 16 * j) * n_cols)), lane_offsets);
      }
      // Every lane steps until all stand on leaves; a lane on its leaf stays there, reading
      // column 0 of its own row.
      for (std::int32_t step = 0;; ++step) {
        __m512 threshold[kGroups];
        __m512i leaf_all = _mm512_set1_epi32(-1);
        if (step < top_steps) {
          for (int j = 0; j < kGroups; ++j) {
            threshold[j] = _mm512_permutex2var_ps(top_lo, at[j], top_hi);
            word[j] = _mm512_permutex2var_epi32(word_lo, at[j], word_hi);
            leaf_all = _mm512_and_si512(leaf_all, word[j]);
          }
        } else {
          for (int j = 0; j < kGroups; ++j) {
            const __m512i lo =
                _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, low_half(at[j]), records, 8);
            const __m512i hi =
                _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, high_half(at[j]), records, 8);
            threshold[j] = _mm512_castsi512_ps(_mm512_permutex2var_epi32(lo, evens, hi));
            word[j] = _mm512_permutex2var_epi32(lo, odds, hi);
            leaf_all = _mm512_and_si512(leaf_all, word[j]);
          }
        }
        if (_mm512_movepi32_mask(leaf_all) == 0xFFFF) break;
        for (int j = 0; j < kGroups; ++j) {
          const __mmask16 leaf = _mm512_movepi32_mask(word[j]);
          const __m512i column = _mm512_and_si512(word[j], col_mask);
          __m512 x = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, _mm512_add_epi32(offset[j], column), rows, 4);
          if constexpr (kFlush) x = flush16(x);
          // Right unless threshold >= x: also for a NaN on either side.
          const __mmask16 right = _mm512_cmp_ps_mask(threshold[j], x, _CMP_NGE_US);
          const __m512i left = _mm512_maskz_srl_epi32(0xFFFF, word[j], shift);
          at[j] = _mm512_mask_mov_epi32(_mm512_mask_add_epi32(left, right, left, one), leaf, at[j]);
        }
      }
      // Each row adds its leaf's vector to its own sums, one addition per value.
      for (int j = 0; j < kGroups; ++j) {
        const __m512i slot = _mm512_maskz_srl_epi32(0xFFFF, _mm512_and_si512(word[j], slot_mask), shift);
        float* a = acc + (first + 16 * j) * k_out;
        if (k_out == 1) {
          const __m512 v = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, slot, leaves, 4);
          _mm512_storeu_ps(a, _mm512_add_ps(_mm512_loadu_ps(a), v));
        } else if (k_out == 2) {
          // Each slot's pair of values, moved as one 64-bit word.
          const __m512 lo = _mm512_castsi512_ps(_mm512_mask_i32gather_epi64(
              _mm512_setzero_si512(), 0xFF, low_half(slot), reinterpret_cast<const long long*>(leaves), 8));
          const __m512 hi = _mm512_castsi512_ps(_mm512_mask_i32gather_epi64(
              _mm512_setzero_si512(), 0xFF, high_half(slot), reinterpret_cast<const long long*>(leaves), 8));
          _mm512_storeu_ps(a, _mm512_add_ps(_mm512_loadu_ps(a), lo));
          _mm512_storeu_ps(a + 16, _mm512_add_ps(_mm512_loadu_ps(a + 16), hi));
        } else {
          alignas(64) std::int32_t slots[16];
          _mm512_store_si512(slots, slot);
          for (int i = 0; i < 16; ++i) {
            const float* lv = leaves + static_cast<std::int64_t>(slots[i]) * k_out;
            float* ai = a + i * k_out;
            for (std::int64_t k = 0; k < k_out; ++k) ai[k] = ai[k] + lv[k];
          }
        }
      }
    }
  }
  return spans * kSpan;
}

template std::int64_t walk16<true>(const Records&, const float*, std::int64_t, float*);
template std::int64_t walk16<false>(const Records&, const float*, std::int64_t, float*);

}  // namespace deruzo::ensemble::wide_walk

#pragma GCC pop_options
