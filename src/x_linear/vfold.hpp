#pragma once
// The reproducible float32 dot product of the iterative linear-model solvers: fused
// multiply-add chains over blocks of 32 elements from +0.0, the block sums combined by
// the balanced pairwise tree, every operand and result flushed. The bits depend only on
// the two vectors and their length.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// a[aoff ..] . b[boff ..] over n elements, on the calling thread. n <= 0 gives +0.0.
float _vfold_serial(const float* a, std::int64_t aoff, const float* b, std::int64_t boff, std::int64_t n);

// The same value computed by the members of `team`, block sums and pairing levels in
// `partials` (at least nblk + ceil(nblk / 2) floats). A one-member team gives every level
// to its only member; larger teams need a barrier between levels that no caller provides.
float _vfold_team(Team team, const float* a, std::int64_t aoff, const float* b, std::int64_t boff, std::int64_t n,
                  float* partials);

// Blocks of 32 elements, each a flushed fma chain from +0.0, the block sums added in order
// onto +0.0: the dot product of the GLM's descent test and the SGD steps.
float dot_blocks_in_order(const float* a, const float* b, std::int64_t n);

}  // namespace deruzo::x_linear
