#pragma once
// Internal to the forest walk: the span walk of the compact records over a walk-lane type L
// (forest_walk.cpp's eight lanes), and the constants it shares with the sixteen-lane walk of
// forest_walk_wide.cpp. L is a core lane type (W, T, flush) with
//   L::I                                      W int32 lanes;
//   L::Done, L::both_done(a, b), L::all_done(d)  a set of lanes: a and b, whether it is all;
//   L::none_done()                            the empty set;
//   L(col_bits, n_cols)                       its constants for one forest;
//   L::zeros()                                every lane 0;
//   offsets(o)                                o + lane · n_cols (the lanes' first elements);
//   record(records, at, threshold&, word&)    the record each lane stands on;
//   row_values(rows, offset, word)            rows[offset + the word's column] per lane;
//   step(at&, child&, right&, word, threshold, x)  the lanes whose step reaches a leaf
//                                             (they keep at), the others step to child;
//   slots(at, child, right)                   the leaf slots of that step;
//   add_leaf(a, leaves, slot), add_leaf_pair  a[i] += the slot's one (two) leaf values;
//   L::store_ints(p, v), L::load_ints(p)      the lanes to and from 64-byte aligned p.
// Each row sums its trees' leaf vectors in tree order, one addition per value, as the scalar
// walk does, so every width gives the same bits. Include it after every other header (in a
// wide unit its functions take that unit's target).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "ensemble/forest_walk_lanes.hpp"

