#pragma once
// The fixed two-level (and deeper) block reduction of the metrics and the scalers: values
// cut into blocks of 256 lanes, each block reduced by a flushed halving tree, the list of
// block partials reduced again by the same tree until one value remains. The order
// depends on the count alone, so a parallel first level gives the serial bits.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::core {

inline constexpr std::int64_t kFoldLanes = 256;

// Block b of a level over m values: lanes values[256b + j] flushed (+0 past m), then for
// s = 128 .. 1, lane[j] = flush(lane[j] + lane[j + s]). Precondition: 256b < m <= size.
float host_fold_block(const float* values, std::int64_t b, std::int64_t m);

// The same over lanes already filled by the caller (256 values, already flushed); the
// lanes are overwritten.
float host_fold_lanes(float* lanes);

// The partials of one level: ceil(n / 256) values, empty when n <= 0. values holds >= n.
std::vector<float> host_fold_level(std::span<const float> values, std::int64_t n);
// The complete fold of the first n values: levels until one value remains; 0.0 when n <= 0.
float host_fold_partials(std::span<const float> values, std::int64_t n);
// acc = +0, then acc = flush(acc + p) for every partial in order.
float host_fold_partials_serial(std::span<const float> partials);
// The fold-ordered sum: host_fold_partials over the first level's partials.
float host_fold_sum(std::span<const float> values, std::int64_t n);
// The sum of one sample or replicate: the first level's partials added left to right from
// +0 (host_fold_partials_serial of host_fold_level). n <= 0 gives +0.0.
float host_tree_sum(std::span<const float> values, std::int64_t n);

}  // namespace deruzo::core
