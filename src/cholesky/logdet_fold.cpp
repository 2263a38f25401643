/*
 * Sums the logs of a factor's diagonal in an order set by the entry count alone, so the rounding
 * repeats exactly.
 */
#include "cholesky/logdet_fold.hpp"

#include <cstdlib>
#include <utility>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::cholesky {

float logdet_fold(std::span<const float> diag) {
  constexpr std::size_t kBlock = 256;
  constexpr int kDepth = 48;
  std::pair<float, int> counter[kDepth];
  int top = 0;
  for (std::size_t b = 0; b < diag.size(); b += kBlock) {
    const std::size_t end = b + kBlock < diag.size() ? b + kBlock : diag.size();
    float sum = 0.0f;
    for (std::size_t i = b; i < end; ++i) sum = flush(sum + flush(checks::numerics::portable_logf(flush(diag[i]))));
    int level = 0;
    // Works like the carry of a binary increment: with 600 entries the first two block sums merge
    // to level 1, and the third, of 88 entries, stays at level 0.
    while (top > 0 && counter[top - 1].second == level) {
      sum = flush(counter[top - 1].first + sum);
      --top;
      ++level;
    }
    // Levels strictly fall towards the top, so 48 slots hold 2^48 - 1 blocks.
    if (top == kDepth) DERUZO_ABORT("logdet_fold: counter overflow");
    counter[top++] = {sum, level};
  }
  float s = 0.0f;
  while (top > 0) s = flush(s + counter[--top].first);
  return flush(s + s);
}

}  // namespace deruzo::cholesky
