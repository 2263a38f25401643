#include "x_linear/class_prep.hpp"

#include <algorithm>
#include <vector>

#include "x_linear/flops.hpp"

namespace deruzo::x_linear {

std::int64_t class_prep_host(const std::int32_t* codes, const float* weights, bool has_weights, float* class_weight,
                             std::int64_t n, std::int64_t k, bool balanced, bool weighted, float* row_weight,
                             bool has_row_weight) {
  const float kf = flush(static_cast<float>(k)), nf = flush(static_cast<float>(n));
  std::vector<std::int64_t> total(static_cast<std::size_t>(k), 0);
  std::vector<float> wtotal(static_cast<std::size_t>(k), 0.0f), wsum(static_cast<std::size_t>(k), 0.0f);
  std::vector<std::int32_t> seen;  // classes touched by the current block
  std::vector<std::int64_t> stamp(static_cast<std::size_t>(k), -1);
  // Blocks of 4096 rows, each block's per-class sums folded into the totals in block
  // order as it ends: the order of per-block partial lists without holding them.
  for (std::int64_t lo = 0; lo < n; lo += 4096) {
    seen.clear();
    for (std::int64_t i = lo; i < std::min(lo + 4096, n); ++i) {
      const std::int32_t c = codes[i];
      if (c < 0 || c >= k) continue;
      ++total[c];
      if (!weighted) continue;
      if (stamp[c] != lo) {
        stamp[c] = lo;
        seen.push_back(c);
      }
      wsum[c] = fl::add(wsum[c], weights[i]);
    }
    if (!weighted) continue;
    // Classes absent from the block add +0, which changes no total but -0 (never formed).
    for (std::int32_t c : seen) {
      wtotal[c] = fl::add(wtotal[c], wsum[c]);
      wsum[c] = 0.0f;
    }
  }
  if (balanced) {
    float S = 0.0f;
    if (weighted)
      for (std::int64_t j = 0; j < k; ++j) S = fl::add(S, wtotal[j]);
    for (std::int64_t j = 0; j < k; ++j) {
      if (weighted) {
        class_weight[j] = wtotal[j] == 0.0f ? 0.0f : fl::div(S, fl::mul(kf, wtotal[j]));
      } else {
        class_weight[j] = total[j] == 0 ? 0.0f : fl::div(nf, flush(static_cast<float>(k * total[j])));
      }
    }
  }
  std::int64_t result = 0;
  for (std::int64_t j = 0; j < k; ++j) result = std::max(result, total[j]);
  if (has_row_weight) {
    for (std::int64_t i = 0; i < n; ++i) {
      const float s = has_weights ? weights[i] : 1.0f;
      row_weight[i] = fl::mul(s, class_weight[codes[i]]);
    }
  }
  return result;
}

}  // namespace deruzo::x_linear
