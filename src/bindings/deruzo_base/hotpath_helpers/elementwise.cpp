/*
 * Runs two single-pass float32 loops that keep no state between calls: one scales and then shifts
 * or takes a root, flushing after each step, the other packs the non-NaN values together.
 */
#include "bindings/deruzo_base/hotpath_helpers/elementwise.hpp"

#include <cmath>

#include "common/flush.hpp"

namespace deruzo::bindings::hotpath_helpers {

void scale_shift_ftz_f32(const float* src, std::int64_t n, double scale, double shift, int op, float* out) {
  const float s = static_cast<float>(scale), h = static_cast<float>(shift);
  for (std::int64_t i = 0; i < n; ++i) {
    const float a = flush(s * src[i]);
    if (op == 0) {
      out[i] = flush(a + h);
    } else if (op == 1) {
      out[i] = flush(std::sqrt(a));
    } else {
      out[i] = a;
    }
  }
}

std::int64_t compact_notnan_f32(const float* src, std::int64_t n, std::int64_t stride, float* out) {
  std::int64_t w = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const float v = src[k * stride];
    // w never passes k, so with a stride of at least 1, packing onto src overwrites only elements
    // already read.
    if (!std::isnan(v)) out[w++] = v;
  }
  return w;
}

}  // namespace deruzo::bindings::hotpath_helpers
