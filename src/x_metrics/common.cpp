/*
 * Keeps block sums as a binary counter: a push merges one stored run for each trailing one bit of
 * the count.
 */
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::common {

PairSum& PairSum::_push(float x) {
  float c = x;
  for (std::int64_t bits = count; (bits & 1) != 0; bits >>= 1) {
    --top;
    c = fadd(slots[top], c);
  }
  slots[top] = c;
  ++top;
  ++count;
  return *this;
}

float PairSum::result() const {
  float r = acc;
  for (std::int64_t i = top - 1; i >= 0; --i) r = fadd(r, slots[i]);
  return flush(r);
}

}  // namespace deruzo::x_metrics::common
