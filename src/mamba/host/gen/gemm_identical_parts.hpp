#pragma once
// A reduction inside one grid cell with the reference GEMM's tree: leaf partials streamed
// into a binary-counter fold give the balanced pairwise tree over the leaves, bit for bit.
#include <cstdint>

#include "common/flush.hpp"

namespace deruzo::mamba::host::gen::gemm_identical_parts {

// Slot L holds the tree of 2^L consecutive leaves while bit L of `count` is set. Levels 0
// to 11: at most 4095 leaves per fold, which every user stays below.
struct FoldState {
  float stack[16] = {};
  std::int64_t count = 0;
};

// Adds one leaf: merges carry upwards while the level is occupied, every merge
// flush(flush(slot) + flush(carry)); a leaf landing in empty slot 0 is stored unchanged.
inline void _fold_push(FoldState& s, float x) {
  float carry = x;
  int level = 0;
  while (level <= 11 && ((s.count >> level) & 1) != 0) {
    carry = deruzo::flush(deruzo::flush(s.stack[level]) + deruzo::flush(carry));
    s.count &= ~(std::int64_t{1} << level);
    ++level;
  }
  if (level <= 11) {
    s.stack[level] = carry;
    s.count |= std::int64_t{1} << level;
  }
}

// The sum of all leaves pushed: occupied levels joined from the lowest up, the lowest taken
// as stored; +0 for an empty fold. The state is not changed.
inline float _fold_drain(const FoldState& s) {
  bool empty = true;
  float acc = 0.0f;
  for (int level = 0; level <= 11; ++level) {
    if (((s.count >> level) & 1) == 0) continue;
    acc = empty ? s.stack[level] : deruzo::flush(deruzo::flush(s.stack[level]) + deruzo::flush(acc));
    empty = false;
  }
  return acc;
}

}  // namespace deruzo::mamba::host::gen::gemm_identical_parts
