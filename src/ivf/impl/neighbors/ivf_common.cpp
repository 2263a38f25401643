/*
 * Turns squared distances into the metric's final ones; the identity test both picks the arm and
 * refuses an unknown metric, so the loop in place runs for metric 1 alone.
 */
#include "ivf/impl/neighbors/ivf_common.hpp"

#include <string>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"

namespace deruzo::ivf::impl::neighbors {

bool postprocess_distances_is_identity(std::int64_t metric) {
  if (metric == 0) return true;
  if (metric == 1) return false;
  throw Refusal("postprocess_distances: metric " + std::to_string(metric) +
                " is not one this implementation carries; there is no arm to run.");
}

void postprocess_distances(std::span<float> distances, std::int64_t metric) {
  if (postprocess_distances_is_identity(metric)) return;
  for (float& v : distances) v = checks::numerics::portable_sqrtf(v);
}

}  // namespace deruzo::ivf::impl::neighbors
