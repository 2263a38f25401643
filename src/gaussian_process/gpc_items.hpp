#pragma once
// The blocked float32 dot product whose block order the regression fit, the likelihood
// gradient and the Laplace likelihood share.
#include <cstdint>

namespace deruzo::gaussian_process {

// Blocks of 2048 positions, each a flushed fused chain from +0; the block partials added in
// order from +0, every sum flushed. n <= 0 gives +0. Reads n values at a and at b.
float gpr_ydot_host(const float* a, const float* b, std::int64_t n);

}  // namespace deruzo::gaussian_process
