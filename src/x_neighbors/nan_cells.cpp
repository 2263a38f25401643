/*
 * Scans the matrix once in row-major order, so the listed cells ascend, and tallies each NaN under
 * its column.
 */
#include "x_neighbors/nan_cells.hpp"

#include <algorithm>
#include <cmath>

namespace deruzo::x_neighbors::nan_cells {

void nan_cells_host(const float* X, std::int32_t* cells, std::int32_t* counts, std::int32_t* total,
                    std::int64_t rows, std::int64_t cols) {
  if (cols < 1) {
    total[0] = 0;
    return;
  }
  std::fill(counts, counts + cols, 0);
  std::int32_t found = 0;
  for (std::int64_t t = 0; t < rows * cols; ++t) {
    if (!std::isnan(X[t])) continue;
    cells[found++] = static_cast<std::int32_t>(t);
    // With cols = 3, flat index 7 counts for column 1.
    ++counts[t % cols];
  }
  total[0] = found;
}

}  // namespace deruzo::x_neighbors::nan_cells
