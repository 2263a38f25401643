#pragma once
// A long float32 sum in one fixed two-level order of 256-lane blocks, the same bits on
// every run, machine and worker count.
#include <cstdint>
#include <span>

namespace deruzo::core {

// Sum of values[0 .. n-1]. Blocks nb = min(max(ceil(n/256), 1), 512) walk the list with
// a stride of 256*nb; value x goes to block (x/256) mod nb, lane x mod 256; every addition
// is flushed; lanes and then block sums are reduced by flushed halving trees.
// n < 1 gives +0.0. values must hold at least n elements (checked; a short list aborts).
// Runs on the calling thread.
float host_sum_f32_fixed(std::span<const float> values, std::int64_t n);

}  // namespace deruzo::core
