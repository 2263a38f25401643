#pragma once
// The 256-lane fold: value at position q goes into lane q mod 256, lanes start at +0 and
// each addition is flush(flush(lane) + flush(v)); the lanes are then halved (128, 64, ...,
// 1). A value's lane depends on its position only, so skipped elements leave their lanes
// alone and the sum does not depend on how the positions are visited.
#include <cstdint>

#include "core/block_fold.hpp"
#include "core/flush.hpp"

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
  // The halving tree; the lanes are consumed.
  float sum() { return core::host_fold_lanes(lane); }
};

}  // namespace deruzo::x_prep::idn_fold