namespace deruzo::ensemble::lane_walk {

// Vectors of lanes stepped together, so that one vector's gathers overlap another's.
inline constexpr int kGroups = 4;
// Each step of a span also asks for this many lines of the tree's records, from the first,
// into the core's second-level cache, up to kAheadLinesPerRow lines per row walked: the rows of
// a block go on to reach nearly every line of a large tree, each first met as a miss
// that its lanes wait for, while lines asked for ahead come in without waiting.
inline constexpr int kAheadLines = 24;
inline constexpr std::int64_t kAheadLinesPerRow = 4;
// In a tree whose records and leaf vectors pass kFarBytes, each step asks for this many
// lines of the next span's rows too, into the first-level cache: a span's first steps read
// every one of its rows at once, and the block's walks of the tree have pushed them out
// (measured at 32 workers on a million rows, trees of 57000 inner nodes: two lines a step
// took 3-4 % off the walk, four about 3 %, eight made it slower). Measured with the leaves'
// wait (walk_spans) in both vector forms: at 20000 inner nodes and two outputs (320 KB) the
// two took 5-7 % off, at 16000 (256 KB) about as much as they cost, at 8000 and below they
// cost 1-6 %, the rows and the leaves staying in the core's caches anyway.
inline constexpr int kRowLinesPerStep = 2;
inline constexpr std::int64_t kFarBytes = std::int64_t{1} << 18;

// Whether tree t's records and leaf vectors pass kFarBytes. (This and ahead_end are static:
// each unit keeps its own, compiled for its own target.)
static inline bool far_tree(const Records& forest, std::int64_t t) {
  const std::int64_t records = forest.node_start[t + 1] - forest.node_start[t];
  const std::int64_t leaf_values = (forest.leaf_start[t + 1] - forest.leaf_start[t]) * forest.k_out;
  return records * static_cast<std::int64_t>(sizeof(Record)) +
             leaf_values * static_cast<std::int64_t>(sizeof(float)) >
         kFarBytes;
}

// Where a walk of `rows` rows stops asking for tree lines ahead (kAheadLinesPerRow a row).
static inline const char* ahead_end(const long long* records, std::int64_t n_records, std::int64_t rows) {
  return reinterpret_cast<const char*>(records) +
         std::min<std::int64_t>(n_records * static_cast<std::int64_t>(sizeof(Record)), rows * kAheadLinesPerRow * 64);
}

// Walks the first rows of the n_rows at `rows` (n_rows · n_cols below 2^31) through every
// tree, in whole spans of kGroups vectors, adding to acc (k_out sums per row); returns how
// many rows it walked.
template <class L, bool kFlush>
std::int64_t walk_spans(const Records& forest, const float* rows, std::int64_t n_rows, float* acc) {
  using T = typename L::T;
  using I = typename L::I;
  constexpr int W = L::W;
  constexpr std::int64_t kSpan = W * kGroups;
  const std::int64_t spans = n_rows / kSpan, k_out = forest.k_out, n_cols = forest.n_cols;
  const L lanes(forest.col_bits, n_cols);
  for (std::int64_t t = 0; t < forest.n_trees && spans > 0; ++t) {
    const long long* records = reinterpret_cast<const long long*>(forest.records + forest.node_start[t]);
    const float* leaves = forest.leaves + forest.leaf_start[t] * k_out;
    if (forest.root_leaf[t] != 0) {
      add_root_leaf(acc, spans * kSpan, leaves, k_out);
      continue;
    }
    const std::int64_t n_records = forest.node_start[t + 1] - forest.node_start[t];
    const char* ahead = reinterpret_cast<const char*>(records);
    const char* const ahead_stop = ahead_end(records, n_records, spans * kSpan);
    const bool far = far_tree(forest, t);
    // Each row of the span from row `from` adds its leaf's vector (slot[j] for vector j) to
    // its own sums, one addition per value.
    const auto add_leaves = [&](std::int64_t from, const I (&slot)[kGroups]) {
      for (int j = 0; j < kGroups; ++j) {
        float* a = acc + (from + W * j) * k_out;
        if (k_out == 1) {
          lanes.add_leaf(a, leaves, slot[j]);
        } else if (k_out == 2) {
          lanes.add_leaf_pair(a, leaves, slot[j]);
        } else {
          alignas(64) std::int32_t slots[W];
          L::store_ints(slots, slot[j]);
          for (int i = 0; i < W; ++i) {
            const float* lv = leaves + static_cast<std::int64_t>(slots[i]) * k_out;
            float* ai = a + i * k_out;
            for (std::int64_t k = 0; k < k_out; ++k) ai[k] = ai[k] + lv[k];
          }
        }
      }
    };
    // In a far tree, a span's leaf slots wait while the next span walks, their lines asked
    // for into the second-level cache meanwhile (the tree's last span adds at once, so each
    // row's trees stay in order).
    alignas(64) std::int32_t pending_slots[kSpan];
    std::int64_t pending = -1;
    const auto add_pending = [&] {
      I slot[kGroups];
      for (int j = 0; j < kGroups; ++j) slot[j] = L::load_ints(pending_slots + W * j);
      add_leaves(pending, slot);
      pending = -1;
    };
    for (std::int64_t span = 0; span < spans; ++span) {
      const std::int64_t first = span * kSpan;
      I at[kGroups], offset[kGroups], child[kGroups];
      typename L::Done leaf[kGroups], right[kGroups];
      for (int j = 0; j < kGroups; ++j) {
        at[j] = L::zeros();
        leaf[j] = L::none_done();
        offset[j] = lanes.offsets(static_cast<int>((first + W * j) * n_cols));
      }
      // In a far tree, the next span's rows (none after the last span), kRowLinesPerStep
      // lines a step.
      const char* next_rows = reinterpret_cast<const char*>(rows + (first + kSpan) * n_cols);
      const char* const next_end = far && span + 1 < spans
                                       ? next_rows + kSpan * n_cols * static_cast<std::int64_t>(sizeof(float))
                                       : next_rows;
      // Every lane steps until all reach leaves. A lane whose step reaches its leaf stays on
      // the record it left and, reading the same value again, takes the same step, so the
      // last step gives every lane's leaf.
      for (;;) {
        T threshold[kGroups];
        I word[kGroups];
        for (int i = 0; i < kAheadLines && ahead < ahead_stop; ++i, ahead += 64) _mm_prefetch(ahead, _MM_HINT_T1);
        for (int i = 0; i < kRowLinesPerStep && next_rows < next_end; ++i, next_rows += 64)
          _mm_prefetch(next_rows, _MM_HINT_T0);
        for (int j = 0; j < kGroups; ++j) lanes.record(records, at[j], threshold[j], word[j]);
        for (int j = 0; j < kGroups; ++j) {
          T x = lanes.row_values(rows, offset[j], word[j]);
          if constexpr (kFlush) x = L::flush(x);
          leaf[j] = lanes.step(at[j], child[j], right[j], word[j], threshold[j], x);
        }
        typename L::Done all = leaf[0];
        for (int j = 1; j < kGroups; ++j) all = L::both_done(all, leaf[j]);
        if (L::all_done(all)) break;
      }
      I slot[kGroups];
      for (int j = 0; j < kGroups; ++j) slot[j] = lanes.slots(at[j], child[j], right[j]);
      if (!far) {
        add_leaves(first, slot);
        continue;
      }
      if (pending >= 0) add_pending();
      for (int j = 0; j < kGroups; ++j) L::store_ints(pending_slots + W * j, slot[j]);
      pending = first;
      for (int i = 0; i < kSpan; ++i)
        _mm_prefetch(reinterpret_cast<const char*>(leaves + pending_slots[i] * k_out), _MM_HINT_T1);
    }
    if (pending >= 0) add_pending();
  }
  return spans * kSpan;
}

}  // namespace deruzo::ensemble::lane_walk
