/*
 * Scans each query's candidates once, in stored order, and packs the allowed ones at the front of
 * its output row without sorting.
 */
#include "x_ann/filter_topk.hpp"

#include <algorithm>
#include <limits>

namespace deruzo::x_ann {

void filter_topk_host(const float* dist, const std::int32_t* idx, const std::int32_t* mask, std::int64_t m,
                      std::int64_t n, std::int64_t itopk_size, std::int64_t k, float* out_dist,
                      std::int32_t* out_idx) {
  for (std::int64_t q = 0; q < m; ++q) {
    const float* d = dist + q * itopk_size;
    const std::int32_t* r = idx + q * itopk_size;
    float* od = out_dist + q * k;
    std::int32_t* oi = out_idx + q * k;
    std::int64_t kept = 0;
    for (std::int64_t j = 0; j < itopk_size && kept < k; ++j) {
      // Read once: an output laid over the ids cannot move an id past its check.
      const std::int32_t row = r[j];
      // The range tests run first, so an id of -1 never indexes mask.
      if (row < 0 || row >= n || mask[row] == 0) continue;
      od[kept] = d[j];
      oi[kept] = row;
      ++kept;
    }
    // With k = 4 and two entries kept, slots 2 and 3 are padded; a full row pads nothing.
    std::fill(od + kept, od + k, std::numeric_limits<float>::infinity());
    std::fill(oi + kept, oi + k, -1);
  }
}

}  // namespace deruzo::x_ann
