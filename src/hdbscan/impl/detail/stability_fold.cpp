/*
 * Sums a cluster's stability in an order set by edge position alone, since float addition depends
 * on order.
 */
#include "hdbscan/impl/detail/stability_fold.hpp"

#include <cmath>

#include "common/flush.hpp"

namespace deruzo::hdbscan::impl::detail {

float stability_fold(std::span<const float> lambdas, std::span<const std::int32_t> sizes, float birth) {
  float lane[256] = {};
  for (std::size_t e = 0; e < lambdas.size(); ++e) {
    const float d = flush(lambdas[e] - birth);
    float& acc = lane[e % 256];
    acc = flush(std::fma(d, static_cast<float>(sizes[e]), acc));
  }
  // The first step adds lane 128 + i to lane i, the last adds lane 1 to lane 0.
  for (int h = 128; h >= 1; h /= 2)
    for (int i = 0; i < h; ++i) lane[i] = flush(lane[i + h] + lane[i]);
  return lane[0];
}

}  // namespace deruzo::hdbscan::impl::detail
