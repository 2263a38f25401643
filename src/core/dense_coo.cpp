/*
 * Turns a row-major dense matrix into row, column and value triplets by one serial scan, storing
 * each non-zero entry at a running count. The template is instantiated here for float and double,
 * and the float32 wrapper adds the two names used in the refusal text.
 */
#include "core/dense_coo.hpp"

#include <string>

#include "common/refusal.hpp"

namespace deruzo::core::dense_coo {

template <class T>
std::int64_t nonzero_fill(const T* source, std::int64_t rows, std::int64_t cols, std::int32_t* row_idx,
                          std::int32_t* col_idx, float* values, std::int64_t capacity, const char* name,
                          const char* count_name) {
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) {
      const T v = source[i * cols + j];
      // Must stay the same test as in count_nonzero, or a capacity taken from that count would no
      // longer fit.
      if (v == T(0)) continue;
      // Tested only when a further non-zero turns up, so a capacity equal to the exact count
      // passes.
      if (count == capacity) {
        throw Refusal(std::string(name) + ": more than " + std::to_string(capacity) +
                      " nonzero entries; count first with " + count_name);
      }
      row_idx[count] = static_cast<std::int32_t>(i);
      col_idx[count] = static_cast<std::int32_t>(j);
      // A double such as 1e-60 becomes 0.0f here yet keeps its triplet, because the zero test ran
      // on the unrounded value.
      values[count] = static_cast<float>(v);
      ++count;
    }
  }
  return count;
}

template std::int64_t nonzero_fill<float>(const float*, std::int64_t, std::int64_t, std::int32_t*, std::int32_t*,
                                          float*, std::int64_t, const char*, const char*);
template std::int64_t nonzero_fill<double>(const double*, std::int64_t, std::int64_t, std::int32_t*, std::int32_t*,
                                           float*, std::int64_t, const char*, const char*);

std::int64_t nonzero_f32_fill(const float* source, std::int64_t rows, std::int64_t cols, std::int32_t* row_idx,
                              std::int32_t* col_idx, float* values, std::int64_t capacity) {
  return nonzero_fill(source, rows, cols, row_idx, col_idx, values, capacity, "nonzero_f32_fill",
                      "nonzero_f32_count");
}

}  // namespace deruzo::core::dense_coo
