/*
 * Sums float32 values in an order fixed by n alone: values are dealt into blocks of 256 lanes,
 * each lane is added up serially, and a halving tree folds the lanes into a block sum. The block
 * sums pass through the same scheme. Float addition is not associative, so reordering a loop can
 * change the result bits.
 */
#include "core/device_fold.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

constexpr std::int64_t kLanes = 256;

// Lane j becomes flush(lane j + lane j+h) for h = 128 .. 1; lane 0 is the total.
float halving_tree_flushed(std::array<float, kLanes>& lanes) {
  for (std::int64_t h = kLanes / 2; h >= 1; h /= 2)
    for (std::int64_t j = 0; j < h; ++j) lanes[j] = flush(lanes[j] + lanes[j + h]);
  return lanes[0];
}

}  // namespace

float host_sum_f32_fixed(std::span<const float> values, std::int64_t n) {
  if (n < 1) return 0.0f;
  if (static_cast<std::int64_t>(values.size()) < n) DERUZO_ABORT("host_sum_f32_fixed: list shorter than n");
  // For n = 1000 this gives 4 blocks and a stride of 1024, at most one value a lane; above 131072
  // values the count stays at 512 and lanes take several.
  const std::int64_t nb = std::min<std::int64_t>(std::max<std::int64_t>((n + kLanes - 1) / kLanes, 1), 512);
  const std::int64_t stride = kLanes * nb;
  std::vector<float> block_sums(static_cast<std::size_t>(nb));
  std::array<float, kLanes> lanes;
  for (std::int64_t b = 0; b < nb; ++b) {
    for (std::int64_t t = 0; t < kLanes; ++t) {
      float acc = 0.0f;
      for (std::int64_t x = b * kLanes + t; x < n; x += stride) acc = flush(acc + values[x]);
      lanes[t] = acc;
    }
    block_sums[b] = halving_tree_flushed(lanes);
  }
  for (std::int64_t t = 0; t < kLanes; ++t) {
    float acc = 0.0f;
    for (std::int64_t j = t; j < nb; j += kLanes) acc = flush(acc + block_sums[j]);
    lanes[t] = acc;
  }
  return halving_tree_flushed(lanes);
}

}  // namespace deruzo::core
