#pragma once
// The component mass of mixture responsibilities: one column's ordered level sum plus a
// floor, so an empty component divides by a small positive count instead of zero.
#include <cstdint>

namespace deruzo::mixture {

// The floor added once to every mass: 10 · 2^-23 (bits 0x35A00000).
inline constexpr float kMassFloor = 0x1.4p-20f;

// NK[k] = flush(gmm_fold256(column k of R) + kMassFloor); R is n × K row-major. With n = 0
// it is the floor alone. The grouping depends on n only.
void nk_levels_cell(const float* R, std::int64_t n, std::int64_t K, float* NK, std::int64_t k);

}  // namespace deruzo::mixture
