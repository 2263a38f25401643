/*
 * Forms a dot product in two levels, chains within blocks and then a sum of the partials, which
 * fixes the rounding order.
 */
#include "gaussian_process/gpc_items.hpp"

#include <algorithm>
#include <cmath>

#include "common/flush.hpp"

namespace deruzo::gaussian_process {

float gpr_ydot_host(const float* a, const float* b, std::int64_t n) {
  constexpr std::int64_t kBlock = 2048;
  float total = 0.0f;
  // For n = 5000 the blocks cover 2048, 2048 and 904 products.
  for (std::int64_t b0 = 0; b0 < n; b0 += kBlock) {
    float part = 0.0f;
    for (std::int64_t i = b0; i < std::min(n, b0 + kBlock); ++i) part = flush(std::fma(flush(a[i]), flush(b[i]), part));
    total = flush(total + part);
  }
  return flush(total);
}

}  // namespace deruzo::gaussian_process
