#pragma once
// Columns side by side in eight-lane registers: one lane per column, each lane keeping its
// own column's chain in row order, so one pass over the rows serves a whole group of
// columns with the bits of a column-at-a-time loop. Groups are kCols columns wide: one
// 64-byte line of a row, so workers owning different groups share few cache lines.
#include <immintrin.h>

#include <cstdint>

#include "common/flush.hpp"
#include "core/lane_masks.hpp"

namespace deruzo::x_prep::col_lanes {

using std::int64_t;

inline constexpr int64_t kVecs = 2;
inline constexpr int64_t kCols = 8 * kVecs;

// Column groups of kCols covering `cols` columns.
inline int64_t groups(int64_t cols) { return cols > 0 ? (cols + kCols - 1) / kCols : 0; }

// The lanes below w (w in [1, kCols]) of each register.
struct Mask {
  __m256i m[kVecs];
  explicit Mask(int64_t w) {
    for (int64_t v = 0; v < kVecs; ++v) m[v] = core::first_lanes8(static_cast<int>(w - 8 * v));
  }
};

// The flushed values of the group's columns at `row`; lanes at or past w read no memory
// and hold +0.
inline void load(const float* row, const Mask& m, __m256 (&x)[kVecs]) {
  for (int64_t v = 0; v < kVecs; ++v) x[v] = flush8(_mm256_maskload_ps(row + 8 * v, m.m[v]));
}

// The offset in floats of the row a pass of w columns prefetches for row stride s: about 64
// lines in flight, as a pass of 64 columns keeps at 16 rows ahead. (Masked loads do not train
// the hardware prefetcher on every host.)
inline int64_t prefetch_ahead(int64_t s, int64_t w) {
  const int64_t lines = (w + 15) / 16;
  return (64 / (lines < 1 ? 1 : lines > 4 ? 4 : lines)) * s;
}

inline void zero(__m256 (&x)[kVecs]) {
  for (int64_t v = 0; v < kVecs; ++v) x[v] = _mm256_setzero_ps();
}

inline void store(float* out, const __m256 (&x)[kVecs]) {
  for (int64_t v = 0; v < kVecs; ++v) _mm256_storeu_ps(out + 8 * v, x[v]);
}

// acc = flush(acc + t), lane by lane.
inline __m256 add8(__m256 acc, __m256 t) { return flush8(_mm256_add_ps(acc, t)); }

}  // namespace deruzo::x_prep::col_lanes
