#include "x_decomp/indices.hpp"

#include <limits>

#include "common/refusal.hpp"

namespace deruzo::x_decomp::indices {

std::int64_t trunc_index(float v) {
  // 2^63 as float32 is exact; anything at or past it (and NaN) has no int64 value.
  if (!(v > -9223372036854775808.0f && v < 9223372036854775808.0f)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

void require_indices(const float* v, std::int64_t count, std::int64_t limit, bool negatives_pass,
                     const char* message) {
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t t = trunc_index(v[i]);
    if (t >= limit || (t < 0 && !negatives_pass)) throw Refusal(message);
  }
}

}  // namespace deruzo::x_decomp::indices
