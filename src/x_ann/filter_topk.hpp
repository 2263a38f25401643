#pragma once
// The row filter of the filtered graph search.
#include <cstdint>

namespace deruzo::x_ann {

// For each of the m candidate lists (dist / idx, m × itopk_size, taken in their own order)
// the first k entries whose row r is allowed (0 <= r < n and mask[r] != 0), distances copied
// bit for bit, into out_dist / out_idx (m × k), padded with (+inf, -1). Refuses nothing.
void filter_topk_host(const float* dist, const std::int32_t* idx, const std::int32_t* mask, std::int64_t m,
                      std::int64_t n, std::int64_t itopk_size, std::int64_t k, float* out_dist,
                      std::int32_t* out_idx);

}  // namespace deruzo::x_ann
