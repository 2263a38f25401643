#include "checks/fixed_point.hpp"

#include <cmath>
#include <string>

#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::checks::fixed_point {

double choose_scale(double sum_of_magnitudes, std::int64_t k) {
  if (sum_of_magnitudes < 0.0) {
    throw Refusal("sum_of_magnitudes is a sum of absolute values and cannot be negative; got " +
                  fmt_f64(sum_of_magnitudes));
  }
  if (sum_of_magnitudes == 0.0 || std::isnan(sum_of_magnitudes)) return 1.0;
  // The two limits meet at k = 3 * 2^28; beyond it (and for k <= 0) the fixed floor holds.
  const double limit = (k >= 1 && k <= 805306368) ? static_cast<double>(1073741823 - k)
                                                  : 268435455.0;
  double s = 1.0;
  if (sum_of_magnitudes <= limit) {
    while (sum_of_magnitudes * (s * 2.0) <= limit) s *= 2.0;
  } else {
    // inf * 0 is NaN, which ends the loop with s = 0.
    while (sum_of_magnitudes * s > limit) s *= 0.5;
  }
  return s;
}

}  // namespace deruzo::checks::fixed_point
