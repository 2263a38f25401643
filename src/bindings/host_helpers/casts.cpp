/*
 * Converts float64 to float32 in groups of eight through local arrays, then the last n % 8
 * elements singly; memcpy loads and stores ask no alignment of either buffer.
 */
#include "bindings/host_helpers/casts.hpp"

#include <cstring>

namespace deruzo::bindings::host_helpers {

void cast_f64_to_f32(const double* src, float* dst, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    double x[8];
    float y[8];
    std::memcpy(x, src + i, sizeof x);
    for (int k = 0; k < 8; ++k) y[k] = static_cast<float>(x[k]);
    std::memcpy(dst + i, y, sizeof y);
  }
  for (; i < n; ++i) {
    double x;
    std::memcpy(&x, src + i, sizeof x);
    const float y = static_cast<float>(x);
    std::memcpy(dst + i, &y, sizeof y);
  }
}

}  // namespace deruzo::bindings::host_helpers
