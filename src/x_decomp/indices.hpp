#pragma once
// Row numbers, labels and permutations that travel as float32 values: read back by
// truncation and checked, before any work, against the table they index.
#include <cstdint>

namespace deruzo::x_decomp::indices {

// v truncated toward zero to int64; NaN and values outside int64 give the most negative int64.
std::int64_t trunc_index(float v);

// Refuses with `message` unless every trunc_index(v[i]), i < count, lies in [0, limit);
// with negatives_pass a negative value (NaN included) is accepted, the caller passing it over.
void require_indices(const float* v, std::int64_t count, std::int64_t limit, bool negatives_pass,
                     const char* message);

}  // namespace deruzo::x_decomp::indices
