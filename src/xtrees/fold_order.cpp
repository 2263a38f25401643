/*
 * Adds blocks pairwise in a fixed order, since floating-point sums depend on grouping.
 */
#include "xtrees/fold_order.hpp"

namespace deruzo::xtrees::fold_order {

void fold_tree_in_place(double* values, std::int64_t n, std::int64_t width) {
  if (n < 2 || width < 1) return;
  // With n = 5, h = 1 adds 1 into 0 and 3 into 2, h = 2 adds 2 into 0, and h = 4 adds 4 into 0.
  for (std::int64_t h = 1; h < n; h *= 2) {
    for (std::int64_t g = 0; g + h < n; g += 2 * h) {
      for (std::int64_t j = 0; j < width; ++j) values[g * width + j] = values[g * width + j] + values[(g + h) * width + j];
    }
  }
}

std::vector<double> fold_tree_host(std::vector<double> values, std::int64_t n, std::int64_t width) {
  fold_tree_in_place(values.data(), n, width);
  return values;
}

}  // namespace deruzo::xtrees::fold_order
