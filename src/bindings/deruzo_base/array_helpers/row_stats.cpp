/*
 * Turns class counts into priors or balanced weights; for counts {2, 0, 6} and n_rows 8, mode 0
 * writes 8/6, 0.0 and 8/18 and returns 1.
 */
#include "bindings/deruzo_base/array_helpers/row_stats.hpp"

namespace deruzo::bindings::array_helpers {

std::int64_t class_ratio_f64(const std::int64_t* counts, std::int64_t k, std::int64_t n_rows, int mode, double* out) {
  if (mode == 1) {
    for (std::int64_t i = 0; i < k; ++i) out[i] = static_cast<double>(counts[i]) / static_cast<double>(n_rows);
    return 0;
  }
  std::int64_t zeros = 0;
  for (std::int64_t i = 0; i < k; ++i) {
    const std::int64_t c = counts[i];
    if (c == 0) {
      out[i] = 0.0;
      ++zeros;
      continue;
    }
    // Unsigned multiplication wraps on overflow, where the signed product would be undefined.
    const auto ck = static_cast<std::int64_t>(static_cast<std::uint64_t>(c) * static_cast<std::uint64_t>(k));
    out[i] = static_cast<double>(n_rows) / static_cast<double>(ck);
  }
  return zeros;
}

}  // namespace deruzo::bindings::array_helpers
