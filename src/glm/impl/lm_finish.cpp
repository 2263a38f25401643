/*
 * Computes an intercept by sorting the products into NaN, infinite and finite ones first, so that
 * the exact sum receives finite values only.
 */
#include "glm/impl/lm_finish.hpp"

#include <cmath>
#include <vector>

#include "common/refusal.hpp"

namespace deruzo::glm::impl {

double lm_intercept(const float* coef, const float* x_mean, std::int64_t cols, double y_mean) {
  if (cols <= 0) return y_mean;
  std::vector<double> finite;
  finite.reserve(static_cast<std::size_t>(cols));
  bool nan = false, pos_inf = false, neg_inf = false;
  for (std::int64_t j = 0; j < cols; ++j) {
    // Two 24-bit significands multiply to at most 48 bits, which a double's 53 hold without
    // rounding.
    const double p = static_cast<double>(coef[j]) * static_cast<double>(x_mean[j]);  // exact
    if (std::isnan(p)) nan = true;
    else if (std::isinf(p)) (p > 0 ? pos_inf : neg_inf) = true;
    else finite.push_back(p);
  }
  double h;
  // NaN is tested first and so wins even over infinities of both signs.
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
