/*
 * Copies chosen cells of a row-major matrix into a dense block, with an optional target column,
 * and measures the change between two matrices as their largest absolute row sum.
 */
#include "x_prep/user_host.hpp"

#include <cmath>
#include <cstring>

namespace deruzo::x_prep::user_host {

void ii_gather(const float* x, std::int64_t d, const std::int32_t* rows, std::int64_t m, const std::int32_t* cols,
               std::int64_t k, std::int64_t j, float* out, float* target) {
  for (std::int64_t r = 0; r < m; ++r) {
    const std::int64_t base = std::int64_t{rows[r]} * d;
    for (std::int64_t c = 0; c < k; ++c) std::memcpy(out + r * k + c, x + base + cols[c], 4);
    if (j >= 0) std::memcpy(target + r, x + base + j, 4);
  }
}

double ii_conv(const float* now, const float* old, std::int64_t n, std::int64_t d, std::int64_t compensated) {
  if (n <= 0 || d <= 0) return 0.0;
  const bool neumaier = (compensated & 1) != 0;
  double result = 0.0;
  for (std::int64_t r = 0; r < n; ++r) {
    double s = 0.0, e = 0.0;
    for (std::int64_t c = 0; c < d; ++c) {
      const double a = std::fabs(static_cast<double>(now[r * d + c]) - static_cast<double>(old[r * d + c]));
      if (!neumaier) {
        s += a;
        continue;
      }
      const double t = s + a;
      // The low-order part lost in s + a is recovered from the larger operand, which is why the
      // two cases differ.
      if (a <= std::fabs(s))
        e += a + (s - t);
      else
        e += (a - t) + s;
      s = t;
    }
    // An infinite term turns e into NaN through inf - inf, so a non-finite e is dropped and the
    // row stays infinite.
    const double row = neumaier && e != 0.0 && std::isfinite(e) ? s + e : s;
    result = r == 0 ? row : (row > result ? row : result);
  }
  return result;
}

}  // namespace deruzo::x_prep::user_host
