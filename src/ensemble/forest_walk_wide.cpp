// The 16-lane walk of compact forest records (forest_walk_tile.hpp over sixteen lanes).
#include <immintrin.h>

#include <algorithm>
#include <bit>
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

// Sixteen rows, one per lane, for refill_walk below. A record's 64-bit loads come in two
// halves of eight; the threshold and word of each are the even and odd 32-bit words of the
// pair.
struct WalkLanes16 : core::Lanes16 {
  using I = __m512i;
  struct Top {
    __m512 threshold_lo, threshold_hi;
    __m512i word_lo, word_hi;
  };
  using Done = __mmask16;
  I col_mask, left_bit, right_bit, one, evens, odds;
  __m128i shift;

  explicit WalkLanes16(int col_bits)
      : col_mask(_mm512_set1_epi32(static_cast<int>((std::uint32_t{1} << col_bits) - 1u))),
        left_bit(_mm512_set1_epi32(static_cast<int>(std::uint32_t{1} << col_bits))),
        right_bit(_mm512_set1_epi32(static_cast<int>(std::uint32_t{2} << col_bits))),
        one(_mm512_set1_epi32(1)),
        evens(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30)),
        odds(_mm512_add_epi32(evens, one)),
        shift(_mm_cvtsi32_si128(col_bits + 2)) {}

  static I zeros() { return _mm512_setzero_si512(); }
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
  // The record each lane stands on: from the top's registers, and from memory for the lanes
  // in `deep` (those standing past the top; the others load nothing).
  void record(const Top& top, const long long* records, I at, Done deep, T& threshold, I& word) const {
    threshold = _mm512_permutex2var_ps(top.threshold_lo, at, top.threshold_hi);
    word = _mm512_permutex2var_epi32(top.word_lo, at, top.word_hi);
    const __m512i lo = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(deep),
                                                   low_half(at), records, 8);
    const __m512i hi = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(deep >> 8),
                                                   high_half(at), records, 8);
    threshold = _mm512_mask_mov_ps(threshold, deep, _mm512_castsi512_ps(_mm512_permutex2var_epi32(lo, evens, hi)));
    word = _mm512_mask_mov_epi32(word, deep, _mm512_permutex2var_epi32(lo, odds, hi));
  }
  // rows[offset + the word's column] for the lanes in `live` (the others load nothing).
  T row_values(const float* rows, I offset, I word, Done live) const {
    const __m512i column = _mm512_and_si512(word, col_mask);
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, _mm512_add_epi32(offset, column), rows, 4);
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
};

