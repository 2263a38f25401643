#pragma once
// The 256-lane fold: value at position q goes into lane q mod 256, lanes start at +0 and
// each addition is flush(flush(lane) + flush(v)); the lanes are then halved (128, 64, ...,
// 1). A value's lane depends on its position only, so skipped elements leave their lanes
// alone and the sum does not depend on how the positions are visited.
#include <immintrin.h>

#include <cstdint>

#include "common/flush.hpp"
#include "core/block_fold.hpp"

namespace deruzo::x_prep::idn_fold {

struct Lanes {
  alignas(32) float lane[256];

  Lanes() { reset(); }
  void reset() {
    for (float& l : lane) l = 0.0f;
  }
  // q >= 0; lanes hold flushed values, so only the sum needs flushing.
  void add(int64_t q, float v) {
    float& l = lane[q & 255];
    l = flush(l + flush(v));
  }
  // Positions q .. q + 7 (q a multiple of 8, so eight distinct lanes) where the int mask
  // `keep` (bit t for position q + t) is set: the value, or with `sq` the squared
  // deviation flush(flush(v) - mean)². Returns the number of positions added.
  int add8(int64_t q, const float* v, int keep, __m256 keep_lanes, bool sq, __m256 mean) {
    if (keep == 0) return 0;
    __m256 x = flush8(_mm256_loadu_ps(v));
    if (sq) {
      const __m256 d = flush8(_mm256_sub_ps(x, mean));
      x = flush8(_mm256_mul_ps(d, d));
    }
    float* l = lane + (q & 255);
    const __m256 cur = _mm256_loadu_ps(l);
    _mm256_storeu_ps(l, _mm256_blendv_ps(cur, flush8(_mm256_add_ps(cur, x)), keep_lanes));
    return __builtin_popcount(static_cast<unsigned>(keep));
  }
  // The halving tree; the lanes are consumed.
  float sum() { return core::host_fold_lanes(lane); }
};

}  // namespace deruzo::x_prep::idn_fold
