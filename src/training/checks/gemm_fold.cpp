/*
 * Cuts a list into leaves, reduces each leaf with one flushed fma chain and joins the partial
 * results with the host GEMM's tree fold; the plain sum and the sum of squares are one template
 * that differs in the multiplier.
 */
#include "training/checks/gemm_fold.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/flush.hpp"
#include "gemm/host/gemm_oracle.hpp"

namespace deruzo::training::checks::gemm_fold {

namespace {

template <bool Square>
float fold(std::span<const float> values) {
  const auto k = static_cast<std::int64_t>(values.size());
  if (k < 1) return 0.0f;
  const std::int64_t leaf = gemm::host::standard_leaf_length(k);
  const std::int64_t leaves = gemm::host::leaf_count(k, leaf);
  std::vector<float> partials(static_cast<std::size_t>(leaves));
  for (std::int64_t l = 0; l < leaves; ++l) {
    // The last leaf may be short: with a leaf of 128 and k = 300, leaf 2 covers [256, 300).
    const std::int64_t lo = l * leaf, hi = std::min(k, lo + leaf);
    float z = 0.0f;
    for (std::int64_t p = lo; p < hi; ++p) {
      const float a = flush(values[static_cast<std::size_t>(p)]);
      z = flush(std::fma(a, Square ? a : 1.0f, z));
    }
    partials[static_cast<std::size_t>(l)] = z;
  }
  return leaves == 1 ? partials[0] : gemm::host::fold_balanced_tree(partials);
}

}  // namespace

float fold_sum(std::span<const float> values) { return fold<false>(values); }
float fold_sumsq(std::span<const float> values) { return fold<true>(values); }

}  // namespace deruzo::training::checks::gemm_fold
