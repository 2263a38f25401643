/*
 * Scans a list once for NaN and infinite values and throws one refusal that sums them up.
 */
#include "hdbscan/checks/mutual_reachability_dense.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "common/refusal.hpp"

namespace deruzo::hdbscan::checks {

void refuse_nonfinite_host(std::span<const float> values, const char* place, const char* what) {
  std::int64_t count = 0, first = -1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      // Set at the first bad entry only: bad values at 3 and 7 give count 2 and first 3.
      if (count == 0) first = static_cast<std::int64_t>(i);
      ++count;
    }
  }
  // An empty list also ends here and is accepted.
  if (count == 0) return;
  throw Refusal(std::string(place) + ": " + std::to_string(count) + " of " + std::to_string(values.size()) + " " +
                what + " are NaN or infinite, first at index " + std::to_string(first) +
                "; refused by name (DEVIATION 1607, IDENTITY_PATHS row 39). A computed NaN's payload is the "
                "vendor's and this array is a recorded card stage. Note that lambda = FLT_MAX at delta == 0 is "
                "THEIR rule (condense.cuh:149) and is finite, so it is not what this refusal is about");
}

}  // namespace deruzo::hdbscan::checks
