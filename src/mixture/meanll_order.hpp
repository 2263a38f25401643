#pragma once
// The fixed-order sums of the mixture: block sums of 256 values, level by level, each block
// summed from +0 left to right with every addend and every partial flushed. The order
// depends on the count alone, so the bits never depend on the worker count or the host.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::mixture {

// The sum of all values: while more than 256 remain, each block of 256 (the last one may
// be shorter) is replaced by its sum; the at most 256 left are summed the same way.
// Empty gives +0.
float gmm_fold256(std::vector<float> values);

// fl(fl(gmm_fold256(values[0, n))) / fl(float32(n))); n = 0 gives NaN. values holds >= n
// (a shorter list ends the process).
float gmm_meanll_host(std::span<const float> values, std::int64_t n);

}  // namespace deruzo::mixture
