/*
 * Sums doubles exactly by folding each value through a list of non-overlapping partials that
 * together hold the exact total so far, then rounds once by adding them from the largest down.
 */
#include "core/exact_sum.hpp"

#include <cmath>
#include <vector>

namespace deruzo::core::exact_sum {

double fsum(std::span<const double> values) {
  std::vector<double> partials;
  for (double x : values) {
    std::size_t i = 0;
    for (const double y : partials) {
      const bool y_bigger = std::fabs(y) > std::fabs(x);
      const double big = y_bigger ? y : x;
      const double small = y_bigger ? x : y;
      const double hi = x + y;
      // Exact only because big has at least the magnitude of small; swapped, the rounding error
      // would be lost.
      const double lo = small - (hi - big);
      if (lo != 0.0) partials[i++] = lo;
      x = hi;
    }
    partials.resize(i);
    if (x != 0.0) partials.push_back(x);
  }
  if (partials.empty()) return 0.0;
  std::size_t top = partials.size() - 1;
  double hi = partials[top];
  double lo = 0.0;
  while (top > 0) {
    const double x = hi;
    const double y = partials[--top];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0.0) break;
  }
  // partials[top] was the last one consumed; round half to even against the rest.
  if (lo != 0.0 && top > 0 && ((lo < 0.0 && partials[top - 1] < 0.0) || (lo > 0.0 && partials[top - 1] > 0.0))) {
    // A remaining partial with the sign of lo puts the true sum beyond the midpoint. If hi + 2·lo
    // is exact, lo was half a unit and hi moves one step.
    const double y2 = lo + lo;
    const double x2 = hi + y2;
    if (x2 - hi == y2) hi = x2;
  }
  return hi == 0.0 ? 0.0 : hi;
}

}  // namespace deruzo::core::exact_sum
