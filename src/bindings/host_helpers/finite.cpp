/*
 * Scans in index order on the calling thread, returning at the first element that nonfinite()
 * flags; an empty range counts as finite.
 */
#include "bindings/host_helpers/finite.hpp"


#include "common/flush.hpp"

namespace deruzo::bindings::host_helpers {

bool all_finite_f32(const float* src, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (nonfinite(src[i])) return false;
  }
  return true;
}

bool all_finite_f64(const double* src, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (nonfinite(src[i])) return false;
  }
  return true;
}

}  // namespace deruzo::bindings::host_helpers
