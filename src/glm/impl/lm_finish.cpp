#include "glm/impl/lm_finish.hpp"

#include <cmath>
#include <vector>

#include "core/refusal.hpp"

namespace deruzo::glm::impl {

double _exact_sum(std::span<const double> values) {
  std::vector<double> partials;
  for (double x : values) {
    std::size_t i = 0;
    for (const double y : partials) {
      const bool y_bigger = std::fabs(y) > std::fabs(x);
      const double big = y_bigger ? y : x;
      const double small = y_bigger ? x : y;
      const double hi = x + y;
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
    const double y2 = lo + lo;
    const double x2 = hi + y2;
    if (x2 - hi == y2) hi = x2;
  }
  return hi == 0.0 ? 0.0 : hi;
}

double lm_intercept(const float* coef, const float* x_mean, std::int64_t cols, double y_mean) {
  if (cols <= 0) return y_mean;
  std::vector<double> finite;
  finite.reserve(static_cast<std::size_t>(cols));
  bool nan = false, pos_inf = false, neg_inf = false;
  for (std::int64_t j = 0; j < cols; ++j) {
    const double p = static_cast<double>(coef[j]) * static_cast<double>(x_mean[j]);  // exact
    if (std::isnan(p)) nan = true;
    else if (std::isinf(p)) (p > 0 ? pos_inf : neg_inf) = true;
    else finite.push_back(p);
  }
  double h;
  if (nan) {
    h = std::nan("");
  } else if (pos_inf && neg_inf) {
    throw Refusal("-inf + inf in fsum");
  } else if (pos_inf || neg_inf) {
    h = pos_inf ? HUGE_VAL : -HUGE_VAL;
  } else {
    h = _exact_sum(finite);
    // _exact_sum leaves NaN when a partial overflowed.
    if (!std::isfinite(h)) throw Refusal("intermediate overflow in fsum");
  }
  return y_mean - h;
}

}  // namespace deruzo::glm::impl
