#pragma once
// First passes of the class-blocked column statistics: per (2048-row block, class, column)
// the count (or weight total) and sum (or weighted sum) of the block's rows of that class,
// into a count plane and a sum plane of nb·K·A cells, cell (b·K + k)·A + j. Op 129 makes
// one cell per item; op 162 scans a (block, column) once for all classes, optionally
// binarising the values at a threshold and flagging negative values. The two give the same
// bits. A row's class is its flushed label truncated toward zero; NaN and infinite labels,
// and classes outside [0, K), belong to no class. The offsets are trusted.
#include <cmath>

#include "core/record_slots.hpp"
#include "x_prep/blocked/col_stats.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::blocked::class_blocked {

using col_stats::kBlockRows;

// The slots of an op 129 or 162 record, p0 first.
struct CsbPartSlots {
  std::int32_t x;          // rows × A, row-major
  std::int32_t rows;
  std::int32_t cols;       // A
  std::int32_t labels;     // row r's label at labels + r
  std::int32_t classes;    // K
  std::int32_t sums;       // the sum plane
  std::int32_t counts;     // the count (or weight) plane
  std::int32_t unused;     // not read
  std::int32_t weights;    // row r's weight at weights + r, or negative: counts
  std::int32_t threshold;  // op 162: the binarising threshold's cell, or negative: none
  std::int32_t neg_flags;  // op 162: item i's negative-value flag at neg_flags + i, or negative: none
};

// Op 129, item i = (b·K + k)·A + j (slots: CsbPartSlots): over the rows of block b of X
// whose label is class k, the count (or, with weights, the weight total) and the sum of
// values (weight times value). NaN values and weights are added as they are.
inline void csb_part_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CsbPartSlots>(p);
  const int64_t A = rec.cols, K = rec.classes;
  const auto [q, j] = split(i, A);
  const auto [b, k] = split(q, K);
  const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
  const int64_t col = int64_t{rec.x} + j, labels = rec.labels, wb = rec.weights;
  float count = 0.0f, sum = 0.0f;
  if (wb < 0) {
    int64_t m = 0;
    for (int64_t r = r0; r < r1; ++r)
      if (fcode(a[labels + r]) == k) {
        sum = flush(sum + flush(a[col + r * A]));
        ++m;
      }
    count = static_cast<float>(m);
  } else {
    for (int64_t r = r0; r < r1; ++r)
      if (fcode(a[labels + r]) == k) {
        const float w = flush(a[wb + r]), x = flush(a[col + r * A]);
        count = flush(count + w);
        sum = flush(sum + flush(w * x));
      }
  }
  a[int64_t{rec.counts} + i] = flush(count);
  a[int64_t{rec.sums} + i] = flush(sum);
}

// Class accumulators of one (block, column): up to eight in locals, more in the item's own
// arena cells, updated in place. Either gives the same chains.
struct LocalAcc {
  float s[8] = {}, c[8] = {};
  float& sum(int64_t k) { return s[k]; }
  float& count(int64_t k) { return c[k]; }
};
struct ArenaAcc {
  float* s;
  float* c;
  int64_t stride;
  float& sum(int64_t k) { return s[k * stride]; }
  float& count(int64_t k) { return c[k * stride]; }
};

// Scans rows [r0, r1) of column j once: binarises (threshold t when has_t), sets *neg when
// a value is below zero, and adds each row with a class in [0, K) to its accumulators.
template <class Acc>
bool csb1_scan(const float* a, const int32_t* p, int64_t j, int64_t r0, int64_t r1, bool has_t, float t, Acc& acc) {
  const auto rec = core::slots_of<CsbPartSlots>(p);
  const int64_t A = rec.cols, K = rec.classes, col = int64_t{rec.x} + j, labels = rec.labels, wb = rec.weights;
  bool neg = false;
  for (int64_t r = r0; r < r1; ++r) {
    float x = flush(a[col + r * A]);
    if (has_t && !std::isnan(x)) x = x > t ? 1.0f : 0.0f;
    neg = neg || x < 0.0f;
    const int64_t k = fcode(a[labels + r]);
    if (k < 0 || k >= K) continue;
    float& s = acc.sum(k);
    float& c = acc.count(k);
    if (wb < 0) {
      s = flush(flush(s) + x);
      c = flush(flush(c) + 1.0f);
    } else {
      const float w = flush(a[wb + r]);
      s = flush(flush(s) + flush(x * w));
      c = flush(flush(c) + w);
    }
  }
  return neg;
}

// Op 162, item i = b·A + j (slots: CsbPartSlots): the cells (b, k, j) of both planes for
// every class k < K, as op 129 writes them; with a threshold each non-NaN value first
// becomes 1.0 above it and +0 otherwise; with flags, 1.0 at neg_flags + i when any value of
// the block's column (after that) is below zero, else +0.
inline void csb1_part_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CsbPartSlots>(p);
  const int64_t A = rec.cols, K = rec.classes;
  const auto [b, j] = split(i, A);
  const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
  const bool has_t = rec.threshold >= 0;
  const float t = has_t ? flush(a[rec.threshold]) : 0.0f;
  const int64_t cell = b * K * A + j;
  float* sums = a + int64_t{rec.sums} + cell;
  float* counts = a + int64_t{rec.counts} + cell;
  bool neg;
  if (K <= 8) {
    LocalAcc acc;
    neg = csb1_scan(a, p, j, r0, r1, has_t, t, acc);
    for (int64_t k = 0; k < K; ++k) {
      sums[k * A] = flush(acc.s[k]);
      counts[k * A] = flush(acc.c[k]);
    }
  } else {
    for (int64_t k = 0; k < K; ++k) {
      sums[k * A] = 0.0f;
      counts[k * A] = 0.0f;
    }
    ArenaAcc acc{sums, counts, A};
    neg = csb1_scan(a, p, j, r0, r1, has_t, t, acc);
  }
  if (rec.neg_flags >= 0) a[int64_t{rec.neg_flags} + i] = neg ? 1.0f : 0.0f;
}

}  // namespace deruzo::x_prep::blocked::class_blocked
