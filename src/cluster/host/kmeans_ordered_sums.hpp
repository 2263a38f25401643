#pragma once
// Fixed-order float32 reductions and scans of the k-means package (128-lane blocks folded
// by halving trees): the same bits for any worker count.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::cluster::host {

// Folds 128 lanes in place (s = 64 … 1: v[i] += v[i+s]) and returns lane 0. No flushing.
float _halving(float* lanes);

// Sum over the first n entries: mode 0 a[i] (as stored), mode 1 flush(flush(a)·flush(b)),
// mode 2 flush(δ·δ) with δ = flush(flush(a) − flush(b)). At most 256 blocks of 128 flushed
// lane sums, each block folded, then a 128-lane second level. n = 0 gives +0.
// a (and b for modes 1, 2) hold at least n values.
float host_sum_device(std::span<const float> a, std::span<const float> b, std::int64_t n, int mode);

// Four-warp Hillis–Steele prefix sums of the first 128 entries (values holds >= 128);
// returns a list of values.size() entries. No flushing.
std::vector<float> host_block_prefix_sum(std::span<const float> values, bool exclusive);

// Inclusive prefix sums of the first n values in the three-level block order; n < 1 gives
// an empty list. No flushing.
std::vector<float> host_inclusive_scan(std::span<const float> values, std::int64_t n);

}  // namespace deruzo::cluster::host
