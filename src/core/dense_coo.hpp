#pragma once
#include <cstdint>

namespace deruzo::core::dense_coo {

// Non-zero: not equal to 0.0 (so ±0 are zeros and NaN counts).
template <class T>
std::int64_t count_nonzero(const T* values, std::int64_t n) {
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < n; ++i) count += values[i] != T(0);
  return count;
}

// Writes the non-zero entries of a rows × cols row-major matrix as triplets (row int32,
// column int32, value float32; a float64 value is rounded to float32 under the caller's
// mode) in row-major order, and returns their number. On passing `capacity` it refuses
// "<name>: more than <capacity> nonzero entries; count first with <count_name>", the first
// `capacity` triplets already written. Precondition: rows, cols < 2^31, capacity ≥ 0.
template <class T>
std::int64_t nonzero_fill(const T* source, std::int64_t rows, std::int64_t cols, std::int32_t* row_idx,
                          std::int32_t* col_idx, float* values, std::int64_t capacity, const char* name,
                          const char* count_name);

// The float32 instance, under its own name.
std::int64_t nonzero_f32_fill(const float* source, std::int64_t rows, std::int64_t cols, std::int32_t* row_idx,
                              std::int32_t* col_idx, float* values, std::int64_t capacity);

}  // namespace deruzo::core::dense_coo
