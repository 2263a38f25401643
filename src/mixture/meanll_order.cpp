/*
 * Sums floats in a grouping set by their count, and divides that sum by the count for a mean.
 */
#include "mixture/meanll_order.hpp"

#include <algorithm>
#include <string>

#include "common/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mixture {
namespace {

constexpr std::size_t kBlock = 256;

float block_sum(const float* v, std::size_t len) {
  float s = 0.0f;
  for (std::size_t i = 0; i < len; ++i) s = flush(s + flush(v[i]));
  return s;
}

}  // namespace

float gmm_fold256(std::vector<float> values) {
  // With 1000 values the first pass leaves 4 sums, the last over 232 values; 4 fits one block, so
  // the loop ends.
  while (values.size() > kBlock) {
    std::vector<float> next((values.size() + kBlock - 1) / kBlock);
    for (std::size_t b = 0; b < next.size(); ++b) {
      const std::size_t lo = b * kBlock;
      next[b] = block_sum(values.data() + lo, std::min(kBlock, values.size() - lo));
    }
    values = std::move(next);
  }
  return block_sum(values.data(), values.size());
}

float gmm_meanll_host(std::span<const float> values, std::int64_t n) {
  const std::int64_t m = std::max<std::int64_t>(n, 0);
  // Must precede the copy below, which would read past the end. With n = 5 and 3 values the
  // message names index 4 and range 0 to 2.
  if (static_cast<std::int64_t>(values.size()) < m) {
    DERUZO_ABORT("index " + std::to_string(m - 1) + " is out of bounds, valid range is 0 to " +
                 std::to_string(static_cast<std::int64_t>(values.size()) - 1));
  }
  const float s = gmm_fold256(std::vector<float>(values.begin(), values.begin() + m));
  return flush(flush(s) / flush(static_cast<float>(n)));
}

}  // namespace deruzo::mixture
