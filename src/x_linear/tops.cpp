/*
 * Sums strided floats in blocks, so that the grouping of the additions, and with it the rounding,
 * is fixed by the count alone.
 */
#include "x_linear/tops.hpp"

#include <algorithm>

#include "common/flush.hpp"

namespace deruzo::x_linear {

float fold_fa_blocked(const float* base, std::int64_t off, std::int64_t stride, std::int64_t count, float init) {
  if (count <= 0) return init;
  float acc = init;
  for (std::int64_t b = 0; b < count; b += 4096) {
    // With 5000 values the blocks cover k = 0 to 4095 and 4096 to 4999.
    const std::int64_t e = std::min(b + 4096, count);
    float partial = 0.0f;
    for (std::int64_t k = b; k < e; ++k) partial = flush(partial + flush(base[off + k * stride]));
    acc = flush(flush(acc) + flush(partial));  // acc flushed too: no dependence on DAZ
  }
  return acc;
}

}  // namespace deruzo::x_linear
