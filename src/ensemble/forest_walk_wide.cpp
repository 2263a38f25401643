// The 16-lane walk of compact forest records (forest_walk_tile.hpp over sixteen lanes).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "ensemble/forest_walk_lanes.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "ensemble/forest_walk_tile.hpp"

namespace deruzo::ensemble::lane_walk {
namespace {

// (The masked forms throughout: GCC 12 warns on the unmasked ones' undefined source.)
inline __m256i low_half(__m512i v) { return _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), 0xFF, v, 0); }
inline __m256i high_half(__m512i v) { return _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), 0xFF, v, 1); }

// Sixteen rows, one per lane (the walk-lane type of forest_walk_tile.hpp). A record's 64-bit
// loads come in two halves of eight; the threshold and word of each are the even and odd
// 32-bit words of the pair.
struct WalkLanes16 : core::Lanes16 {
  using I = __m512i;
  static constexpr bool kTop = true;
  static constexpr bool kSkipDone = true;
  struct Top {
    __m512 threshold_lo, threshold_hi;
    __m512i word_lo, word_hi;
  };
  using Done = __mmask16;
  I col_mask, left_bit, right_bit, one, evens, odds, lane_offsets;
  __m128i shift;

  WalkLanes16(int col_bits, std::int64_t n_cols)
      : col_mask(_mm512_set1_epi32(static_cast<int>((std::uint32_t{1} << col_bits) - 1u))),
        left_bit(_mm512_set1_epi32(static_cast<int>(std::uint32_t{1} << col_bits))),
        right_bit(_mm512_set1_epi32(static_cast<int>(std::uint32_t{2} << col_bits))),
        one(_mm512_set1_epi32(1)),
        evens(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30)),
        odds(_mm512_add_epi32(evens, one)),
        lane_offsets(_mm512_mullo_epi32(index(), _mm512_set1_epi32(static_cast<int>(n_cols)))),
        shift(_mm_cvtsi32_si128(col_bits + 2)) {}

  static I zeros() { return _mm512_setzero_si512(); }
  static Done none_done() { return 0; }
  static Done both_done(Done a, Done b) { return _kand_mask16(a, b); }
  static bool all_done(Done d) { return d == 0xFFFF; }
  I offsets(int first) const { return _mm512_add_epi32(_mm512_set1_epi32(first), lane_offsets); }
  // The records the tree has among its first kTopRecords, four vectors of eight.
  Top top(const long long* records, std::int64_t size) const {
    static_assert(kTopRecords == 32);
    __m512i quarter[4];
    for (int q = 0; q < 4; ++q) {
      const std::int64_t in = std::clamp<std::int64_t>(size - 8 * q, 0, 8);
      quarter[q] = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << in) - 1u), records + 8 * q);
    }
    return {_mm512_castsi512_ps(_mm512_permutex2var_epi32(quarter[0], evens, quarter[1])),
            _mm512_castsi512_ps(_mm512_permutex2var_epi32(quarter[2], evens, quarter[3])),
            _mm512_permutex2var_epi32(quarter[0], odds, quarter[1]),
            _mm512_permutex2var_epi32(quarter[2], odds, quarter[3])};
  }
  void from_top(const Top& top, I at, T& threshold, I& word) const {
    threshold = _mm512_permutex2var_ps(top.threshold_lo, at, top.threshold_hi);
    word = _mm512_permutex2var_epi32(top.word_lo, at, top.word_hi);
  }
  void record(const long long* records, I at, T& threshold, I& word) const {
    const __m512i lo = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, low_half(at), records, 8);
    const __m512i hi = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, high_half(at), records, 8);
    threshold = _mm512_castsi512_ps(_mm512_permutex2var_epi32(lo, evens, hi));
    word = _mm512_permutex2var_epi32(lo, odds, hi);
  }
  T row_values(const float* rows, I offset, I word) const {
    const __m512i column = _mm512_and_si512(word, col_mask);
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, _mm512_add_epi32(offset, column), rows, 4);
  }
  Done step(I& at, I& child, Done& right, I word, T threshold, T x) const {
    // Right unless threshold >= x: also for a NaN on either side.
    right = _mm512_cmp_ps_mask(threshold, x, _CMP_NGE_US);
    const __mmask16 left_leaf = _mm512_test_epi32_mask(word, left_bit);
    const __mmask16 leaf = _kor_mask16(_kand_mask16(right, _mm512_test_epi32_mask(word, right_bit)),
                                       _kandn_mask16(right, left_leaf));
    const __m512i before = _mm512_maskz_srl_epi32(0xFFFF, word, shift);
    child = _mm512_mask_add_epi32(before, _kandn_mask16(left_leaf, right), before, one);
    at = _mm512_mask_mov_epi32(child, leaf, at);
    return leaf;
  }
  // A leaf's slot: its place in the tree's order, 2 at + 1 + right, less the inner nodes
  // before it.
  I slots(I at, I child, Done right) const {
    const __m512i place = _mm512_add_epi32(_mm512_add_epi32(at, at), one);
    return _mm512_sub_epi32(_mm512_mask_add_epi32(place, right, place, one), child);
  }
  static void add_leaf(float* a, const float* leaves, I slot) {
    const __m512 v = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, slot, leaves, 4);
    _mm512_storeu_ps(a, _mm512_add_ps(_mm512_loadu_ps(a), v));
  }
  // Each slot's pair of values, moved as one 64-bit word.
  static void add_leaf_pair(float* a, const float* leaves, I slot) {
    const long long* pairs = reinterpret_cast<const long long*>(leaves);
    const __m512 lo =
        _mm512_castsi512_ps(_mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, low_half(slot), pairs, 8));
    const __m512 hi =
        _mm512_castsi512_ps(_mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, high_half(slot), pairs, 8));
    _mm512_storeu_ps(a, _mm512_add_ps(_mm512_loadu_ps(a), lo));
    _mm512_storeu_ps(a + 16, _mm512_add_ps(_mm512_loadu_ps(a + 16), hi));
  }
  static void store_ints(std::int32_t* p, I v) { _mm512_store_si512(p, v); }
  static I load_ints(const std::int32_t* p) { return _mm512_load_si512(p); }
};

}  // namespace

template <bool kFlush>
std::int64_t walk16(const Records& forest, const float* rows, std::int64_t n_rows, float* acc) {
  return walk_spans<WalkLanes16, kFlush>(forest, rows, n_rows, acc);
}

template std::int64_t walk16<true>(const Records&, const float*, std::int64_t, float*);
template std::int64_t walk16<false>(const Records&, const float*, std::int64_t, float*);

}  // namespace deruzo::ensemble::lane_walk

#pragma GCC pop_options
