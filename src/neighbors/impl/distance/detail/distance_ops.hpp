#pragma once
// Row scans shared by the distance kernels.
#include <cstdint>
#include <span>

namespace deruzo::neighbors::impl::distance::detail {

// First row of `values` (n_rows x n_cols, row-major float32) whose elements all compare
// equal to 0 (+0 and -0 alike; a NaN makes its row non-zero), or -1 when none is. n_rows < 1
// gives -1; n_cols < 1 with n_rows >= 1 gives 0. Precondition: values holds n_rows * n_cols.
std::int64_t cosine_zero_norm_row(std::span<const float> values, std::int64_t n_rows, std::int64_t n_cols);

}  // namespace deruzo::neighbors::impl::distance::detail
