#pragma once
// Fixed-order float32 sums shared by the linear-model solvers.
#include <cstdint>

namespace deruzo::x_linear {

// init + the `count` values base[off + k*stride], k = 0 .. count-1: blocks of 4096
// consecutive k in order, each summed onto +0.0 in order and then added to the total,
// every operand and result flushed. count <= 0 returns init unchanged (not flushed).
float fold_fa_blocked(const float* base, std::int64_t off, std::int64_t stride, std::int64_t count, float init);

}  // namespace deruzo::x_linear
