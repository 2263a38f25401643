/*
 * Finds the first all-zero row of a row-major matrix, leaving each row at its first non-zero
 * element.
 */
#include "neighbors/impl/distance/detail/distance_ops.hpp"

#include "runtime/runtime.hpp"

namespace deruzo::neighbors::impl::distance::detail {

std::int64_t cosine_zero_norm_row(std::span<const float> values, std::int64_t n_rows, std::int64_t n_cols) {
  if (n_rows < 1) return -1;
  if (n_cols < 1) return 0;
  // Both counts are at least 1 here, so the casts to unsigned keep their values.
  if (static_cast<std::uint64_t>(n_rows) * static_cast<std::uint64_t>(n_cols) > values.size()) {
    DERUZO_ABORT("cosine_zero_norm_row: rows exceed the buffer");
  }
  for (std::int64_t r = 0; r < n_rows; ++r) {
    const float* row = values.data() + r * n_cols;
    std::int64_t j = 0;
    while (j < n_cols && row[j] == 0.0f) ++j;
    if (j == n_cols) return r;
  }
  return -1;
}

}  // namespace deruzo::neighbors::impl::distance::detail
