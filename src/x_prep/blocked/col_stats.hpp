#pragma once
// Column statistics of a row-major rows × A matrix in 2048-row blocks, as four passes:
// block partials (count, sum, extremes, largest magnitude), their fold per column into
// count, mean and extremes, block sums of squared deviations from the mean, and their fold
// into the population variance. Each sum is one chain, rows in order inside a block and
// blocks in order across blocks, flushed at every step, so a split over workers never
// changes a bit. Each item writes only its own cells. The offsets are trusted.
#include <cmath>

#include "core/record_slots.hpp"
#include "x_prep/common.hpp"
#include "x_prep/prims/col_stats.hpp"

namespace deruzo::x_prep::blocked::col_stats {

inline constexpr int64_t kBlockRows = 2048;

// The slots of an op 124 record, p0 first.
struct ColbPartSlots {
  std::int32_t x;       // rows × A, row-major
  std::int32_t rows;
  std::int32_t cols;    // A
  std::int32_t out;     // five planes of blocks·A cells
  std::int32_t blocks;  // the row blocks, for the plane size
};

// Op 124, item i = b·A + j (slots: ColbPartSlots): over rows [2048·b, min(2048·b + 2048,
// rows)) of column j of X, the count, sum, minimum, maximum and largest magnitude of the
// non-NaN values to planes 0..4 at out + i. No values give count 0 and +0 for the rest.
inline void colb_part_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ColbPartSlots>(p);
  const int64_t A = rec.cols;
  const auto [b, j] = split(i, A);
  const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
  const int64_t col = int64_t{rec.x} + j;
  int64_t c = 0;
  float s = 0.0f;
  prims::col_stats::Extremes ext;
  for (int64_t r = r0; r < r1; ++r) {
    const float x = flush(a[col + r * A]);
    if (std::isnan(x)) continue;
    s = flush(s + x);
    ext.add(x);
    ++c;
  }
  const int64_t P = int64_t{rec.blocks} * A, out = int64_t{rec.out} + i;
  const float v[5] = {static_cast<float>(c), s, ext.lo, ext.hi, ext.maxabs};
  for (int64_t k = 0; k < 5; ++k) a[out + k * P] = flush(v[k]);
}

// The slots of an op 125 or 127 record, p0 first.
struct ColbFoldSlots {
  std::int32_t partials;  // op 124's planes (op 126's sums for op 127), blocks·A cells each
  std::int32_t blocks;
  std::int32_t cols;      // A
  std::int32_t stats;     // the statistics block, planes of A cells
};

// Op 125, item j (slots: ColbFoldSlots): folds the block partials of column j in block order
// into count, mean, minimum, maximum and largest magnitude, planes 0, 1, 3, 4, 5 of the
// statistics block at stats + j. Plane 2 is left to the variance fold.
inline void colb_fold_unit(int64_t j, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ColbFoldSlots>(p);
  const int64_t A = rec.cols, nb = rec.blocks, P = nb * A, base = rec.partials;
  float S = 0.0f, lo = 0.0f, hi = 0.0f, g = 0.0f;
  int64_t t = 0;
  bool first = true;
  for (int64_t b = 0; b < nb; ++b) {
    const int64_t cell = base + b * A + j;
    S = flush(S + flush(a[cell + P]));
    const int64_t cb = fcode(a[cell]);
    if (cb == 0) continue;
    // Counts come from op 124; a foreign word (NaN gives -2^63) must not make the total UB.
    t = static_cast<int64_t>(static_cast<std::uint64_t>(t) + static_cast<std::uint64_t>(cb));
    const float m = flush(a[cell + 2 * P]), M = flush(a[cell + 3 * P]), gb = flush(a[cell + 4 * P]);
    if (first) {
      lo = m;
      hi = M;
      first = false;
    } else {
      if (m < lo) lo = m;
      if (M > hi) hi = M;
    }
    if (gb > g) g = gb;
  }
  const float count = flush(static_cast<float>(t));
  const float mean = t >= 1 ? flush(flush(S) / count) : 0.0f;
  const int64_t out = int64_t{rec.stats} + j;
  a[out] = count;
  a[out + A] = mean;
  a[out + 3 * A] = flush(lo);
  a[out + 4 * A] = flush(hi);
  a[out + 5 * A] = flush(g);
}

// A count that divides: above zero and not subnormal (NaN fails too).
inline bool usable_count(float c) { return c > 0.0f && flush(c) == c; }

// The slots of an op 126 record, p0 first.
struct ColbSsSlots {
  std::int32_t x;      // rows × A, row-major
  std::int32_t rows;
  std::int32_t cols;   // A
  std::int32_t stats;  // op 125's statistics block
  std::int32_t out;    // item i at out + i
};

// Op 126, item i = b·A + j (slots: ColbSsSlots): the sum, in row order, of the squared
// deviations from the column mean of block b's non-NaN values of column j of X; +0 when the
// column's count is not usable.
inline void colb_ss_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ColbSsSlots>(p);
  const int64_t A = rec.cols;
  const auto [b, j] = split(i, A);
  const int64_t out = int64_t{rec.out} + i;
  const float c = a[int64_t{rec.stats} + j];
  if (!usable_count(c)) {
    a[out] = 0.0f;
    return;
  }
  const float m = flush(a[int64_t{rec.stats} + j + A]);
  const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
  const int64_t col = int64_t{rec.x} + j;
  float q = 0.0f;
  for (int64_t r = r0; r < r1; ++r) {
    const float x = flush(a[col + r * A]);
    const float d = flush(x - m);
    const float e = flush(d * d);
    if (!std::isnan(x)) q = flush(q + e);
  }
  a[out] = flush(q);
}

// Op 127, item j (slots: ColbFoldSlots): the block squared-deviation sums of column j added
// in block order, over the count, to plane 2 of the statistics block; +0 for a count not
// above 0.
inline void colb_var_unit(int64_t j, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ColbFoldSlots>(p);
  const int64_t A = rec.cols, nb = rec.blocks;
  const int64_t st = int64_t{rec.stats} + j;
  const float c = flush(a[st]);
  if (!(c > 0.0f)) {
    a[st + 2 * A] = 0.0f;
    return;
  }
  float Q = 0.0f;
  for (int64_t b = 0; b < nb; ++b) Q = flush(Q + flush(a[int64_t{rec.partials} + b * A + j]));
  a[st + 2 * A] = flush(flush(Q) / c);
}

}  // namespace deruzo::x_prep::blocked::col_stats
