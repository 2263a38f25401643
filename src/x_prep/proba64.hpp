#pragma once
// Row softmax with binary64 probabilities: float32 arithmetic, the largest score's own
// probability formed as 1 - v exactly in binary64 when v <= 0.5 so it keeps its low bits.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::proba64 {

// The slots of an op 213 record, p0 first.
struct Q64SoftmaxSlots {
  std::int32_t scores;     // rows of K scores
  std::int32_t unused;     // not read
  std::int32_t classes;    // K
  std::int32_t proba_out;  // rows of K binary64 probabilities (two cells each)
};

// Op 213, row i of the scores (slots: Q64SoftmaxSlots): the binary64 probabilities at
// proba_out + 2·i·K. A row without a score above -inf gives 1/K everywhere.
void q64_softmax_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::proba64