// The walk of walk_spans with lanes that each take the block's next row as soon as theirs
// reaches its leaf, so that no lane waits for the deepest walk of its vector (at 100 fully
// grown trees the deepest of sixteen walks was half again the mean). A lane reads its
// record from registers while it stands on one of the tree's first kTopRecords, whatever
// its depth. The lanes' leaves go to a list of (row, slot) events, added in batches a
// while after their lines are asked for; a tree's events are all added before the next
// tree starts, so each row still adds its trees' leaves in tree order, one addition per
// value, and every row is walked.
template <bool kFlush>
std::int64_t refill_walk(const Records& forest, const float* rows, std::int64_t n_rows, float* acc) {
  using L = WalkLanes16;
  constexpr int W = L::W;
  const std::int64_t k_out = forest.k_out, n_cols = forest.n_cols;
  const L lanes(forest.col_bits);
  const __m512i top_end = _mm512_set1_epi32(static_cast<int>(kTopRecords));
  const __m512i row_count = _mm512_set1_epi32(static_cast<int>(n_rows));
  const __m512i col_count = _mm512_set1_epi32(static_cast<int>(n_cols));
  // Events are added kEventBatch at a time once twice as many wait: the last batch's leaf
  // lines have had a batch's steps to come in.
  constexpr int kEventBatch = 64;
  // Room for a step's events past a full list, and for the last one's whole vector store.
  alignas(64) std::int32_t ev_row[2 * kEventBatch + W * kGroups], ev_slot[2 * kEventBatch + W * kGroups];
  for (std::int64_t t = 0; t < forest.n_trees; ++t) {
    const long long* records = reinterpret_cast<const long long*>(forest.records + forest.node_start[t]);
    const float* leaves = forest.leaves + forest.leaf_start[t] * k_out;
    if (forest.root_leaf[t] != 0) {
      add_root_leaf(acc, n_rows, leaves, k_out);
      continue;
    }
    const std::int64_t n_records = forest.node_start[t + 1] - forest.node_start[t];
    const L::Top top = lanes.top(records, n_records);
    const char* ahead = reinterpret_cast<const char*>(records);
    const char* const ahead_stop = ahead_end(records, n_records, n_rows);
    const bool far = far_tree(forest, t);
    int events = 0;
    // Adds the first `count` events; in a far tree it first asks for the lines of the next
    // `count`, which wait a batch's steps before they are added.
    const auto add_events = [&](int count) {
      if (far)
        for (int e = count; e < std::min(events, 2 * count); ++e)
          _mm_prefetch(reinterpret_cast<const char*>(leaves + static_cast<std::int64_t>(ev_slot[e]) * k_out),
                       _MM_HINT_T1);
      for (int e = 0; e < count; ++e) {
        const float* lv = leaves + static_cast<std::int64_t>(ev_slot[e]) * k_out;
        float* a = acc + static_cast<std::int64_t>(ev_row[e]) * k_out;
        for (std::int64_t k = 0; k < k_out; ++k) a[k] = a[k] + lv[k];
      }
      std::copy(ev_row + count, ev_row + events, ev_row);
      std::copy(ev_slot + count, ev_slot + events, ev_slot);
      events -= count;
    };
    __m512i at[kGroups], row[kGroups], offset[kGroups];
    __mmask16 live[kGroups];
    std::int64_t next = 0;
#pragma GCC unroll 4
    for (int j = 0; j < kGroups; ++j) {
      at[j] = L::zeros();
      row[j] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(next)), L::index());
      offset[j] = _mm512_mullo_epi32(row[j], col_count);
      live[j] = _mm512_cmplt_epi32_mask(row[j], row_count);
      next = std::min(next + W, n_rows);
    }
    // In a far tree, the rows the lanes take next, kRowLinesPerStep lines a step.
    const char* next_rows = reinterpret_cast<const char*>(rows + next * n_cols);
    const char* const rows_end = reinterpret_cast<const char*>(rows + n_rows * n_cols);
    // No branch in a step waits on its gathers, so the vectors' gathers overlap: every
    // vector steps (an idle lane loads nothing) and hands on its ended lanes, none or not.
    for (;;) {
      __mmask16 any = 0;
#pragma GCC unroll 4
      for (int j = 0; j < kGroups; ++j) any = _kor_mask16(any, live[j]);
      if (any == 0) break;
      for (int i = 0; i < kAheadLines && ahead < ahead_stop; ++i, ahead += 64) _mm_prefetch(ahead, _MM_HINT_T1);
      if (far) {
        const char* const want =
            std::min(rows_end, reinterpret_cast<const char*>(rows + (next + W * kGroups) * n_cols));
        for (int i = 0; i < kRowLinesPerStep && next_rows < want; ++i, next_rows += 64)
          _mm_prefetch(next_rows, _MM_HINT_T0);
      }
      L::T threshold[kGroups];
      L::I word[kGroups];
#pragma GCC unroll 4
      for (int j = 0; j < kGroups; ++j)
        lanes.record(top, records, at[j], _mm512_mask_cmpge_epu32_mask(live[j], at[j], top_end), threshold[j],
                     word[j]);
#pragma GCC unroll 4
      for (int j = 0; j < kGroups; ++j) {
        L::T x = lanes.row_values(rows, offset[j], word[j], live[j]);
        if constexpr (kFlush) x = L::flush(x);
        L::I child;
        L::Done right;
        const __mmask16 leaf = _kand_mask16(live[j], lanes.step(at[j], child, right, word[j], threshold[j], x));
        const L::I slot = lanes.slots(at[j], child, right);
        _mm512_storeu_si512(ev_row + events, _mm512_maskz_compress_epi32(leaf, row[j]));
        _mm512_storeu_si512(ev_slot + events, _mm512_maskz_compress_epi32(leaf, slot));
        const int ended = static_cast<int>(std::popcount(static_cast<unsigned>(leaf)));
        events += ended;
        // The ended lanes take the next rows, in lane order; those past the block go idle.
        const __m512i fresh = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(next)), L::index());
        row[j] = _mm512_mask_expand_epi32(row[j], leaf, fresh);
        offset[j] = _mm512_mask_expand_epi32(offset[j], leaf, _mm512_mullo_epi32(fresh, col_count));
        at[j] = _mm512_mask_mov_epi32(at[j], leaf, L::zeros());
        live[j] = _kor_mask16(_kandn_mask16(leaf, live[j]), _mm512_mask_cmplt_epi32_mask(leaf, row[j], row_count));
        next = std::min<std::int64_t>(next + ended, n_rows);
      }
      if (events >= 2 * kEventBatch) add_events(kEventBatch);
    }
    add_events(events);
  }
  return n_rows;
}

}  // namespace

template <bool kFlush>
std::int64_t walk16(const Records& forest, const float* rows, std::int64_t n_rows, float* acc) {
  // Fewer rows than a span's lanes walk faster one lane at a time (the caller's walk).
  return n_rows < WalkLanes16::W * kGroups ? 0 : refill_walk<kFlush>(forest, rows, n_rows, acc);
}

template std::int64_t walk16<true>(const Records&, const float*, std::int64_t, float*);
template std::int64_t walk16<false>(const Records&, const float*, std::int64_t, float*);

}  // namespace deruzo::ensemble::lane_walk

#pragma GCC pop_options
