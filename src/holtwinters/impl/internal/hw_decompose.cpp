/*
 * Builds centred moving-average weights spanning one season: frequency 4 gives 1/8, 1/4, 1/4, 1/4,
 * 1/8, frequency 3 three equal thirds.
 */
#include "holtwinters/impl/internal/hw_decompose.hpp"

namespace deruzo::holtwinters::impl::internal {

std::vector<float> hw_filter_weights(std::int64_t frequency) {
  const std::int64_t h = frequency / 2;
  std::vector<float> w(static_cast<std::size_t>(2 * h + 1), static_cast<float>(1.0 / static_cast<double>(frequency)));
  if (frequency % 2 == 0) {
    w.front() *= 0.5f;
    w.back() *= 0.5f;
  }
  return w;
}

}  // namespace deruzo::holtwinters::impl::internal
