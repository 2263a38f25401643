/*
 * Computes an interpolated percentile on a sorted copy, leaving the caller's values untouched. For
 * 1, 2, 3, 10 and q = 50, pos is 1.5 and the result 2.5.
 */
#include "isolation_forest/estimator.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace deruzo::isolation_forest {

double percentile_linear_host(std::span<const float> values, double q) {
  std::vector<float> a(values.begin(), values.end());
  const std::int64_t n = static_cast<std::int64_t>(a.size());
  if (n == 0) return 0.0;
  for (std::int64_t gap = n / 2; gap >= 1; gap /= 2) {
    for (std::int64_t i = gap; i < n; ++i) {
      const float v = a[i];
      std::int64_t j = i;
      for (; j >= gap && a[j - gap] > v; j -= gap) a[j] = a[j - gap];
      a[j] = v;
    }
  }
  const double pos = (q / 100.0) * static_cast<double>(n - 1);
  double t = std::trunc(pos);
  // The negated test also catches NaN, which must not reach the integer conversion.
  if (!(t >= 0.0)) t = 0.0;
  if (t > static_cast<double>(n - 1)) t = static_cast<double>(n - 1);
  const std::int64_t lo = static_cast<std::int64_t>(t);
  // At the last element both neighbours coincide, keeping the read in range.
  const std::int64_t hi = lo + 1 < n ? lo + 1 : lo;
  return std::fma(pos - static_cast<double>(lo), static_cast<double>(a[hi]) - static_cast<double>(a[lo]),
                  static_cast<double>(a[lo]));
}

}  // namespace deruzo::isolation_forest
