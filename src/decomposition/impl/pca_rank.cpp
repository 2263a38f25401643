/*
 * Settles a component count, by running total when k is negative, then averages the variances past
 * it.
 */
#include "decomposition/impl/pca_rank.hpp"

namespace deruzo::decomposition::impl {

PcaRank pca_rank_finish(const float* ratio, const float* variance, std::int64_t n, std::int64_t k, double threshold,
                        double /*extra*/) {
  if (k < 0) {
    double s = 0.0;
    for (std::int64_t i = 0;; ++i) {
      if (i >= n) return {n, 0.0};
      s = s + static_cast<double>(ratio[i]);
      // With ratios 0.5, 0.25, 0.25 and threshold 0.75, the sum at i = 1 only equals the
      // threshold, so k becomes 3.
      if (s > threshold) {
        k = i + 1;
        break;
      }
    }
  }
  if (k >= n) return {n, 0.0};
  double s = 0.0;
  for (std::int64_t j = k; j < n; ++j) s = s + static_cast<double>(variance[j]);
  return {k, static_cast<double>(static_cast<float>(s / static_cast<double>(n - k)))};
}

}  // namespace deruzo::decomposition::impl
