/*
 * Gathers one column of the row-major table into contiguous storage for the fold, then adds the
 * floor once, after the whole sum.
 */
#include "mixture/nk_order.hpp"

#include <vector>

#include "common/flush.hpp"
#include "mixture/meanll_order.hpp"

namespace deruzo::mixture {

void nk_levels_cell(const float* R, std::int64_t n, std::int64_t K, float* NK, std::int64_t k) {
  std::vector<float> col(static_cast<std::size_t>(n > 0 ? n : 0));
  for (std::int64_t i = 0; i < n; ++i) col[static_cast<std::size_t>(i)] = R[i * K + k];
  NK[k] = flush(gmm_fold256(std::move(col)) + kMassFloor);
}

}  // namespace deruzo::mixture
