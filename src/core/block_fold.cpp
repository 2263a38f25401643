/*
 * Reduces float32 lists by a halving tree over blocks of 256 lanes, flushing subnormals at every
 * step. host_fold_level turns a list into one partial per block; host_fold_partials repeats that
 * until one value is left, while host_tree_sum stops after the first level and adds the partials
 * left to right. The two sums can therefore differ in their last bits.
 */
#include "core/block_fold.hpp"

#include <immintrin.h>

#include <algorithm>

#include "common/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

float host_fold_lanes(float* lanes) {
  // Strides of 8 and more pair whole vectors: lane j with lane j + s, independent outputs.
  for (std::int64_t s = kFoldLanes / 2; s >= 8; s /= 2)
    for (std::int64_t j = 0; j < s; j += 8) {
      const __m256 a = _mm256_loadu_ps(lanes + j);
      const __m256 b = _mm256_loadu_ps(lanes + j + s);
      _mm256_storeu_ps(lanes + j, flush8(_mm256_add_ps(a, b)));
    }
  // Below a stride of 8 both partners lie in the same vector, so the last three rounds go lane by
  // lane.
  for (std::int64_t s = 4; s >= 1; s /= 2)
    for (std::int64_t j = 0; j < s; ++j) lanes[j] = flush(lanes[j] + lanes[j + s]);
  return lanes[0];
}

float host_fold_block(const float* values, std::int64_t b, std::int64_t m) {
  alignas(32) float lanes[kFoldLanes];
  const std::int64_t base = b * kFoldLanes;
  // With m = 600, block 2 starts at 512 and has 88 live values.
  const std::int64_t live = std::min<std::int64_t>(kFoldLanes, m - base);
  if (live == kFoldLanes) {
    for (std::int64_t j = 0; j < kFoldLanes; j += 8)
      _mm256_store_ps(lanes + j, flush8(_mm256_loadu_ps(values + base + j)));
  } else {
    for (std::int64_t j = 0; j < live; ++j) lanes[j] = flush(values[base + j]);
    // Padding with +0 keeps the tree the same shape for a short block.
    for (std::int64_t j = live; j < kFoldLanes; ++j) lanes[j] = 0.0f;
  }
  return host_fold_lanes(lanes);
}

std::vector<float> host_fold_level(std::span<const float> values, std::int64_t n) {
  if (n <= 0) return {};
  if (static_cast<std::int64_t>(values.size()) < n) DERUZO_ABORT("host_fold_level: list shorter than n");
  const std::int64_t blocks = (n + kFoldLanes - 1) / kFoldLanes;
  std::vector<float> out(static_cast<std::size_t>(blocks));
  for (std::int64_t b = 0; b < blocks; ++b) out[b] = host_fold_block(values.data(), b, n);
  return out;
}

float host_fold_partials(std::span<const float> values, std::int64_t n) {
  if (n <= 0) return 0.0f;
  std::vector<float> level = host_fold_level(values, n);
  std::int64_t c = n;
  // c is the length of the list that was folded last, and level holds its partials. For n = 70000
  // level has 274 values, then 2, then 1, and c ends at 2.
  while (c > kFoldLanes) {
    c = (c + kFoldLanes - 1) / kFoldLanes;
    level = host_fold_level(level, c);
  }
  return level[0];
}

float host_fold_partials_serial(std::span<const float> partials) {
  float acc = 0.0f;
  for (float p : partials) acc = flush(acc + p);
  return acc;
}

float host_fold_sum(std::span<const float> values, std::int64_t n) {
  const std::vector<float> first = host_fold_level(values, n);
  // An empty first level has size 0, which gives 0.
  return host_fold_partials(first, static_cast<std::int64_t>(first.size()));
}

float host_tree_sum(std::span<const float> values, std::int64_t n) {
  return host_fold_partials_serial(host_fold_level(values, n));
}

}  // namespace deruzo::core
