#pragma once
// The fixed summation order of a cluster's stability.
#include <cstdint>
#include <span>

namespace deruzo::hdbscan::impl::detail {

// Sum over edges e of (lambda[e] - birth) * size[e]: 256 strided lanes (lane k takes edges
// k, k + 256, ...) of flushed fused multiply-adds of the flushed difference, then a
// flushed halving fold. No edges give +0.
float stability_fold(std::span<const float> lambdas, std::span<const std::int32_t> sizes, float birth);

}  // namespace deruzo::hdbscan::impl::detail
