#pragma once
// Row softmax with binary64 probabilities: float32 arithmetic, the largest score's own
// probability formed as 1 - v exactly in binary64 when v <= 0.5 so it keeps its low bits.
#include <cstdint>

namespace deruzo::x_prep::proba64 {

// Op 213, row i of the K = p2 scores at p0 + i·K: the binary64 probabilities (two cells
// each) at p3 + 2·i·K. A row without a score above -inf gives 1/K everywhere.
void q64_softmax_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::proba64
