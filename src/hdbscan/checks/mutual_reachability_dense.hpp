#pragma once
// Refusal of NaN and infinite float32 values in a stage's list.
#include <span>

namespace deruzo::hdbscan::checks {

// Counts the NaN and infinite entries; refuses (deruzo::Refusal) naming the place, the
// count, the length and the first bad index, or accepts when there is none.
void refuse_nonfinite_host(std::span<const float> values, const char* place, const char* what);

}  // namespace deruzo::hdbscan::checks
