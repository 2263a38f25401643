/*
 * Sums a row's squares in a fixed order of scalar steps; row_sumsq in decode_lanes.cpp must give
 * the same value.
 */
#include "mamba/checks/mamba_rms_fold.hpp"

#include <cmath>

#include "common/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mamba::checks {

float mamba_rms_row_sumsq_list(std::span<const float> values, std::int64_t offset, std::int64_t n) {
  if (n <= 0) return 0.0f;
  // Subtracting offset from the size avoids overflow in offset + n.
  if (offset < 0 || offset > static_cast<std::int64_t>(values.size()) ||
      n > static_cast<std::int64_t>(values.size()) - offset) {
    DERUZO_ABORT("mamba_rms_row_sumsq_list: row outside its list");
  }
  float p[32] = {};
  const float* row = values.data() + offset;
  for (std::int64_t g = 0; g < n; ++g) {
    const float v = flush(row[g]);
    p[g % 32] = flush(std::fma(v, v, p[g % 32]));
  }
  for (int width = 16; width >= 1; width /= 2) {
    // Ascending i lets the fold run in place: slot i is overwritten only after its last read.
    for (int i = 0; i < width; ++i) p[i] = flush(p[2 * i] + p[2 * i + 1]);
  }
  return p[0];
}

}  // namespace deruzo::mamba::checks
